// The Wendle connection transport through its public interface: checkin,
// registration, the protobuf downstream stream and acknowledgements, with a
// fake HTTP client answered step by step. What both transports do alike is in
// transport_test.cc.
#include <json/value.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/stubs/common.h"
#include "gtest/gtest.h"
#include "invalidations/wendle_connection.h"
#include "rpc/stream_body.pb.h"
#include "testing/fake_http_client.h"
#include "testing/hex.h"
#include "testing/transport_test_fixture.h"
#include "testing/wendle_reference.h"

namespace kobal {
namespace invalidations {
namespace {

namespace wendle = orvane::brasco::wendle::connection::v1alpha1;

using ::kobal::testing::Compact;
using ::kobal::testing::Delivered;
using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::FromHex;
using ::kobal::testing::StreamBodyModel;
using ::kobal::testing::TransportTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

// The transport's token lifetime in seconds, handed to Recreate; kLifetimeMs is the same span in
// milliseconds, so reuse cases can place a creation time just inside or just past it.
constexpr int64_t kTtlSecs = 604800;
constexpr int64_t kLifetimeMs = kTtlSecs * 1000;

// Builds auth data field by field, so each case can leave exactly one credential empty or give the
// token any creation time, including 0 and the int64 extremes.
TolmAuthData Auth(const std::string& client_id, const std::string& security_token,
                  const std::string& version_info, const std::string& token, int64_t created) {
  TolmAuthData auth;
  auth.credentials.set_client_id(client_id);
  auth.credentials.set_security_token(security_token);
  auth.credentials.set_version_info(version_info);
  auth.token.set_value(token);
  auth.token.set_creation_time_ms(created);
  return auth;
}

// Complete credentials and a token stamped now, which the reuse rule accepts; Connect uses it by
// default so that a connection goes straight to the downstream request.
TolmAuthData FreshAuth() { return Auth("c1", "s1", "v1", "tok", SystemTimeMs()); }

// One serialized downstream response carrying a message; each pair of `data` is copied into the
// message's map, and an empty map leaves the map unset, which is delivered as "null".
std::string MessageEntry(const std::string& id, const std::string& topic,
                         const std::map<std::string, std::string>& data = {}) {
  wendle::ConnectDownstreamResponse response;
  wendle::Message* message = response.mutable_message();
  message->set_message_id(id);
  message->set_topic(topic);
  for (const auto& kv : data) (*message->mutable_data())[kv.first] = kv.second;
  return response.SerializeAsString();
}

// A response whose only content is an empty no_op; Entries shows it is logged as an empty message
// and never handed on.
std::string NoOpEntry() {
  wendle::ConnectDownstreamResponse response;
  response.mutable_no_op();
  return response.SerializeAsString();
}

// One StreamBody record holding the entries, each one top-level field.
std::string Record(const std::vector<std::string>& entries) {
  // Each entry becomes one repeated `messages` field, so Record of two entries is a single record
  // whose entries must come out in order.
  orvane::rpc::StreamBody body;
  for (const std::string& e : entries) body.add_messages(e);
  return body.SerializeAsString();
}

// Every test drives the transport only through the fixture's fakes: http_ records each request and
// answers it on demand, and messages_, connected_, errors_ and flag_ collect what the transport
// hands back.
class ConnectionTransportTest : public TransportTest {
 protected:
  // The default transport has the TTL above, a max idle of 60 seconds and the key "api-key"; tests
  // that need another key call Recreate again.
  ConnectionTransportTest() { Recreate(kTtlSecs, 60, "api-key"); }

  // Replaces transport_ with a new one over the same fakes and the same operations_ clock, so
  // requests recorded earlier in http_ stay and their indices keep counting up.
  void Recreate(int64_t ttl, int64_t max_idle, const std::string& api_key) {
    transport_ = internal::CreateWendleConnection(api_key, "com.example.app", "123456789012",
                                                  "https://conn.example", "https://checkin.example",
                                                  "https://register.example", ttl, max_idle,
                                                  &network_, &metrics_, &http_, operations_);
  }

  // Each operation begins on the clock first, as the transport's owner
  // begins it.
  void Initialize(const TolmAuthData& partial) {
    operations_->Begin();
    // Every completion is appended instead of overwritten, so a test can count results and tell a
    // CANCELLED first attempt from a later SUCCESS.
    transport_->Initialize(partial, [this](Status s, const TolmAuthData& auth) {
      init_results_.emplace_back(s, auth);
    });
  }

  // Begins an operation on the shared clock before connecting, as Initialize does; a connection
  // begun this way is what replaces an initialization whose checkin is still out.
  HttpDelegate* Connect(const TolmAuthData& auth = FreshAuth()) {
    operations_->Begin();
    return TransportTest::Connect(auth);
  }
  // A downstream request the service has accepted: its records follow the
  // code.
  HttpDelegate* Accepted() {
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(200);
    return d;
  }

  // One pair per finished initialization, in the order the transport reported them.
  std::vector<std::pair<Status, TolmAuthData>> init_results_;
  // Shared with the transport at creation, so Begin here is the signal that a newer operation has
  // superseded an older one.
  std::shared_ptr<OperationClock> operations_ = std::make_shared<OperationClock>();
};

// Reuse asks for all three credentials and the token to be non-empty and for the token to be
// younger than the TTL.
TEST_F(ConnectionTransportTest, ReuseNeedsCompleteCredentialsAndALiveToken) {
  const int64_t now = SystemTimeMs();
  struct Case {
    TolmAuthData auth;
    bool reusable;
  };
  // The second case lies a minute inside the lifetime and the third one millisecond past it, which
  // pins the boundary; a creation time of 0 is long expired.
  const Case cases[] = {
      {Auth("c", "s", "v", "t", now), true},
      {Auth("c", "s", "v", "t", now - kLifetimeMs + 60000), true},
      {Auth("c", "s", "v", "t", now - kLifetimeMs - 1), false},
      {Auth("c", "s", "v", "t", 0), false},
      {Auth("", "s", "v", "t", now), false},
      {Auth("c", "", "v", "t", now), false},
      {Auth("c", "s", "", "t", now), false},
      {Auth("c", "s", "v", "", now), false},
      // Stored times near the ends of the range compare without overflow.
      {Auth("c", "s", "v", "t", std::numeric_limits<int64_t>::max()), true},
      {Auth("c", "s", "v", "t", std::numeric_limits<int64_t>::min()), false},
  };
  // The debug strings on failure show which credential or time made the answer differ.
  for (const Case& c : cases) {
    EXPECT_EQ(transport_->CanReuseAuthData(c.auth), c.reusable)
        << c.auth.credentials.DebugString() << c.auth.token.DebugString();
  }
}

TEST_F(ConnectionTransportTest, CheckinThenRegistration) {
  Initialize(TolmAuthData());
  // Without stored credentials the only request is the checkin; registration waits for its answer.
  ASSERT_EQ(http_.size(), 1u);
  FakeHttpClient::Exchange& checkin = http_.at(0);
  EXPECT_EQ(checkin.request.http_method, HttpMethod::POST);
  EXPECT_EQ(checkin.request.url, "https://checkin.example/checkin");
  EXPECT_THAT(checkin.request.headers, ElementsAre(Pair("Content-Type", "application/json")));
  EXPECT_TRUE(checkin.request.has_body_data_sender);
  // The body "{'checkin': {}, 'version': 3}" counts 29 characters, and the declared size has to
  // match what the body sender yields.
  EXPECT_EQ(checkin.request.request_body_size, 29);
  EXPECT_TRUE(checkin.request.short_lived);
  // The checkin is short-lived and carries no idle limit, unlike the 60 seconds the transport was
  // created with.
  EXPECT_EQ(checkin.request.max_idle_seconds, -1);
  EXPECT_EQ(FakeHttpClient::ReadBody(checkin), "{'checkin': {}, 'version': 3}");

  // Replies of 200 with all three members are accepted; the reply alone triggers the registration
  // request, without another call from the test.
  FakeHttpClient::Reply(checkin, 200,
                        {R"({"mobrix_id": "c1", "security_token": "s1", "version_info": "v1"})"});
  EXPECT_EQ(log_->CountEndingWith(kInfo, "WendleConnection checkin success."), 1);
  ASSERT_EQ(http_.size(), 2u);
  FakeHttpClient::Exchange& reg = http_.at(1);
  // The form body begins with '&' and lists device, info, app, sender and scope; the values come
  // from the checkin reply and the transport's own settings.
  const std::string body = "&device=c1&info=v1&app=com.example.app&sender=123456789012&X-scope=*";
  EXPECT_EQ(reg.request.http_method, HttpMethod::POST);
  EXPECT_EQ(reg.request.url, "https://register.example/register");
  // The Authorization header joins client id and security token with a colon after the "MidLogin"
  // scheme.
  EXPECT_THAT(reg.request.headers,
              ElementsAre(Pair("Authorization", "MidLogin c1:s1"),
                          Pair("Content-Type", "application/x-www-form-urlencoded")));
  EXPECT_TRUE(reg.request.has_body_data_sender);
  EXPECT_EQ(reg.request.request_body_size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(FakeHttpClient::ReadBody(reg), body);
  // Initialization finishes only once registration is answered, so nothing is reported yet.
  EXPECT_THAT(init_results_, IsEmpty());

  // Reading the clock on both sides of the reply bounds the token's creation time to the moment
  // the registration answer was handled.
  int64_t before = SystemTimeMs();
  FakeHttpClient::Reply(reg, 200, {"token=abc"});
  int64_t after = SystemTimeMs();
  ASSERT_THAT(init_results_, SizeIs(1));
  EXPECT_EQ(init_results_[0].first, vessa::ds::SUCCESS);
  const TolmAuthData& auth = init_results_[0].second;
  EXPECT_EQ(auth.credentials.client_id(), "c1");
  EXPECT_EQ(auth.credentials.security_token(), "s1");
  EXPECT_EQ(auth.credentials.version_info(), "v1");
  EXPECT_EQ(auth.token.value(), "abc");
  EXPECT_GE(auth.token.creation_time_ms(), before);
  EXPECT_LE(auth.token.creation_time_ms(), after);
  // Data fresh from a successful initialization must pass the same reuse rule the owner will apply
  // later.
  EXPECT_TRUE(transport_->CanReuseAuthData(auth));
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
  EXPECT_THAT(network_.http_errors, IsEmpty());
}

TEST_F(ConnectionTransportTest, StoredCredentialsSkipTheCheckin) {
  // Complete credentials with an expired token skip the checkin but still register for a new
  // token.
  Initialize(Auth("c1", "s1", "v1", "old", 0));  // expired token
  EXPECT_EQ(log_->CountEndingWith(kInfo, "WendleConnection checkin credentials already set."), 1);
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.at(0).request.url, "https://register.example/register");
  // 201 counts as success for registration as it does for checkin.
  FakeHttpClient::Reply(http_.at(0), 201, {"token=new"});
  ASSERT_THAT(init_results_, SizeIs(1));
  EXPECT_EQ(init_results_[0].first, vessa::ds::SUCCESS);
  EXPECT_EQ(init_results_[0].second.token.value(), "new");
  // The stored credentials come back unchanged alongside the new token.
  EXPECT_EQ(init_results_[0].second.credentials.client_id(), "c1");
}

// A second initialization begun while the first one's checkin is in flight
// replaces it: the first checkin's answer registers nothing and ends the
// first with CANCELLED, whichever checkin is answered first.
TEST_F(ConnectionTransportTest, CheckinOfAReplacedInitializationRegistersNothing) {
  const std::string checked_in =
      R"({"mobrix_id": "c1", "security_token": "s1", "version_info": "v1"})";
  // The fixture is not reset between the two orders, so each pass takes `first` as the offset of
  // its own requests.
  for (bool first_answered_first : {true, false}) {
    SCOPED_TRACE(first_answered_first ? "first answered first" : "second answered first");
    const size_t first = http_.size();
    init_results_.clear();
    // Two initializations back to back, both without credentials, so both send a checkin at
    // indices first and first+1.
    Initialize(TolmAuthData());
    Initialize(TolmAuthData());
    ASSERT_EQ(http_.size(), first + 2);
    // Answers the checkins in one order or the other; either way only the later initialization may
    // go on.
    for (size_t i : first_answered_first ? std::vector<size_t>{first, first + 1}
                                         : std::vector<size_t>{first + 1, first}) {
      FakeHttpClient::Reply(http_.at(i), 200, {checked_in});
    }
    // Exactly one registration follows, whichever checkin answered first.
    ASSERT_EQ(http_.size(), first + 3) << "one registration";
    EXPECT_EQ(http_.at(first + 2).request.url, "https://register.example/register");
    ASSERT_THAT(init_results_, SizeIs(1));
    // The replaced initialization is reported CANCELLED before the surviving one's registration is
    // even answered.
    EXPECT_EQ(init_results_[0].first, vessa::ds::CANCELLED);
    FakeHttpClient::Reply(http_.at(first + 2), 200, {"token=abc"});
    ASSERT_THAT(init_results_, SizeIs(2));
    EXPECT_EQ(init_results_[1].first, vessa::ds::SUCCESS);
  }
}

// A connection or a purge asked for while a checkin is out replaces that
// initialization as well: its answer registers no device beside them.
TEST_F(ConnectionTransportTest, CheckinAnsweredAfterALaterConnectOrPurgeRegistersNothing) {
  const std::string checked_in =
      R"({"mobrix_id": "c1", "security_token": "s1", "version_info": "v1"})";
  // Connect and purge are both operations begun on the shared clock, so either one supersedes the
  // pending checkin.
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "connect");
    const size_t first = http_.size();
    init_results_.clear();
    Initialize(TolmAuthData());
    ASSERT_EQ(http_.size(), first + 1);
    if (purge) {
      operations_->Begin();
      // FreshAuth has complete credentials, so the purge sends its own request; that is the second
      // exchange counted below.
      transport_->PurgeAuthData(FreshAuth(), [](Status) {});
    } else {
      Connect();
    }
    ASSERT_EQ(http_.size(), first + 2);
    // The stale checkin is answered only after the newer operation's request is out.
    FakeHttpClient::Reply(http_.at(first), 200, {checked_in});
    // No registration is sent for the superseded initialization.
    EXPECT_EQ(http_.size(), first + 2) << "no registration";
    ASSERT_THAT(init_results_, SizeIs(1));
    EXPECT_EQ(init_results_[0].first, vessa::ds::CANCELLED);
  }
}

TEST_F(ConnectionTransportTest, CheckinReplies) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    Status status;  // of the checkin; SUCCESS goes on to registration
    std::string client_id;
    std::string error_line;
  };
  // Error lines mask the client id and security token with one '*' per character, so "c1" appears
  // as "**", while version_info stays readable.
  const std::string missing = "mobrix_id, security_token or version_info missing from checkin: ";
  const std::string good = R"({"mobrix_id": "c1", "security_token": "s1", "version_info": "v1"})";
  const std::string unusable =
      "mobrix_id, security_token or version_info holds a line break in checkin: ";
  // Covers accepted codes (200 and 201 but not 202), values of other JSON kinds turned to text
  // ("4471"), malformed JSON, members that are missing or of the wrong shape, values with line
  // breaks, and a transport failure that brings no reply at all.
  const Case cases[] = {
      {vessa::ds::SUCCESS, 200, good, vessa::ds::SUCCESS, "c1", ""},
      {vessa::ds::SUCCESS, 201, good, vessa::ds::SUCCESS, "c1", ""},
      {vessa::ds::SUCCESS, 200,
       R"({"mobrix_id": 4471, "security_token": 9, "version_info": true, "x": [1]})",
       vessa::ds::SUCCESS, "4471", ""},
      {vessa::ds::SUCCESS, 500, "down", vessa::ds::INVALID_ARGUMENT, "",
       "Failed to checkin with error code 500: down"},
      {vessa::ds::SUCCESS, 202, good, vessa::ds::INVALID_ARGUMENT, "",
       R"(Failed to checkin with error code 202: {"mobrix_id": "**", "security_token": "**", )"
       R"("version_info": "v1"})"},
      {vessa::ds::SUCCESS, 200, "{", vessa::ds::INVALID_ARGUMENT, "",
       "Failed to parse checkin json: {"},
      {vessa::ds::SUCCESS, 200, "null", vessa::ds::INVALID_ARGUMENT, "", missing + "null"},
      {vessa::ds::SUCCESS, 200, R"({"mobrix_id": "c1", "version_info": "v1"})",
       vessa::ds::INVALID_ARGUMENT, "", missing + R"({"mobrix_id": "**", "version_info": "v1"})"},
      {vessa::ds::SUCCESS, 200, R"({"mobrix_id": "", "security_token": "s", "version_info": "v"})",
       vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"mobrix_id": "", "security_token": "*", "version_info": "v"})"},
      // Replies of an unexpected shape count as replies with missing members.
      {vessa::ds::SUCCESS, 200,
       R"({"mobrix_id": {"id": 1}, "security_token": "s", "version_info": "v"})",
       vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"mobrix_id": {"id": 1}, "security_token": "*", "version_info": "v"})"},
      {vessa::ds::SUCCESS, 200,
       R"({"mobrix_id": "c", "security_token": ["s"], "version_info": "v"})",
       vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"mobrix_id": "*", "security_token": ["s"], "version_info": "v"})"},
      {vessa::ds::SUCCESS, 200, R"(["mobrix_id", "c1"])", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"(["mobrix_id", "c1"])"},
      {vessa::ds::SUCCESS, 200, "42", vessa::ds::INVALID_ARGUMENT, "", missing + "42"},
      // Credentials that cannot go into a header make the checkin fail like
      // missing ones, so that the next attempt checks in afresh.
      {vessa::ds::SUCCESS, 200,
       R"({"mobrix_id": "c1", "security_token": "s\r\n1", "version_info": "v1"})",
       vessa::ds::INVALID_ARGUMENT, "",
       unusable + R"({"mobrix_id": "**", "security_token": "******", "version_info": "v1"})"},
      {vessa::ds::SUCCESS, 200,
       R"({"mobrix_id": "c\r", "security_token": "s1", "version_info": "v1"})",
       vessa::ds::INVALID_ARGUMENT, "",
       unusable + R"({"mobrix_id": "***", "security_token": "**", "version_info": "v1"})"},
      {vessa::ds::SUCCESS, 200,
       R"({"mobrix_id": "c1", "security_token": "s1", "version_info": "v1\nX: 1"})",
       vessa::ds::INVALID_ARGUMENT, "",
       unusable + R"({"mobrix_id": "**", "security_token": "**", "version_info": "v1\nX: 1"})"},
      {vessa::ds::NETWORK_TRANSPORT_ERROR, 0, "", vessa::ds::NETWORK_TRANSPORT_ERROR, "", ""},
  };
  // log_ and init_results_ are cleared per case so every count below covers that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log_->Clear();
    init_results_.clear();
    size_t requests = http_.size();
    Initialize(TolmAuthData());
    // The checkin is the newest request; a transport status other than SUCCESS stands in for a
    // reply that never arrived.
    FakeHttpClient::Reply(http_.last(), c.code, {c.body}, c.transport);
    // An accepted checkin is proven by the registration request it sends; answering that request
    // completes initialization and exposes the client id that was kept.
    if (c.status == vessa::ds::SUCCESS) {
      ASSERT_EQ(http_.size(), requests + 2);
      EXPECT_EQ(http_.last().request.url, "https://register.example/register");
      EXPECT_THAT(init_results_, IsEmpty());
      FakeHttpClient::Reply(http_.last(), 200, {"token=t"});
      ASSERT_THAT(init_results_, SizeIs(1));
      EXPECT_EQ(init_results_[0].second.credentials.client_id(), c.client_id);
      continue;
    }
    // A failed checkin sends nothing more.
    EXPECT_EQ(http_.size(), requests + 1);
    ASSERT_THAT(init_results_, SizeIs(1));
    EXPECT_EQ(init_results_[0].first, c.status);
    // On checkin failure the result carries default auth data, so the owner keeps no partial
    // credentials and the next attempt checks in afresh.
    EXPECT_EQ(init_results_[0].second, TolmAuthData());
    if (!c.error_line.empty()) {
      EXPECT_EQ(log_->CountEndingWith(kError, c.error_line), 1);
    }
    // Every failure, transport errors included, logs the status name exactly once.
    EXPECT_EQ(log_->CountEndingWith(kError, "WendleConnection checkin failure: " +
                                                std::string(vessa::ds::Status_Name(c.status))),
              1);
  }
  // None of these replies is reported to the network listener as an HTTP error.
  EXPECT_THAT(network_.http_errors, IsEmpty());
}

TEST_F(ConnectionTransportTest, RegistrationReplies) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    Status status;
    std::string token;
    std::string error_line;
  };
  const std::string bad = "Failed to get register TOLM token from response: ";
  // The token is everything after a leading "token=", kept verbatim even with '=', '&' or a NUL
  // byte; empty, line-broken or invalid UTF-8 tokens fail, as do other prefixes, leading blanks
  // and codes other than 200 and 201.
  const Case cases[] = {
      {vessa::ds::SUCCESS, 200, "token=abc", vessa::ds::SUCCESS, "abc", ""},
      {vessa::ds::SUCCESS, 201, "token=a=b&c", vessa::ds::SUCCESS, "a=b&c", ""},
      {vessa::ds::SUCCESS, 200, std::string("token=a\0b", 9), vessa::ds::SUCCESS,
       std::string("a\0b", 3), ""},
      {vessa::ds::SUCCESS, 200, "token=", vessa::ds::INVALID_ARGUMENT, "", bad + "token="},
      {vessa::ds::SUCCESS, 200, "token=abc\n", vessa::ds::INVALID_ARGUMENT, "", ""},
      {vessa::ds::SUCCESS, 200, "token=a\rb", vessa::ds::INVALID_ARGUMENT, "", ""},
      // The host reads the token as text: bytes that are not UTF-8 are no token.
      {vessa::ds::SUCCESS, 200, "token=caf\xc3\xa9\xf0\x9f\x98\x80", vessa::ds::SUCCESS,
       "caf\xc3\xa9\xf0\x9f\x98\x80", ""},
      {vessa::ds::SUCCESS, 200,
       "token=a\xff"
       "b",
       vessa::ds::INVALID_ARGUMENT, "", ""},
      {vessa::ds::SUCCESS, 200, "token=a\xc3", vessa::ds::INVALID_ARGUMENT, "", ""},
      {vessa::ds::SUCCESS, 200, "token=\xc0\x80", vessa::ds::INVALID_ARGUMENT, "", ""},
      {vessa::ds::SUCCESS, 200, "token=\xed\xa0\x80", vessa::ds::INVALID_ARGUMENT, "", ""},
      {vessa::ds::SUCCESS, 200, "token=\xf4\x90\x80\x80", vessa::ds::INVALID_ARGUMENT, "", ""},
      {vessa::ds::SUCCESS, 200, "Error=X", vessa::ds::INVALID_ARGUMENT, "", bad + "Error=X"},
      {vessa::ds::SUCCESS, 200, " token=abc", vessa::ds::INVALID_ARGUMENT, "", bad + " token=***"},
      {vessa::ds::SUCCESS, 200, "", vessa::ds::INVALID_ARGUMENT, "", bad},
      {vessa::ds::SUCCESS, 503, "token=abc", vessa::ds::INVALID_ARGUMENT, "",
       "Failed to get register TOLM token with error code 503: token=***"},
      {vessa::ds::TIMEOUT_EXCEEDED, 0, "", vessa::ds::TIMEOUT_EXCEEDED, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log_->Clear();
    init_results_.clear();
    // Complete credentials with an empty token at time 0 send the registration at once, so
    // http_.last() is the registration request.
    Initialize(Auth("c1", "s1", "v1", "", 0));
    FakeHttpClient::Reply(http_.last(), c.code, {c.body}, c.transport);
    ASSERT_THAT(init_results_, SizeIs(1));
    EXPECT_EQ(init_results_[0].first, c.status);
    const TolmAuthData& auth = init_results_[0].second;
    EXPECT_EQ(auth.token.value(), c.token);
    EXPECT_EQ(auth.credentials.client_id(), "c1");  // kept on failure too
    if (c.status != vessa::ds::SUCCESS) {
      // A failed registration leaves no creation time, so the result can never pass the reuse
      // rule.
      EXPECT_EQ(auth.token.creation_time_ms(), 0);
    }
    if (!c.error_line.empty()) {
      EXPECT_EQ(log_->CountEndingWith(kError, c.error_line), 1);
    }
    // A transport failure is reported only through its status; no error line is logged for it.
    if (c.transport != vessa::ds::SUCCESS) {
      EXPECT_EQ(log_->CountContaining(kError, ""), 0);
    }
  }
  EXPECT_THAT(network_.http_errors, IsEmpty());
}

TEST_F(ConnectionTransportTest, RegistrationValuesGoIntoTheBodyAsTheyAre) {
  // Values are inserted raw: the '&' and '=' in the credentials reach the body unescaped.
  Initialize(Auth("a&b", "s1", "v=1", "", 0));
  EXPECT_EQ(FakeHttpClient::ReadBody(http_.last()),
            "&device=a&b&info=v=1&app=com.example.app&sender=123456789012&X-scope=*");
}

// Credentials come from the service's replies; one with a line break would
// forge headers, so the request is refused instead of sent.
TEST_F(ConnectionTransportTest, HeaderValuesWithLineBreaksAreRefused) {
  struct Case {
    std::string operation;
    TolmAuthData auth;
    std::string api_key;
    std::string header;
  };
  const int64_t now = SystemTimeMs();
  // Each case puts a CR or LF into one header value, through stored credentials or the API key,
  // for each operation that sends a request.
  const Case cases[] = {
      {"initialize", Auth("c1", "s1\r\nX-Evil: 1", "v1", "", 0), "api-key", "Authorization"},
      {"initialize", Auth("c1\n", "s1", "v1", "", 0), "api-key", "Authorization"},
      {"purge", Auth("c1", "s\r1", "v1", "t", 0), "api-key", "Authorization"},
      {"connect", Auth("c1", "s1", "v1\nX: y", "t", now), "api-key", "Authorization"},
      {"connect", Auth("c1", "s1", "v1", "t", now), "key\r\n", "X-Orva-Api-Key"},
      {"ack", Auth("c1", "s1", "v1\r", "t", now), "api-key", "Authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.header);
    // A new transport per case carries that case's API key; nothing in this test may ever reach
    // http_.
    Recreate(kTtlSecs, 60, c.api_key);
    log_->Clear();
    init_results_.clear();
    errors_.clear();
    std::vector<Status> results;
    if (c.operation == "initialize") {
      Initialize(c.auth);
      ASSERT_THAT(init_results_, SizeIs(1));
      results.push_back(init_results_[0].first);
    } else if (c.operation == "purge") {
      transport_->PurgeAuthData(c.auth, [&](Status s) { results.push_back(s); });
    } else if (c.operation == "connect") {
      Connect(c.auth);
      // A refused connection reports through the error callback and never through the connected
      // one.
      results = errors_;
      EXPECT_THAT(connected_, IsEmpty());
    } else {
      transport_->Ack(c.auth, "m1", [&](Status s) { results.push_back(s); });
    }
    // Every refusal is one INVALID_ARGUMENT, reported synchronously since no request exists to
    // answer.
    EXPECT_THAT(results, ElementsAre(vessa::ds::INVALID_ARGUMENT));
    EXPECT_EQ(http_.size(), 0u);
    EXPECT_EQ(log_->CountEndingWith(kError,
                                    "Header " + c.header + " holds a line break, request not sent"),
              1);
  }
}

TEST_F(ConnectionTransportTest, Purge) {
  std::vector<Status> results;
  // Without complete credentials there is nothing to remove.
  transport_->PurgeAuthData(Auth("c1", "", "v1", "t", 0), [&](Status s) { results.push_back(s); });
  EXPECT_THAT(results, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_EQ(http_.size(), 0u);

  struct Case {
    int code;
    std::string body;
    Status status;
  };
  // Only a 200 whose body starts with "token=" counts as a successful deletion; an Error= body or
  // a 500 fails.
  for (const Case& c : {Case{200, "token=gone", vessa::ds::SUCCESS},
                        Case{200, "Error=NOT_REGISTERED", vessa::ds::INVALID_ARGUMENT},
                        Case{500, "", vessa::ds::INVALID_ARGUMENT}}) {
    results.clear();
    transport_->PurgeAuthData(Auth("c1", "s1", "v1", "", 0),
                              [&](Status s) { results.push_back(s); });
    FakeHttpClient::Exchange& e = http_.last();
    EXPECT_EQ(e.request.url, "https://register.example/register");
    EXPECT_THAT(e.request.headers,
                ElementsAre(Pair("Authorization", "MidLogin c1:s1"),
                            Pair("Content-Type", "application/x-www-form-urlencoded")));
    EXPECT_EQ(FakeHttpClient::ReadBody(e),
              "&device=c1&info=v1&app=com.example.app&sender=123456789012&X-scope=*&delete=1");
    FakeHttpClient::Reply(e, c.code, {c.body});
    EXPECT_THAT(results, ElementsAre(c.status));
  }
}

// Each message is handed on as soon as the last byte of its top-level field
// arrives, before the next field's first byte is taken.
TEST_F(ConnectionTransportTest, RecordsSplitAcrossChunks) {
  // The fourth record is several hundred bytes, so its length prefix spans two bytes and small
  // chunks cut through tag, length and payload alike.
  const std::vector<std::string> fields = {
      Record({MessageEntry("m1", "/topics/a", {{"a", "1"}})}),
      Record({NoOpEntry()}),
      Record({MessageEntry("m2", "/topics/b")}),
      Record({MessageEntry(std::string(300, 'x'), "/topics/c", {{"k", std::string(200, 'v')}})}),
      Record({MessageEntry("m4", "/topics/d", {{"b", "2"}, {"a", "1"}})}),
  };
  std::string stream;
  std::vector<size_t> message_ends;
  for (const std::string& f : fields) {
    stream += f;
    // No-op records deliver nothing, so only message records mark a point where the delivered
    // count must rise.
    if (f != Record({NoOpEntry()})) message_ends.push_back(stream.size());
  }
  // Sizes 1 and 2 split every tag and length; 8192 is larger than this stream, so it arrives in
  // one delivery.
  for (size_t chunk_size : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{8192}}) {
    SCOPED_TRACE(chunk_size);
    messages_.clear();
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(200);
    // After each chunk, the expected count is the number of message records whose last byte has
    // arrived; with chunks of 7, a record ending at byte 10 is delivered on the second chunk, not
    // the third.
    for (size_t offset = 0; offset < stream.size(); offset += chunk_size) {
      Deliver(d, stream.substr(offset, chunk_size));
      size_t end = std::min(stream.size(), offset + chunk_size);
      size_t complete = 0;
      while (complete < message_ends.size() && message_ends[complete] <= end) ++complete;
      ASSERT_EQ(messages_.size(), complete) << "after " << end << " bytes";
    }
    // Data is rendered as compact JSON with keys sorted ("b","a" comes out a first), and an empty
    // map as "null".
    EXPECT_THAT(messages_, ElementsAre(Delivered{"m1", "/topics/a", R"({"a":"1"})"},
                                       Delivered{"m2", "/topics/b", "null"},
                                       Delivered{std::string(300, 'x'), "/topics/c",
                                                 R"({"k":")" + std::string(200, 'v') + "\"}"},
                                       Delivered{"m4", "/topics/d", R"({"a":"1","b":"2"})"}));
    // Well-formed records of any split never cancel the request.
    EXPECT_FALSE(flag_->load());
  }
}

TEST_F(ConnectionTransportTest, TwoEntriesOfOneRecordInOrder) {
  HttpDelegate* d = Accepted();
  // Both entries of one record are handed on in order, from a single delivery.
  Deliver(d, Record({MessageEntry("m1", "t1"), MessageEntry("m2", "t2")}));
  EXPECT_THAT(messages_, ElementsAre(Delivered{"m1", "t1", "null"}, Delivered{"m2", "t2", "null"}));
}

TEST_F(ConnectionTransportTest, Entries) {
  struct Case {
    std::string entry;
    bool delivered;
    Delivered message;
    std::string log_line;  // part of a line of `level`
    LogLevel level;
  };
  // A message field that is present but empty is delivered like an explicit empty message, with
  // empty id, topic and "null" data.
  wendle::ConnectDownstreamResponse empty_message;
  empty_message.mutable_message();
  // Each case is followed by a good record, so an ignored or unreadable entry must not stop the
  // stream; empty and no-op entries log at fine level, unreadable ones at error level.
  const Case cases[] = {
      {MessageEntry("m1", "t", {{"a", "1"}}), true, {"m1", "t", R"({"a":"1"})"}, "", kFine},
      {MessageEntry("", "", {}), true, {"", "", "null"}, "", kFine},
      {empty_message.SerializeAsString(), true, {"", "", "null"}, "", kFine},
      {NoOpEntry(), false, {}, "Got empty message, ignoring: no_op {\n}\n", kFine},
      {"", false, {}, "Got empty message, ignoring: ", kFine},
      // A topic that is not UTF-8 makes the entry unreadable.
      {MessageEntry("m1", "\xff\xfe"), false, {}, "Wrong message format, ignoring: ", kError},
      {FromHex("0A 05 0A 03 6D"),
       false,
       {},
       "Wrong message format, ignoring: \n\x05\n\x03m",
       kError},
  };
  for (const Case& c : cases) {
    // Entries are binary, so the trace shows them in hex.
    SCOPED_TRACE(testing::ToHex(c.entry));
    messages_.clear();
    log_->Clear();
    HttpDelegate* d = Accepted();
    // Entry and follow-up are sent in one delivery.
    Deliver(d, Record({c.entry}) + Record({MessageEntry("after", "t")}));
    std::vector<Delivered> expected;
    if (c.delivered) expected.push_back(c.message);
    expected.push_back(Delivered{"after", "t", "null"});
    EXPECT_EQ(messages_, expected);
    if (!c.log_line.empty()) {
      EXPECT_EQ(log_->CountContaining(c.level, c.log_line), 1);
    }
  }
}

TEST_F(ConnectionTransportTest, RecordsWithoutMessagesCallNothing) {
  // Status and noop fields of the stream body carry no messages; they are only logged.
  orvane::rpc::StreamBody status_only;
  status_only.mutable_status()->set_code(5);
  status_only.mutable_status()->set_message("gone");
  orvane::rpc::StreamBody noop_only;
  noop_only.add_noop("x");
  HttpDelegate* d = Accepted();
  Deliver(d, status_only.SerializeAsString() + noop_only.SerializeAsString());
  EXPECT_THAT(messages_, IsEmpty());
  // The 200 code alone reported SUCCESS; the status record with code 5 adds no further report.
  EXPECT_THAT(connected_, ElementsAre(vessa::ds::SUCCESS)) << "the acceptance only";
  EXPECT_EQ(log_->CountContaining(kFine, ":OnResponseDataChunkReceived Got stream body: status {"),
            1);
  EXPECT_EQ(log_->CountContaining(kFine, "Got stream body: noop: \"x\""), 1);
}

// Odd streams, cut every which way: the transport hands on exactly what
// trying a parse after every byte yields, and cancels at the same delivery.
TEST_F(ConnectionTransportTest, DownstreamMatchesTryingEveryByte) {
  // The model's many failed parses of text fields would each be logged.
  google::protobuf::LogSilencer silence_protobuf;
  // Each stream here ends with good records, so the comparison also shows whether the transport
  // resumes after odd input or stops for good.
  const std::string m1 = Record({MessageEntry("m1", "t")});
  const std::string m2 = Record({MessageEntry("m2", "t", {{"k", "v"}})});
  // The payload starts four bytes short of `total`, then grows by whatever the first serialization
  // still lacks; the assertion below checks that it lands exactly on the size asked for.
  auto field_of_size = [](size_t total) {
    // A `noop` field of exactly `total` bytes, tag and length included.
    std::string payload(total - 4, 'n');
    orvane::rpc::StreamBody body;
    body.add_noop(payload);
    std::string s = body.SerializeAsString();
    payload.resize(payload.size() + total - s.size());
    body.set_noop(0, payload);
    return body.SerializeAsString();
  };
  ASSERT_EQ(field_of_size(10001).size(), 10001u);
  // Sizes around 10001 bytes and the group depths of 100 and 101 probe the limits the model
  // enforces, on both sides of each.
  const std::vector<std::string> streams = {
      m1 + m2 + m1,
      FromHex("18 96 01") + m1,                    // unknown varint field
      FromHex("19 01 02 03 04 05 06 07 08") + m1,  // unknown fixed64 field
      FromHex("1D 01 02 03 04") + m1,              // unknown fixed32 field
      FromHex("08 05") + m1,                       // messages with the wrong wire type
      FromHex("80 01 05") + m1,                    // a two-byte tag
      FromHex("8A 00 00") + m1,                    // an overlong tag
      FromHex("0A 80 00") + m1,                    // an overlong length
      FromHex("23 08 01 24") + m1,                 // a group
      FromHex("23 23 08 01 24 24") + m1 + m2,      // nested groups
      FromHex("23 08 01 2C") + m1,                 // a group closed by the wrong end
      FromHex("0C") + m1,                          // an end of group at the top
      FromHex("23 A0 01 05 22 02 41 42 1D 01 02 03 04 24") + m1,  // fields inside a group
      FromHex("23 2C 24") + m1,                            // an inner end that matches nothing
      FromHex("23 02 01 41 24") + m1,                      // field number 0 in a group
      FromHex("23 1E 24") + m1,                            // wire type 6 in a group
      FromHex("1F") + m1,                                  // wire type 7
      FromHex("80 80 80 80 01 05") + m1,                   // a five-byte tag
      FromHex("88 80 80 80 10 05") + m1,                   // one that wraps to field 1
      FromHex("80 80 80 80 10 05") + m1,                   // one that wraps to 0
      FromHex("23 F8 FF FF FF 7F 05 24") + m1,             // a five-byte tag in a group
      FromHex("80 80 80 80 81 01 05") + m1,                // a six-byte tag
      FromHex("0A 80 80 80 80 00") + m1,                   // an overlong five-byte length
      FromHex("0A 80 80 80 80 01") + m1,                   // a length of 2^28
      FromHex("0A F0 FF FF FF 07") + m1,                   // a length near 2^31
      FromHex("0A 91 4E") + std::string(10001, 'x') + m1,  // a length of 10001
      std::string(40, '\x23') + std::string(40, '\x24') + m1 + m2,    // deep groups
      std::string(100, '\x23') + std::string(100, '\x24') + m1 + m2,  // as deep as allowed
      std::string(101, '\x23') + std::string(101, '\x24') + m1 + m2,  // deeper
      "\x23" +
          [] {  // a group never closed
            std::string fields;
            for (int i = 0; i < 200; ++i) fields += FromHex("08 01");
            return fields;
          }() +
          m1,
      FromHex("00") + m1 + m2,                              // field number 0
      FromHex("02 01 41") + m1,                             // field number 0 again
      FromHex("1E") + m1,                                   // wire type 6
      FromHex("18 FF FF FF FF FF FF FF FF FF 01") + m1,     // a ten-byte varint
      FromHex("18 FF FF FF FF FF FF FF FF FF FF 01") + m1,  // an eleven-byte one
      FromHex("0A FF FF FF FF 0F") + m1,                    // a five-byte length
      FromHex("12 03 12 01 FF") + m1 + m2,                  // status text that is not UTF-8
      FromHex("12 02 08 01") + m1,                          // a valid status
      FromHex("0A 00") + m1,                                // an empty entry
      field_of_size(10001) + m1,
      field_of_size(10002) + m1,
      field_of_size(9999) + field_of_size(9999) + m1,
      std::string(10050, '\0'),
  };
  // Odd sizes such as 3 and 999 cut records at places that differ from the round sizes; 30000
  // delivers most streams whole.
  const size_t chunk_sizes[] = {1, 2, 3, 10, 64, 999, 8192, 30000};
  for (size_t s = 0; s < streams.size(); ++s) {
    for (size_t chunk_size : chunk_sizes) {
      SCOPED_TRACE(::testing::Message() << "stream " << s << ", chunks of " << chunk_size);
      messages_.clear();
      HttpDelegate* d = Accepted();
      // The model is fed the same pieces; whatever entries it yields after each piece is exactly
      // what the transport must have handed on by then.
      StreamBodyModel model;
      std::vector<Delivered> expected;
      bool expected_cancel = false;
      for (size_t offset = 0; offset < streams[s].size(); offset += chunk_size) {
        std::string piece = streams[s].substr(offset, chunk_size);
        StreamBodyModel::Result r = model.Deliver({piece});
        for (const std::string& entry : r.entries) {
          wendle::ConnectDownstreamResponse response;
          // Entries the model yields but that do not parse as a message, or hold none, are
          // expected to be dropped, matching the Entries test.
          if (response.ParseFromString(entry) && response.has_message()) {
            Json::Value data;
            for (const auto& kv : response.message().data()) data[kv.first] = kv.second;
            expected.push_back(Delivered{response.message().message_id(),
                                         response.message().topic(), Compact(data)});
          }
        }
        // Once the model has cancelled, the expectation stays cancelled for every later piece.
        expected_cancel = expected_cancel || r.cancelled;
        Deliver(d, piece);
        ASSERT_EQ(messages_, expected) << "after " << offset + piece.size() << " bytes";
        // The transport must cancel on the same delivery as the model, neither earlier nor later.
        ASSERT_EQ(flag_->load(), expected_cancel) << "after " << offset + piece.size() << " bytes";
      }
    }
  }
}

TEST_F(ConnectionTransportTest, SizeLimit) {
  const std::string m1 = Record({MessageEntry("m1", "t")});
  HttpDelegate* d = Accepted();
  // A tag with field number 0 can never begin a record: everything after it
  // stays pending until the limit.
  Deliver(d, FromHex("00") + m1 + std::string(10000 - 1 - m1.size(), 'x'));
  EXPECT_FALSE(flag_->load());
  EXPECT_EQ(log_->CountContaining(kError, "Message size too big"), 0);
  Deliver(d, "y" + m1);  // the 10001st byte cancels; the rest is dropped
  EXPECT_TRUE(flag_->load());
  EXPECT_EQ(log_->CountEndingWith(kError, "Message size too big, cancel connection request"), 1);
  // The record inside the pending bytes is never parsed, and the one after the cancelling byte is
  // dropped too.
  EXPECT_THAT(messages_, IsEmpty());
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
