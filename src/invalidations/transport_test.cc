// What both Wendle transports do alike, run over each: the reports of auth
// data used against its rule, the downstream request and its delegate, the
// acknowledgement, the connected callback and the end of the downstream
// request. What only one transport does is in its own test file.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/wendle_connection.h"
#include "invalidations/wendle_stream.h"
#include "rpc/stream_body.pb.h"
#include "testing/fake_http_client.h"
#include "testing/fake_network_delegate.h"
#include "testing/hex.h"
#include "testing/transport_test_fixture.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::FakeNetworkDelegate;
using ::kobal::testing::FromHex;
using ::kobal::testing::TransportTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What tells one transport from the other in the tests below.
struct TransportFacts {
  const char* name;
  TolmImplementationType type;
  const char* source;  // base name of the file its log lines carry
  std::unique_ptr<internal::TolmImplementation> (*make)(int64_t max_idle_secs,
                                                        NetworkDelegate* network,
                                                        MetricsDelegate* metrics, HttpClient* http);
  TolmAuthData (*usable)();    // auth data it connects and acknowledges with
  TolmAuthData (*unusable)();  // auth data it cannot reuse
  std::string downstream_url;  // of the downstream request with `usable()`
  Headers downstream_headers;
  std::string ack_url;
  Headers ack_headers;
  std::string ack_body;      // acknowledging "m1" with `usable()`
  std::string (*message)();  // the downstream bytes of one data message, "a"
  // Bytes that pass the 10000 held bytes of the stream without completing
  // anything.
  std::string oversize;
  // Logged when the service ends the downstream request cleanly without
  // announcing a drain.
  LogLevel drain_level;
  std::string drain_line;
};

std::string StreamMessage() {
  const std::string json = R"([[7,[{"message_id":"a","from":"t","data":{"k":"v"}}]]])";
  return std::to_string(json.size()) + "\n" + json;
}

std::string ConnectionMessage() {
  orvane::brasco::wendle::connection::v1alpha1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id("a");
  response.mutable_message()->set_topic("t");
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

TolmAuthData StreamUsable() {
  TolmAuthData auth;
  auth.token.set_value("tok");
  auth.token.set_creation_time_ms(1234);
  return auth;
}

TolmAuthData StreamUnusable() { return TolmAuthData(); }

TolmAuthData ConnectionUsable() {
  TolmAuthData auth;
  auth.credentials.set_client_id("c1");
  auth.credentials.set_security_token("s1");
  auth.credentials.set_version_info("v1");
  auth.token.set_value("tok");
  auth.token.set_creation_time_ms(SystemTimeMs());
  return auth;
}

TolmAuthData ConnectionUnusable() {
  TolmAuthData auth = ConnectionUsable();
  auth.token.set_creation_time_ms(0);  // long expired
  return auth;
}

const TransportFacts kStream = {
    "Stream",
    WENDLE_STREAM,
    "wendle_stream.cc",
    [](int64_t max_idle_secs, NetworkDelegate* network, MetricsDelegate* metrics,
       HttpClient* http) {
      return internal::CreateWendleStream("123456789012", "https://stream.example/base", 604800,
                                          max_idle_secs, network, metrics, http);
    },
    StreamUsable,
    StreamUnusable,
    "https://stream.example/base/wendle/connect/bind?token=tok",
    {},
    "https://stream.example/base/wendle/connect/ack",
    {{"Content-Type", "application/json"}},
    "{'token': 'tok',message_id: 'm1'}",
    StreamMessage,
    std::string(10001, '\n'),
    kInfo,
    "Got successful response without drain message, draining anyway.",
};

const TransportFacts kConnection = {
    "Connection",
    WENDLE_CONNECTION,
    "wendle_connection.cc",
    [](int64_t max_idle_secs, NetworkDelegate* network, MetricsDelegate* metrics,
       HttpClient* http) {
      return internal::CreateWendleConnection(
          "api-key", "com.example.app", "123456789012", "https://conn.example",
          "https://checkin.example", "https://register.example", 604800, max_idle_secs, network,
          metrics, http, std::make_shared<OperationClock>());
    },
    ConnectionUsable,
    ConnectionUnusable,
    "https://conn.example/v1alpha1:connectDownstream",
    {{"X-Orva-Api-Key", "api-key"},
     {"Authorization", "checkin c1:s1 v1"},
     {"Content-Type", "application/x-protobuf"}},
    "https://conn.example/v1alpha1:ack",
    {{"X-Orva-Api-Key", "api-key"},
     {"Authorization", "checkin c1:s1 v1"},
     {"Content-Type", "application/x-protobuf"}},
    FromHex("0A 04 0A 02 6D 31"),
    ConnectionMessage,
    std::string(10001, '\0'),
    kFine,
    "Got successful response, draining connection.",
};

void PrintTo(const TransportFacts* facts, std::ostream* os) { *os << facts->name; }

class BothTransportsTest : public TransportTest,
                           public ::testing::WithParamInterface<const TransportFacts*> {
 protected:
  BothTransportsTest() : facts_(*GetParam()) { Recreate(60); }

  void Recreate(int64_t max_idle_secs) {
    transport_ = facts_.make(max_idle_secs, &network_, &metrics_, &http_);
  }

  HttpDelegate* Connect() { return TransportTest::Connect(facts_.usable()); }
  // A downstream request the service has accepted: its body follows the
  // code.
  HttpDelegate* Accepted() {
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(200);
    return d;
  }

  const TransportFacts& facts_;
};

INSTANTIATE_TEST_SUITE_P(Wendle, BothTransportsTest, ::testing::Values(&kStream, &kConnection),
                         [](const ::testing::TestParamInfo<const TransportFacts*>& info) {
                           return std::string(info.param->name);
                         });

// Each check reports and the operation goes on: the request is sent all the
// same.
TEST_P(BothTransportsTest, AuthDataAgainstTheRuleIsReportedAndSentAnyway) {
  struct Case {
    const char* operation;
    std::string check;
  };
  const Case cases[] = {
      {"initialize", "Assertion failed: !CanReuseAuthData(partial_auth_data)"},
      {"connect", "Assertion failed: CanReuseAuthData(auth_data)"},
      {"ack", "Assertion failed: CanReuseAuthData(auth_data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    log_->Clear();
    const size_t checks = metrics_.assertion_ids().size();
    const size_t requests = http_.size();
    const std::string operation = c.operation;
    if (operation == "initialize") {
      transport_->Initialize(facts_.usable(), [](Status, const TolmAuthData&) {});
    } else if (operation == "connect") {
      TransportTest::Connect(facts_.unusable());
    } else {
      transport_->Ack(facts_.unusable(), "m1", [](Status) {});
    }
    EXPECT_EQ(metrics_.assertion_ids().size(), checks + 1);
    EXPECT_EQ(log_->CountEndingWith(kError, c.check), 1);
    EXPECT_EQ(http_.size(), requests + 1);
  }
}

TEST_P(BothTransportsTest, DownstreamRequest) {
  Connect();
  const RequestContext& r = http_.last().request;
  EXPECT_EQ(r.http_method, HttpMethod::GET);
  EXPECT_EQ(r.url, facts_.downstream_url);
  EXPECT_THAT(r.headers, ElementsAreArray(facts_.downstream_headers));
  EXPECT_FALSE(r.has_body_data_sender);
  EXPECT_FALSE(r.has_async_data_reader);
  EXPECT_EQ(r.request_body_size, -1);
  EXPECT_FALSE(r.short_lived);
  EXPECT_EQ(r.max_idle_seconds, 60);
  EXPECT_FALSE(r.low_priority);
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

TEST_P(BothTransportsTest, DownstreamIdleTimeIsTruncatedTo32Bits) {
  Recreate((int64_t{1} << 32) + 5);
  Connect();
  EXPECT_EQ(http_.last().request.max_idle_seconds, 5);
}

// The flag handed back is the one the host reads; the delegate sends no body
// and asks the network delegate whether the device is online.
TEST_P(BothTransportsTest, DownstreamDelegate) {
  HttpDelegate* d = Connect();
  ASSERT_TRUE(flag_);
  EXPECT_FALSE(d->ShouldCancelRequest());
  flag_->store(true);
  EXPECT_TRUE(d->ShouldCancelRequest());

  char byte = 'x';
  EXPECT_EQ(d->OnRequestDataRequested(&byte, 1), 0u);
  bool called = false;
  d->OnRequestDataRequestedAsync(&byte, 1, [&](size_t) { called = true; });
  EXPECT_FALSE(called);
  bool flushed = false;
  d->OnResponseCodeReceived(200);
  d->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(d->IsOnline());
  network_.online = false;
  EXPECT_FALSE(d->IsOnline());
}

// Past the limit the request is asked to end; until it does, every later
// delivery is dropped and logged again, complete messages included.
TEST_P(BothTransportsTest, EveryDeliveryPastTheSizeLimitIsDropped) {
  HttpDelegate* d = Accepted();
  Deliver(d, facts_.message());
  EXPECT_THAT(messages_, SizeIs(1)) << "a message is handed on below the limit";
  messages_.clear();
  d = Accepted();
  Deliver(d, facts_.oversize);
  EXPECT_TRUE(flag_->load());
  EXPECT_EQ(log_->CountEndingWith(kError, "Message size too big, cancel connection request"), 1);
  Deliver(d, facts_.message());
  Deliver(d, facts_.message());
  EXPECT_EQ(log_->CountEndingWith(kError, "Message size too big, cancel connection request"), 3);
  EXPECT_THAT(messages_, IsEmpty());
}

TEST_P(BothTransportsTest, AckRequest) {
  transport_->Ack(facts_.usable(), "m1", [](Status) {});
  FakeHttpClient::Exchange& e = http_.last();
  EXPECT_EQ(e.request.http_method, HttpMethod::POST);
  EXPECT_EQ(e.request.url, facts_.ack_url);
  EXPECT_THAT(e.request.headers, ElementsAreArray(facts_.ack_headers));
  EXPECT_TRUE(e.request.has_body_data_sender);
  EXPECT_EQ(e.request.request_body_size, static_cast<int64_t>(facts_.ack_body.size()));
  EXPECT_TRUE(e.request.short_lived);
  EXPECT_EQ(e.request.max_idle_seconds, -1);
  EXPECT_EQ(testing::ToHex(FakeHttpClient::ReadBody(e)), testing::ToHex(facts_.ack_body));
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

// A refused acknowledgement is reported with its code and logged, with the
// reply's body, from the transport's own file and the reply's completion; a
// failed exchange is neither, whatever code came before.
TEST_P(BothTransportsTest, AckReplies) {
  struct Case {
    Status transport;
    int code;
    Status status;
    std::string error_line;  // empty: none, and no report
  };
  const Case cases[] = {
      {vessa::ds::SUCCESS, 200, vessa::ds::SUCCESS, ""},
      {vessa::ds::SUCCESS, 401, vessa::ds::AUTH_ERROR, "Ack failure AUTH_ERROR body"},
      {vessa::ds::SUCCESS, 400, vessa::ds::INVALID_ARGUMENT, "Ack failure INVALID_ARGUMENT body"},
      {vessa::ds::SUCCESS, 503, vessa::ds::TEMPORARILY_UNAVAILABLE,
       "Ack failure TEMPORARILY_UNAVAILABLE body"},
      {vessa::ds::SUCCESS, 500, vessa::ds::TEMPORARILY_UNAVAILABLE,
       "Ack failure TEMPORARILY_UNAVAILABLE body"},
      {vessa::ds::NETWORK_TRANSPORT_ERROR, 401, vessa::ds::NETWORK_TRANSPORT_ERROR, ""},
      {vessa::ds::NETWORK_TRANSPORT_ERROR, 0, vessa::ds::NETWORK_TRANSPORT_ERROR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.transport);
    log_->Clear();
    network_.http_errors.clear();
    std::vector<Status> results;
    transport_->Ack(facts_.usable(), "m1", [&](Status s) { results.push_back(s); });
    FakeHttpClient::Reply(http_.last(), c.code, {"body"}, c.transport);
    EXPECT_THAT(results, ElementsAre(c.status));
    if (c.error_line.empty()) {
      EXPECT_EQ(log_->CountContaining(kError, ""), 0);
      EXPECT_THAT(network_.http_errors, IsEmpty());
      continue;
    }
    EXPECT_EQ(log_->CountEndingWith(kError, c.error_line), 1);
    EXPECT_EQ(log_->CountContaining(kError, std::string("] ") + facts_.source + ":"), 1);
    EXPECT_EQ(log_->CountContaining(kError, ":OnResponseComplete " + c.error_line), 1);
    EXPECT_THAT(network_.http_errors,
                ElementsAre(FakeNetworkDelegate::HttpError{facts_.type, c.code}));
  }
}

TEST_P(BothTransportsTest, ConnectedCallbackGetsTheMappedCode) {
  struct Case {
    int code;
    Status status;
  };
  const Case cases[] = {
      {200, vessa::ds::SUCCESS},
      {401, vessa::ds::AUTH_ERROR},
      {403, vessa::ds::AUTH_ERROR},
      {400, vessa::ds::INVALID_ARGUMENT},
      {429, vessa::ds::TEMPORARILY_UNAVAILABLE},
      {500, vessa::ds::TEMPORARILY_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    connected_.clear();
    network_.http_errors.clear();
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(c.code);
    EXPECT_THAT(connected_, ElementsAre(c.status));
    if (c.code == 200) {
      EXPECT_THAT(network_.http_errors, IsEmpty());
    } else {
      EXPECT_THAT(network_.http_errors,
                  ElementsAre(FakeNetworkDelegate::HttpError{facts_.type, c.code}));
    }
  }
}

// A clean end drains; any other ends with an error: the refusal's status, the
// host's status, or UNKNOWN_STATUS when no code came. A request cancelled for
// its size ends as a passing fault, retried with backoff, whatever the host
// ends it with, unless the service refused it. A cancel by the client (its
// disconnect) ends with the host's status. (A body before any code is out
// of order and ignored: reply_order_test.cc.)
TEST_P(BothTransportsTest, EndOfTheRequest) {
  struct Case {
    int code;  // 0: none arrives
    bool oversize;
    bool client_cancel;
    Status transport;
    Status error;  // SUCCESS: none, the request drains
  };
  const Case cases[] = {
      {200, false, false, vessa::ds::SUCCESS, vessa::ds::SUCCESS},
      {0, false, false, vessa::ds::SUCCESS, vessa::ds::UNKNOWN_STATUS},
      {503, false, false, vessa::ds::SUCCESS, vessa::ds::TEMPORARILY_UNAVAILABLE},
      {401, false, false, vessa::ds::SUCCESS, vessa::ds::AUTH_ERROR},
      {200, false, false, vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::NETWORK_TRANSPORT_ERROR},
      {200, false, false, vessa::ds::CANCELLED, vessa::ds::CANCELLED},
      {200, false, false, vessa::ds::TIMEOUT_EXCEEDED, vessa::ds::TIMEOUT_EXCEEDED},
      {200, false, true, vessa::ds::CANCELLED, vessa::ds::CANCELLED},
      {200, false, true, vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::NETWORK_TRANSPORT_ERROR},
      {200, true, false, vessa::ds::CANCELLED, vessa::ds::TEMPORARILY_UNAVAILABLE},
      {200, true, false, vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::TEMPORARILY_UNAVAILABLE},
      {200, true, false, vessa::ds::SUCCESS, vessa::ds::TEMPORARILY_UNAVAILABLE},
      {401, true, false, vessa::ds::CANCELLED, vessa::ds::AUTH_ERROR},
      {403, true, false, vessa::ds::CANCELLED, vessa::ds::AUTH_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.code << (c.oversize ? " oversize" : "")
                 << (c.client_cancel ? " cancelled" : "") << " " << c.transport);
    errors_.clear();
    connected_.clear();
    drains_ = 0;
    drain_noticed_ = false;
    log_->Clear();
    HttpDelegate* d = Connect();
    if (c.code != 0) d->OnResponseCodeReceived(c.code);
    if (c.oversize) {
      Deliver(d, facts_.oversize);
      ASSERT_TRUE(flag_->load());
    }
    if (c.client_cancel) flag_->store(true);
    d->OnResponseComplete(c.transport);
    const int drains = c.error == vessa::ds::SUCCESS ? 1 : 0;
    EXPECT_EQ(drains_, drains);
    EXPECT_FALSE(drain_noticed_) << "no drain was announced";
    EXPECT_EQ(log_->CountEndingWith(facts_.drain_level, facts_.drain_line), drains);
    if (c.error == vessa::ds::SUCCESS) {
      EXPECT_THAT(errors_, IsEmpty());
    } else {
      EXPECT_THAT(errors_, ElementsAre(c.error));
    }
    EXPECT_THAT(connected_, SizeIs(c.code != 0 ? 1u : 0u));
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
