// Shared pieces of the push-client fuzz targets: a host that keeps the last
// request's delegate, a quiet log sink and a chunk plan drawn from the input.
#ifndef KOBAL_FUZZ_PUSH_FUZZ_UTIL_H_
#define KOBAL_FUZZ_PUSH_FUZZ_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "client/common/http_client.h"
#include "fuzz_check.h"
#include "google/protobuf/stubs/common.h"
#include "invalidations/tolm_types.h"

namespace kobal {
namespace fuzz {

// Drops every line; with every call site at FINE, the formatting of all log
// lines still runs.
class NullProvider : public InstrumentationProvider {
 public:
  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
  void Log(LogLevel, std::unique_ptr<char[]>) override {}
};

inline void QuietProcess() {
  static const bool done = [] {
    static std::shared_ptr<NullProvider> provider = std::make_shared<NullProvider>();
    Instrumentation::Initialize(provider);
    Logger::SetSeverity(LogLevel::kFine);
    static google::protobuf::LogSilencer silence_protobuf;
    return true;
  }();
  (void)done;
}

class QuietNetwork : public invalidations::NetworkDelegate {
 public:
  bool IsOnline() override { return true; }
  void RecordBrascoHttpError(TolmImplementationType, int) override {}
  void RecordBrascoConnectionTimeout(TolmImplementationType) override {}
  void ListenForNetworkStatusChange(std::function<void(bool)>) override {}
};

// Keeps every request with its delegate.
class HoldingClient : public HttpClient {
 public:
  void Execute(RequestContext request, std::unique_ptr<HttpDelegate> delegate) override {
    requests.push_back(std::move(request));
    delegates.push_back(std::move(delegate));
  }
  HttpDelegate* last() { return delegates.empty() ? nullptr : delegates.back().get(); }

  std::vector<RequestContext> requests;
  std::vector<std::unique_ptr<HttpDelegate>> delegates;
};

// Reads the input front to back.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
    pos_ = size_;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// How a body is cut into chunks and deliveries, drawn from two input bytes.
class ChunkPlan {
 public:
  // `min_chunk` raises the largest chunk size of the plan to at least that.
  ChunkPlan(uint8_t shape, uint8_t seed, size_t min_chunk = 1)
      : max_chunk_(std::max(kMaxChunks[shape & 7], min_chunk)),
        chunks_per_delivery_(1 + ((shape >> 3) & 3)),
        state_(0x9e3779b9u ^ (static_cast<uint32_t>(seed) << 8) ^ shape) {}

  // The deliveries, each a list of chunks, that together hold `body`.
  std::vector<std::vector<std::string>> Cut(const std::string& body) {
    std::vector<std::vector<std::string>> deliveries;
    size_t offset = 0;
    while (offset < body.size()) {
      std::vector<std::string> delivery;
      for (size_t i = 0; i < chunks_per_delivery_ && offset < body.size(); ++i) {
        size_t n = 1 + Next() % max_chunk_;
        delivery.push_back(body.substr(offset, n));
        offset += delivery.back().size();
      }
      deliveries.push_back(std::move(delivery));
    }
    return deliveries;
  }

  static ChunkedBuffer ToChunkedBuffer(const std::vector<std::string>& chunks) {
    ChunkedBuffer buffer;
    for (const std::string& c : chunks) {
      buffer.Append(Buffer(c.data(), static_cast<int64_t>(c.size())));
    }
    return buffer;
  }

 private:
  static constexpr size_t kMaxChunks[8] = {1, 2, 3, 7, 64, 300, 8192, 20000};

  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  size_t max_chunk_;
  size_t chunks_per_delivery_;
  uint32_t state_;
};

// The body repeated until it passes `bytes`, to reach the size limit.
inline std::string RepeatPast(const std::string& body, size_t bytes) {
  if (body.empty()) return body;
  std::string out;
  while (out.size() <= bytes) out += body;
  return out;
}

// The input of a downstream target: a shape and a seed byte for the chunk
// plan, a mode byte, then the body. Mode bit 1 repeats the body past the size
// limit, in chunks of up to 64 bytes or more so that a run stays quick; the
// other bits are the target's own.
struct DownstreamInput {
  DownstreamInput(const uint8_t* data, size_t size, size_t limit)
      : DownstreamInput(Input(data, size), limit) {}

  uint8_t mode;
  std::string body;
  std::vector<std::vector<std::string>> deliveries;

 private:
  DownstreamInput(Input input, size_t limit) {
    const uint8_t shape = input.Byte();
    const uint8_t seed = input.Byte();
    mode = input.Byte();
    body = input.Rest();
    const bool repeat = mode & 1;
    if (repeat) body = RepeatPast(body, limit);
    deliveries = ChunkPlan(shape, seed, repeat ? 64 : 1).Cut(body);
  }
};

}  // namespace fuzz
}  // namespace kobal

#endif  // KOBAL_FUZZ_PUSH_FUZZ_UTIL_H_
