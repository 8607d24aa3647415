// Straightforward models of the two Wendle downstream parsers, written to
// follow the protocol description step by step with no regard for cost. Tests
// and fuzz targets feed the same deliveries to a model and to the real
// delegate and compare what comes out.
#ifndef KOBAL_TESTING_WENDLE_REFERENCE_H_
#define KOBAL_TESTING_WENDLE_REFERENCE_H_

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "rpc/stream_body.pb.h"

namespace kobal {
namespace testing {

// Stream framing: a decimal length line and that many bytes of value. Each
// Deliver() returns what the delivery produced.
class StreamFramingModel {
 public:
  struct Result {
    std::vector<std::string> values;  // frame values, in order
    bool cancelled = false;           // the delivery hit the size limit
    int zero_length_checks = 0;       // reads of a value of length 0
  };

  explicit StreamFramingModel(int64_t limit = 10000) : limit_(limit) {}

  Result Deliver(const std::vector<std::string>& chunks) {
    Result result;
    for (const std::string& c : chunks) pending_.push_back(c);
    if (HeldBytes() > limit_) {
      result.cancelled = true;
      return result;
    }
    while (true) {
      if (value_length_ == -1) {
        value_length_ = ReadLength();
        if (value_length_ == -1) return result;
      }
      if (value_length_ <= 0) ++result.zero_length_checks;
      std::string text = ReadValue();
      if (text.empty()) return result;
      value_length_ = -1;
      result.values.push_back(text);
    }
  }

  // Every byte of every chunk held, consumed bytes of the first included.
  int64_t HeldBytes() const {
    int64_t n = 0;
    for (const std::string& c : pending_) n += static_cast<int64_t>(c.size());
    return n;
  }

 private:
  using Predicate = std::function<bool(const std::string&)>;

  std::string ReadUntil(const Predicate& keep_going, const Predicate& complete) {
    std::string text;
    size_t chunk = 0;
    size_t offset = static_cast<size_t>(read_offset_);
    bool stopped = false;
    for (; chunk < pending_.size(); ++chunk, offset = 0) {
      for (; offset < pending_[chunk].size(); ++offset) {
        text.push_back(pending_[chunk][offset]);
        if (!keep_going(text)) {
          text.pop_back();
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    if (!complete(text)) return std::string();
    for (size_t i = 0; i < chunk; ++i) pending_.pop_front();
    read_offset_ = pending_.empty() ? 0 : static_cast<int64_t>(offset);
    return text;
  }

  int64_t ReadLength() {
    std::string text = ReadUntil(
        [](const std::string& t) {
          char c = t.back();
          return (c >= '0' && c <= '9') || c == '\n';
        },
        [](const std::string& t) { return !t.empty() && t.back() == '\n'; });
    if (text.empty()) return -1;
    text.pop_back();
    if (text.empty()) return -1;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || v == LLONG_MAX) return -1;
    return v;
  }

  std::string ReadValue() {
    int64_t n = value_length_;
    return ReadUntil([n](const std::string& t) { return static_cast<int64_t>(t.size()) <= n; },
                     [n](const std::string& t) { return static_cast<int64_t>(t.size()) == n; });
  }

  int64_t limit_;
  std::deque<std::string> pending_;
  int64_t read_offset_ = 0;
  int64_t value_length_ = -1;
};

// The downstream of the connection transport: after every byte, try the
// bytes held as one StreamBody record.
class StreamBodyModel {
 public:
  struct Result {
    std::vector<std::string> entries;  // `messages` entries of parsed records
    bool cancelled = false;
  };

  explicit StreamBodyModel(int64_t limit = 10000) : limit_(limit) {}

  Result Deliver(const std::vector<std::string>& chunks) {
    Result result;
    for (const std::string& c : chunks) {
      for (char b : c) {
        pending_.push_back(b);
        orvane::rpc::StreamBody body;
        if (body.ParseFromString(pending_)) {
          pending_.clear();
          for (const std::string& e : body.messages()) result.entries.push_back(e);
        } else if (static_cast<int64_t>(pending_.size()) > limit_) {
          result.cancelled = true;
          return result;
        }
      }
    }
    return result;
  }

  int64_t PendingBytes() const { return static_cast<int64_t>(pending_.size()); }

 private:
  int64_t limit_;
  std::string pending_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_WENDLE_REFERENCE_H_
