// A fake host for push-client tests: an executor on a virtual clock, an HTTP
// client that keeps every request for the test to answer step by step, a
// network delegate with a switch, a metrics delegate that records failed
// checks and a log recorder. Also builds the wire bytes of the Wendle stream.
#ifndef KOBAL_TESTING_PUSH_TEST_HOST_H_
#define KOBAL_TESTING_PUSH_TEST_HOST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/base/logging.h"
#include "dataservice/proto/status.pb.h"
#include "testing/fake_clock.h"
#include "testing/fake_http_client.h"
#include "testing/fake_network_delegate.h"
#include "testing/fake_task_executor.h"
#include "testing/log_recorder.h"
#include "testing/recording_metrics_delegate.h"

namespace kobal {
namespace testing {

// One frame of the stream: its byte length, a newline and the JSON.
inline std::string StreamFrame(const std::string& json) {
  return std::to_string(json.size()) + "\n" + json;
}

// A frame holding one message whose members are `members` (JSON text
// without the braces).
inline std::string StreamMessage(const std::string& members) {
  return StreamFrame("[[0,[{" + members + "}]]]");
}

// A data message with an identifier, a topic and a "data" value (JSON text).
inline std::string StreamData(const std::string& message_id, const std::string& from,
                              const std::string& data) {
  return StreamMessage("\"message_id\":\"" + message_id + "\",\"from\":\"" + from +
                       "\",\"data\":" + data);
}

inline std::string StreamDrainNotice() {
  return StreamMessage("\"message_type\":\"control\",\"control_type\":\"CONNECTION_DRAINING\"");
}

inline std::string StreamMessageOfDeath() {
  return StreamMessage("\"category\":\"DataMessageOfDeath\"");
}

// `bytes` cut into pieces of `size` bytes (the last may be shorter).
inline std::vector<std::string> Split(const std::string& bytes, size_t size) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < bytes.size(); i += size) pieces.push_back(bytes.substr(i, size));
  return pieces;
}

// A host's client that answers the next request within Execute, as a client
// may for a request it cannot even start. Requests are kept in `held`.
class AnsweringHttpClient : public HttpClient {
 public:
  explicit AnsweringHttpClient(FakeHttpClient* held) : held_(held) {}
  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
    held_->Execute(std::move(request_context), std::move(delegate));
    std::function<void(size_t)> answer = std::move(answer_next);
    answer_next = nullptr;
    if (answer) answer(held_->size() - 1);
  }
  // Runs with the index of the request in `held`, inside its Execute.
  std::function<void(size_t)> answer_next;

 private:
  FakeHttpClient* held_;
};

// What a request asks of the services, told from its method, its address
// and, for the connection transport's registration endpoint, its body.
enum class Kind {
  kRegistration,  // the stream's subscribe, the connection transport's register
  kCheckin,
  kDownstream,  // the stream's bind, the connection transport's connectDownstream
  kAck,
  kPurge,  // the connection transport's register with delete=1
  kTopicSubscribe,
  kTopicUnsubscribe,
  kOther,
};

inline const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kRegistration:
      return "registration";
    case Kind::kCheckin:
      return "checkin";
    case Kind::kDownstream:
      return "downstream";
    case Kind::kAck:
      return "acknowledgement";
    case Kind::kPurge:
      return "purge";
    case Kind::kTopicSubscribe:
      return "topic subscribe";
    case Kind::kTopicUnsubscribe:
      return "topic unsubscribe";
    case Kind::kOther:
      break;
  }
  return "other";
}

inline std::ostream& operator<<(std::ostream& os, Kind kind) { return os << KindName(kind); }

class PushTestHost {
 public:
  // The log recorder goes in first, before any log site of the code under
  // test fixes its level.
  std::shared_ptr<LogRecorder> log = LogRecorder::Install(LogLevel::kFine);
  FakeClock clock;
  FakeTaskExecutor executor{&clock};
  FakeHttpClient http;

 private:
  std::unique_ptr<FakeNetworkDelegate> owned_network_ = std::make_unique<FakeNetworkDelegate>();
  std::unique_ptr<RecordingMetricsDelegate> owned_metrics_ =
      std::make_unique<RecordingMetricsDelegate>();

 public:
  FakeNetworkDelegate& network = *owned_network_;
  RecordingMetricsDelegate& metrics = *owned_metrics_;

  // Frees the network and metrics delegates, as a host frees them together
  // with the manager; `network` and `metrics` are not to be used afterwards.
  void FreeDelegates() {
    owned_network_.reset();
    owned_metrics_.reset();
  }

  size_t requests() const { return http.size(); }
  // The index of the newest request.
  size_t last() const { return http.size() - 1; }
  FakeHttpClient::Exchange& at(size_t i) { return http.at(i); }
  const std::string& url(size_t i) { return http.at(i).request.url; }
  // The request body, read from the delegate once, as a host does.
  std::string body(size_t i) {
    auto it = bodies_.find(i);
    if (it == bodies_.end()) it = bodies_.emplace(i, FakeHttpClient::ReadBody(http.at(i))).first;
    return it->second;
  }
  bool cancelled(size_t i) { return http.at(i).delegate->ShouldCancelRequest(); }

  // Requests by what they ask for rather than by their place among all the
  // requests, so that a test reads as the exchange it means.
  Kind KindOf(size_t i) {
    const RequestContext& request = http.at(i).request;
    const std::string& url = request.url;
    auto has = [&url](const char* part) { return url.find(part) != std::string::npos; };
    if (has("/perusertopics/")) {
      return request.http_method == HttpMethod::DELETE ? Kind::kTopicUnsubscribe
                                                       : Kind::kTopicSubscribe;
    }
    if (has("/wendle/connect/subscribe")) return Kind::kRegistration;
    if (has("/wendle/connect/bind") || has(":connectDownstream")) return Kind::kDownstream;
    if (has("/wendle/connect/ack") || has(":ack")) return Kind::kAck;
    if (has("/checkin")) return Kind::kCheckin;
    if (has("/register")) {
      return body(i).find("&delete=1") != std::string::npos ? Kind::kPurge : Kind::kRegistration;
    }
    return Kind::kOther;
  }
  // The kinds of all the requests so far, in order.
  std::vector<Kind> Kinds() {
    std::vector<Kind> kinds;
    for (size_t i = 0; i < http.size(); ++i) kinds.push_back(KindOf(i));
    return kinds;
  }
  size_t Count(Kind kind) {
    size_t n = 0;
    for (size_t i = 0; i < http.size(); ++i) n += KindOf(i) == kind ? 1 : 0;
    return n;
  }
  // The index of the n-th request of `kind`, counted from 0. Throws when there
  // is none, which fails the test.
  size_t Nth(Kind kind, size_t n) {
    for (size_t i = 0; i < http.size(); ++i) {
      if (KindOf(i) == kind && n-- == 0) return i;
    }
    throw std::out_of_range(std::string("no such request of kind ") + KindName(kind));
  }
  // The index of the newest request of `kind`. Throws when there is none.
  size_t Latest(Kind kind) {
    for (size_t i = http.size(); i-- > 0;) {
      if (KindOf(i) == kind) return i;
    }
    throw std::out_of_range(std::string("no request of kind ") + KindName(kind));
  }

  // A whole reply: the code, the body in one chunk, the end.
  void Reply(size_t i, int http_code, const std::string& body) {
    FakeHttpClient::Reply(http.at(i), http_code, {body});
  }
  // An exchange that failed in transport, before any code arrived.
  void Fail(size_t i, vessa::ds::Status transport_status) {
    http.at(i).delegate->OnResponseComplete(transport_status);
  }
  // The steps of a long-lived request.
  void Open(size_t i, int http_code = 200) {
    http.at(i).delegate->OnResponseCodeReceived(http_code);
  }
  void Feed(size_t i, const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) {
      http.at(i).delegate->OnResponseDataChunkReceived(FakeHttpClient::Chunk(chunk));
    }
  }
  void End(size_t i, vessa::ds::Status transport_status) {
    http.at(i).delegate->OnResponseComplete(transport_status);
  }

  // Log lines of `level` that end with `text` (lines start with a prefix).
  int Logged(LogLevel level, const std::string& text) { return log->CountEndingWith(level, text); }
  // The messages of the lines of `level`, in order, without their prefix
  // ("[thread] file:line:function ").
  std::vector<std::string> Messages(LogLevel level) {
    std::vector<std::string> messages;
    for (const LogRecorder::Line& line : log->lines()) {
      if (line.level != level) continue;
      size_t location = line.text.find("] ");
      size_t message =
          location == std::string::npos ? std::string::npos : line.text.find(' ', location + 2);
      messages.push_back(message == std::string::npos ? line.text : line.text.substr(message + 1));
    }
    return messages;
  }
  // The texts of the failed checks logged so far, in order.
  std::vector<std::string> FailedChecks() {
    static const std::string kMarker = "Assertion failed: ";
    std::vector<std::string> texts;
    for (const LogRecorder::Line& line : log->lines()) {
      size_t at = line.text.find(kMarker);
      if (at != std::string::npos) texts.push_back(line.text.substr(at + kMarker.size()));
    }
    return texts;
  }
  // The delays of every task posted so far, in order.
  std::vector<uint64_t> PostedDelays() {
    std::vector<uint64_t> delays;
    for (const FakeTaskExecutor::Posted& posted : executor.posted()) {
      delays.push_back(posted.delay_ms);
    }
    return delays;
  }

 private:
  std::map<size_t, std::string> bodies_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_PUSH_TEST_HOST_H_
