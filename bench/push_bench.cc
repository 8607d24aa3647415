// Downstream parsing of both Wendle transports: frames of a few hundred and a
// few thousand bytes, delivered in chunks of 1, 64 and 8192 bytes, through the
// real bind and downstream delegates. Each is set beside a plain model of the
// same rules that rescans or reparses the held bytes as it goes, which is what
// the delegates avoid.
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "google/protobuf/stubs/common.h"
#include "invalidations/tolm_types.h"
#include "invalidations/wendle_connection.h"
#include "invalidations/wendle_stream.h"
#include "rpc/stream_body.pb.h"
#include "testing/wendle_reference.h"

namespace {

using kobal::invalidations::Status;
using kobal::invalidations::TolmAuthData;

// Keeps only the delegate of the last request.
class LastRequestClient : public kobal::HttpClient {
 public:
  void Execute(kobal::RequestContext, std::unique_ptr<kobal::HttpDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  kobal::HttpDelegate* delegate() { return delegate_.get(); }

 private:
  std::unique_ptr<kobal::HttpDelegate> delegate_;
};

class QuietNetwork : public kobal::invalidations::NetworkDelegate {
 public:
  bool IsOnline() override { return true; }
  void RecordBrascoHttpError(kobal::TolmImplementationType, int) override {}
  void RecordBrascoConnectionTimeout(kobal::TolmImplementationType) override {}
  void ListenForNetworkStatusChange(std::function<void(bool)>) override {}
};

constexpr size_t kStreamBytes = 256 * 1024;

// A stream frame whose whole length is close to `frame_size`.
std::string StreamFrame(int n, size_t frame_size) {
  std::string head = "[[" + std::to_string(n) + ",[{\"message_id\":\"0:" + std::to_string(n) +
                     "\",\"from\":\"/topics/vessa\",\"data\":{\"version\":\"" + std::to_string(n) +
                     "\",\"pad\":\"";
  std::string tail = "\"}}]]]";
  size_t fixed = head.size() + tail.size() + 6;
  std::string json = head + std::string(frame_size > fixed ? frame_size - fixed : 0, 'p') + tail;
  return std::to_string(json.size()) + "\n" + json;
}

// A StreamBody field holding one message, close to `field_size` bytes long.
std::string DownstreamField(int n, size_t field_size) {
  orvane::brasco::wendle::connection::v1alpha1::ConnectDownstreamResponse response;
  auto* message = response.mutable_message();
  message->set_message_id("0:" + std::to_string(n));
  message->set_topic("/topics/vessa");
  (*message->mutable_data())["version"] = std::to_string(n);
  (*message->mutable_data())["pad"] = std::string(field_size > 60 ? field_size - 60 : 0, 'p');
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// Units (frames or fields) made by `make` until they fill `total` bytes.
std::vector<std::string> Units(std::string (*make)(int, size_t), size_t unit_size, size_t total,
                               size_t* bytes) {
  std::vector<std::string> units;
  *bytes = 0;
  while (*bytes < total) {
    units.push_back(make(static_cast<int>(units.size()), unit_size));
    *bytes += units.back().size();
  }
  return units;
}

// The units cut into chunks of `chunk_size` bytes. Chunks of 8192 bytes end
// at unit boundaries instead, holding as many whole units as fit: the stream
// delegate counts every byte of the chunks it holds against its 10000-byte
// limit, so holding two 8192-byte chunks at once (one for the start of a
// frame) cancels the stream.
std::vector<std::string> Cut(const std::vector<std::string>& units, size_t chunk_size) {
  std::vector<std::string> chunks;
  if (chunk_size >= 8192) {
    std::string chunk;
    for (const std::string& u : units) {
      if (!chunk.empty() && chunk.size() + u.size() > chunk_size) {
        chunks.push_back(std::move(chunk));
        chunk.clear();
      }
      chunk += u;
    }
    if (!chunk.empty()) chunks.push_back(chunk);
    return chunks;
  }
  std::string stream;
  for (const std::string& u : units) stream += u;
  for (size_t i = 0; i < stream.size(); i += chunk_size) {
    chunks.push_back(stream.substr(i, chunk_size));
  }
  return chunks;
}

kobal::ChunkedBuffer Chunk(const std::string& bytes) {
  return kobal::ChunkedBuffer(kobal::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())));
}

TolmAuthData StreamAuth() {
  TolmAuthData auth;
  auth.token.set_value("token");
  return auth;
}

TolmAuthData ConnectionAuth() {
  TolmAuthData auth;
  auth.credentials.set_client_id("c");
  auth.credentials.set_security_token("s");
  auth.credentials.set_version_info("v");
  auth.token.set_value("token");
  auth.token.set_creation_time_ms(INT64_MAX / 2);
  return auth;
}

// Args: frame size, chunk size.
void BM_StreamFraming(benchmark::State& state) {
  QuietNetwork network;
  kobal::MetricsDelegate metrics;
  LastRequestClient client;
  auto transport = kobal::invalidations::internal::CreateWendleStream(
      "123456789012", "https://stream", 604800, 60, &network, &metrics, &client);
  size_t bytes = 0;
  const auto frames = Units(StreamFrame, state.range(0), kStreamBytes, &bytes);
  const std::vector<std::string> chunks = Cut(frames, state.range(1));
  int64_t messages = 0;
  for (auto _ : state) {
    transport->Connect(
        StreamAuth(), [](Status) {},
        [&](const std::string&, const std::string&, const Json::Value&) { ++messages; },
        [](bool) {}, [](Status) {});
    kobal::HttpDelegate* d = client.delegate();
    d->OnResponseCodeReceived(200);
    for (const std::string& c : chunks) d->OnResponseDataChunkReceived(Chunk(c));
  }
  if (messages != static_cast<int64_t>(state.iterations() * frames.size())) {
    state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * frames.size());
}
BENCHMARK(BM_StreamFraming)
    ->ArgNames({"frame", "chunk"})
    ->ArgsProduct({{300, 3000}, {1, 64, 8192}});

// The framing rules read plainly: an incomplete line or value is scanned
// again from its start on every delivery. Framing only, no JSON.
void BM_StreamFramingPlainRules(benchmark::State& state) {
  size_t bytes = 0;
  const auto frames = Units(StreamFrame, state.range(0), kStreamBytes / 8, &bytes);
  const std::vector<std::string> chunks = Cut(frames, state.range(1));
  for (auto _ : state) {
    kobal::testing::StreamFramingModel model;
    size_t values = 0;
    for (const std::string& c : chunks) values += model.Deliver({c}).values.size();
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StreamFramingPlainRules)
    ->ArgNames({"frame", "chunk"})
    ->ArgsProduct({{300, 3000}, {1, 64, 8192}});

// Args: field size, chunk size.
void BM_ConnectionDownstream(benchmark::State& state) {
  QuietNetwork network;
  kobal::MetricsDelegate metrics;
  LastRequestClient client;
  auto transport = kobal::invalidations::internal::CreateWendleConnection(
      "key", "app", "123456789012", "https://conn", "https://checkin", "https://register", 604800,
      60, &network, &metrics, &client, std::make_shared<kobal::invalidations::OperationClock>());
  size_t bytes = 0;
  const auto fields = Units(DownstreamField, state.range(0), kStreamBytes, &bytes);
  const std::vector<std::string> chunks = Cut(fields, state.range(1));
  int64_t messages = 0;
  for (auto _ : state) {
    transport->Connect(
        ConnectionAuth(), [](Status) {},
        [&](const std::string&, const std::string&, const Json::Value&) { ++messages; },
        [](bool) {}, [](Status) {});
    kobal::HttpDelegate* d = client.delegate();
    d->OnResponseCodeReceived(200);
    for (const std::string& c : chunks) d->OnResponseDataChunkReceived(Chunk(c));
  }
  if (messages != static_cast<int64_t>(state.iterations() * fields.size())) {
    state.SkipWithError("messages lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * fields.size());
}
BENCHMARK(BM_ConnectionDownstream)
    ->ArgNames({"field", "chunk"})
    ->ArgsProduct({{300, 3000}, {1, 64, 8192}});

// Parsing after every byte, as the record boundaries are described: records
// only, no message handling.
void BM_ConnectionDownstreamEveryByte(benchmark::State& state) {
  size_t bytes = 0;
  const auto fields = Units(DownstreamField, state.range(0), kStreamBytes / 8, &bytes);
  const std::vector<std::string> chunks = Cut(fields, state.range(1));
  for (auto _ : state) {
    kobal::testing::StreamBodyModel model;
    size_t entries = 0;
    for (const std::string& c : chunks) entries += model.Deliver({c}).entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ConnectionDownstreamEveryByte)
    ->ArgNames({"field", "chunk"})
    ->ArgsProduct({{300, 3000}, {1, 64, 8192}});

// A downstream that never completes a record: a group opened and never
// closed, filled with small fields until the size limit cancels the request.
// Parsing after every byte rereads every held field each time.
std::vector<std::string> StalledDownstream() {
  std::string stream("\x23", 1);
  while (stream.size() <= 10001) stream += std::string("\x18\x01", 2);
  std::vector<std::string> chunks;
  for (size_t i = 0; i < stream.size(); i += 64) chunks.push_back(stream.substr(i, 64));
  return chunks;
}

void BM_ConnectionDownstreamStalled(benchmark::State& state) {
  QuietNetwork network;
  kobal::MetricsDelegate metrics;
  LastRequestClient client;
  auto transport = kobal::invalidations::internal::CreateWendleConnection(
      "key", "app", "123456789012", "https://conn", "https://checkin", "https://register", 604800,
      60, &network, &metrics, &client, std::make_shared<kobal::invalidations::OperationClock>());
  const std::vector<std::string> chunks = StalledDownstream();
  google::protobuf::LogSilencer silence;
  for (auto _ : state) {
    auto flag = transport->Connect(
        ConnectionAuth(), [](Status) {},
        [](const std::string&, const std::string&, const Json::Value&) {}, [](bool) {},
        [](Status) {});
    kobal::HttpDelegate* d = client.delegate();
    for (const std::string& c : chunks) {
      d->OnResponseDataChunkReceived(Chunk(c));
      if (flag->load()) break;
    }
    if (!flag->load()) state.SkipWithError("not cancelled");
  }
}
BENCHMARK(BM_ConnectionDownstreamStalled);

void BM_ConnectionDownstreamStalledEveryByte(benchmark::State& state) {
  const std::vector<std::string> chunks = StalledDownstream();
  google::protobuf::LogSilencer silence;
  for (auto _ : state) {
    kobal::testing::StreamBodyModel model;
    bool cancelled = false;
    for (const std::string& c : chunks) {
      if ((cancelled = model.Deliver({c}).cancelled)) break;
    }
    if (!cancelled) state.SkipWithError("not cancelled");
  }
}
BENCHMARK(BM_ConnectionDownstreamStalledEveryByte);

}  // namespace
