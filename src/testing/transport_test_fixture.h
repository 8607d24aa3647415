// A fixture for tests of one Wendle transport through its public interface:
// a fake host (an HTTP client answered step by step, a network delegate with
// a switch, a recording metrics delegate and a log recorder) and a record of
// what the transport hands to the callbacks of its downstream connection.
#ifndef KOBAL_TESTING_TRANSPORT_TEST_FIXTURE_H_
#define KOBAL_TESTING_TRANSPORT_TEST_FIXTURE_H_

#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/common/http_delegate.h"
#include "gtest/gtest.h"
#include "invalidations/tolm_types.h"
#include "testing/fake_http_client.h"
#include "testing/fake_network_delegate.h"
#include "testing/log_recorder.h"
#include "testing/recording_metrics_delegate.h"

namespace kobal {
namespace testing {

// `value` as JSON text on one line; "null" for a null value.
inline std::string Compact(const Json::Value& value) {
  if (value.isNull()) return "null";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// One data message as the transport handed it on.
struct Delivered {
  std::string id;
  std::string topic;
  std::string data;  // compact JSON
  bool operator==(const Delivered& o) const {
    return id == o.id && topic == o.topic && data == o.data;
  }
};

inline void PrintTo(const Delivered& d, std::ostream* os) {
  *os << "{" << d.id << ", " << d.topic << ", " << d.data << "}";
}

// The test builds `transport_` over the fake host.
class TransportTest : public ::testing::Test {
 protected:
  // Opens the downstream connection and returns its request's delegate, or
  // null when no request went out.
  HttpDelegate* Connect(const invalidations::TolmAuthData& auth) {
    const size_t requests = http_.size();
    flag_ = transport_->Connect(
        auth, [this](invalidations::Status s) { connected_.push_back(s); },
        [this](const std::string& id, const std::string& topic, const Json::Value& data) {
          messages_.push_back(Delivered{id, topic, Compact(data)});
        },
        [this](bool noticed) {
          ++drains_;
          drain_noticed_ = noticed;
        },
        [this](invalidations::Status s) { errors_.push_back(s); });
    return http_.size() > requests ? http_.last().delegate.get() : nullptr;
  }

  static void Deliver(HttpDelegate* d, const std::string& bytes) {
    d->OnResponseDataChunkReceived(FakeHttpClient::Chunk(bytes));
  }

  std::vector<std::string> DeliveredIds() const {
    std::vector<std::string> ids;
    for (const Delivered& m : messages_) ids.push_back(m.id);
    return ids;
  }

  std::shared_ptr<LogRecorder> log_ = LogRecorder::Install();
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  FakeHttpClient http_;
  std::unique_ptr<invalidations::internal::TolmImplementation> transport_;

  // What the downstream connections handed on.
  std::shared_ptr<std::atomic<bool>> flag_;
  std::vector<invalidations::Status> connected_;
  std::vector<Delivered> messages_;
  int drains_ = 0;
  bool drain_noticed_ = false;  // of the latest drain
  std::vector<invalidations::Status> errors_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_TRANSPORT_TEST_FIXTURE_H_
