/*
 * Tests how HTTP codes map to statuses, the JSON helpers and the request delegates of the
 * invalidations client, mostly as tables of cases run in a loop with recorders cleared before each
 * case. PushStatusTest checks what each Brasco code turns into and what it leaves in the fake
 * network delegate, the metrics delegate and the log. PostHttpDelegateTest drives a posting
 * delegate through a subclass that records what it hands on, checking how the body is sent and
 * that only the first completion counts. The downstream tests build each transport, connect it
 * through the transport fixture and replay late host calls on its delegate.
 */
#include "invalidations/posting_delegate.h"

#include <memory>
#include <string>
#include <vector>

#include "connection/v1alpha1/connection_api.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/alive_flag.h"
#include "invalidations/json_util.h"
#include "invalidations/push_status.h"
#include "invalidations/wendle_connection.h"
#include "invalidations/wendle_stream.h"
#include "rpc/stream_body.pb.h"
#include "testing/fake_http_client.h"
#include "testing/fake_network_delegate.h"
#include "testing/log_recorder.h"
#include "testing/recording_metrics_delegate.h"
#include "testing/transport_test_fixture.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::FakeNetworkDelegate;
using ::kobal::testing::LogRecorder;
using ::kobal::testing::RecordingMetricsDelegate;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class PushStatusTest : public ::testing::Test {
 protected:
  // Installed as a member initializer, so it captures the log lines of every call the test makes.
  std::shared_ptr<LogRecorder> log_ = LogRecorder::Install();
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
};

// The table fixes the mapping. 200 alone succeeds silently. Other codes below 400 and 5xx become
// TEMPORARILY_UNAVAILABLE with an error line. 400 is INVALID_ARGUMENT, and the rest of 4xx is
// AUTH_ERROR, except 429, which is retried without an error line. A code of 0 or below also fails
// the http_code > 0 assertion.
TEST_F(PushStatusTest, MapsHttpCodes) {
  struct Case {
    int code;
    Status status;
    bool reported;    // RecordBrascoHttpError
    bool error_line;  // "Brasco ... got unexpected response code"
    bool assertion;   // "http_code > 0"
  };
  const Case cases[] = {
      {200, vessa::ds::SUCCESS, false, false, false},
      {201, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, false},
      {204, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, false},
      {302, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, false},
      {199, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, false},
      {400, vessa::ds::INVALID_ARGUMENT, true, false, false},
      {401, vessa::ds::AUTH_ERROR, true, false, false},
      {403, vessa::ds::AUTH_ERROR, true, false, false},
      {404, vessa::ds::AUTH_ERROR, true, false, false},
      {499, vessa::ds::AUTH_ERROR, true, false, false},
      {429, vessa::ds::TEMPORARILY_UNAVAILABLE, true, false, false},
      {500, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, false},
      {503, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, false},
      {0, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, true},
      {-1, vessa::ds::TEMPORARILY_UNAVAILABLE, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    network_.http_errors.clear();
    log_->Clear();
    // The metrics recorder is not cleared between cases, so only the growth during this case is
    // compared.
    size_t assertions_before = metrics_.assertion_ids().size();
    EXPECT_EQ(GetAndRecordStatusFromBrascoHttpCode(
                  "Connect", WENDLE_CONNECTION, c.code,
                  internal::BorrowedDelegates(std::make_shared<bool>(true), &network_, &metrics_)),
              c.status);
    if (c.reported) {
      EXPECT_THAT(network_.http_errors,
                  ElementsAre(FakeNetworkDelegate::HttpError{WENDLE_CONNECTION, c.code}));
    } else {
      EXPECT_THAT(network_.http_errors, IsEmpty());
    }
    EXPECT_EQ(log_->CountEndingWith(
                  kError, "Brasco Connect got unexpected response code " + std::to_string(c.code)),
              c.error_line ? 1 : 0);
    EXPECT_EQ(metrics_.assertion_ids().size() - assertions_before, c.assertion ? 1u : 0u);
    EXPECT_EQ(log_->CountEndingWith(kError, "Assertion failed: http_code > 0"),
              c.assertion ? 1 : 0);
    // Lines of the Tolm client's helpers carry its file.
    EXPECT_EQ(log_->CountContaining(kError, "] tolm.cc:"), log_->CountContaining(kError, ""));
  }
}

TEST_F(PushStatusTest, StatusNames) {
  EXPECT_EQ(StatusName(vessa::ds::TIMEOUT_EXCEEDED), "TIMEOUT_EXCEEDED");
  EXPECT_EQ(StatusName(vessa::ds::AUTH_ERROR), "AUTH_ERROR");
  // A value outside the enum yields an empty name rather than failing.
  EXPECT_EQ(StatusName(static_cast<Status>(100000)), "");
}

TEST(JsonUtilTest, ParseJson) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The reader accepts comments before the value and a bare scalar at top level, while the empty
  // and truncated texts fail.
  const Case cases[] = {
      {"", false},
      {"1", true},
      {"/* note */ {\"a\": 1}", true},
      {"// note\n[1, 2]", true},
      {"{\"a\":", false},
      {"not json", false},
      // Deeper than the reader allows: it throws, which must not escape.
      {std::string(5000, '[') + std::string(5000, ']'), false},
  };
  for (const Case& c : cases) {
    Json::Value value;
    EXPECT_EQ(ParseJson(c.text, &value), c.ok) << c.text.substr(0, 40);
  }
}

TEST(JsonUtilTest, MembersAndScalarTextOfAnyShape) {
  struct Case {
    std::string json;
    std::string member_text;  // JsonScalarText(JsonMember(root, "m"))
    bool member_is_null;
  };
  // JsonMember of a non-object root, or of an absent key, is null. JsonScalarText gives text only
  // for strings, numbers and booleans, and gives empty text for null, arrays and objects.
  const Case cases[] = {
      {"{\"m\": \"x\"}", "x", false},
      {"{\"m\": 12}", "12", false},
      {"{\"m\": -7}", "-7", false},
      {"{\"m\": true}", "true", false},
      {"{\"m\": 1.5}", "1.5", false},
      {"{\"m\": null}", "", true},
      {"{\"m\": [1]}", "", false},
      {"{\"m\": {\"a\": 1}}", "", false},
      {"{}", "", true},
      {"[\"m\"]", "", true},
      {"\"m\"", "", true},
      {"5", "", true},
      {"null", "", true},
  };
  for (const Case& c : cases) {
    Json::Value root;
    ASSERT_TRUE(ParseJson(c.json, &root)) << c.json;
    const Json::Value& member = JsonMember(root, "m");
    EXPECT_EQ(JsonScalarText(member), c.member_text) << c.json;
    EXPECT_EQ(member.isNull(), c.member_is_null) << c.json;
  }
}

TEST(JsonUtilTest, IsStringComparesTypeAndText) {
  Json::Value root;
  ASSERT_TRUE(ParseJson(R"({"s": "control", "n": 1, "e": "", "z": "a\u0000b"})", &root));
  EXPECT_TRUE(JsonIsString(JsonMember(root, "s"), "control"));
  EXPECT_FALSE(JsonIsString(JsonMember(root, "s"), "Control"));
  EXPECT_FALSE(JsonIsString(JsonMember(root, "n"), "1"));
  EXPECT_TRUE(JsonIsString(JsonMember(root, "e"), ""));
  EXPECT_FALSE(JsonIsString(JsonMember(root, "missing"), ""));
  EXPECT_TRUE(JsonIsString(JsonMember(root, "z"), std::string("a\0b", 3)));
}

// Keeps what the posting delegate hands its subclass.
class RecordingPostDelegate : public internal::PostHttpDelegate {
 public:
  // One record per call of the three-argument OnResponseComplete, which is what the base class
  // hands its subclass.
  struct Completion {
    Status status;
    int http_code;
    std::string body;
  };

  RecordingPostDelegate(internal::BorrowedDelegates delegates, std::string body,
                        std::vector<Completion>* completions)
      : PostHttpDelegate(std::move(delegates), std::move(body)), completions_(completions) {}

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code, std::string body) override {
    completions_->push_back(Completion{status, http_code, std::move(body)});
  }

 private:
  // Not owned; it points at a vector that outlives the delegate in each test.
  std::vector<Completion>* completions_;
};

class PostHttpDelegateTest : public ::testing::Test {
 protected:
  // The delegate borrows the fixture's network_ and metrics_, which must outlive it; owner_'s
  // watch stands for the owner being alive.
  std::unique_ptr<RecordingPostDelegate> Make(std::string body) {
    return std::make_unique<RecordingPostDelegate>(
        internal::BorrowedDelegates(owner_.Watch(), &network_, &metrics_), std::move(body),
        &completions_);
  }

  std::shared_ptr<LogRecorder> log_ = LogRecorder::Install();
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  internal::AliveFlag owner_;
  std::vector<RecordingPostDelegate::Completion> completions_;
};

TEST_F(PostHttpDelegateTest, JoinsTheReplyAndPassesStatusAndCode) {
  struct Case {
    std::vector<int> codes;
    std::vector<std::string> chunks;
    Status transport;
    int expected_code;
    std::string expected_body;
  };
  // Empty chunks add nothing, no code at all reaches the subclass as 0, and a transport error is
  // passed through unchanged with whatever code and body were collected.
  const Case cases[] = {
      {{200}, {"ab", "", "cd"}, vessa::ds::SUCCESS, 200, "abcd"},
      {{}, {}, vessa::ds::SUCCESS, 0, ""},
      // The code is read at the end: a later one replaces an earlier one.
      {{503, 200}, {"x"}, vessa::ds::SUCCESS, 200, "x"},
      {{200}, {std::string("a\0b", 3)}, vessa::ds::SUCCESS, 200, std::string("a\0b", 3)},
      {{}, {}, vessa::ds::NETWORK_TRANSPORT_ERROR, 0, ""},
  };
  for (const Case& c : cases) {
    completions_.clear();
    // A fresh delegate per case, since the tests below show one acts on its first completion only.
    auto d = Make("");
    for (int code : c.codes) d->OnResponseCodeReceived(code);
    d->OnResponseHeaderReceived("Content-Type", "text/plain");
    for (const std::string& chunk : c.chunks) {
      d->OnResponseDataChunkReceived(FakeHttpClient::Chunk(chunk));
    }
    d->OnResponseComplete(c.transport);
    ASSERT_THAT(completions_, SizeIs(1));
    EXPECT_EQ(completions_[0].status, c.transport);
    EXPECT_EQ(completions_[0].http_code, c.expected_code);
    EXPECT_EQ(completions_[0].body, c.expected_body);
  }
}

TEST_F(PostHttpDelegateTest, SendsTheBodyInOneBufferOfItsSize) {
  // The body is 25 bytes and the buffer is 25, so it goes in one call with no short-buffer
  // assertion.
  auto d = Make("authorized_entity=1&ttl=2");
  std::string buffer(25, '\0');
  EXPECT_EQ(d->OnRequestDataRequested(&buffer[0], buffer.size()), 25u);
  EXPECT_EQ(buffer, "authorized_entity=1&ttl=2");
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

TEST_F(PostHttpDelegateTest, EmptyBodySendsNothing) {
  auto d = Make("");
  char byte = 'x';
  // With nothing to send, both the sync and the async reads report 0 bytes and no assertion.
  EXPECT_EQ(d->OnRequestDataRequested(&byte, 1), 0u);
  size_t async_count = 99;
  d->OnRequestDataRequestedAsync(&byte, 1, [&](size_t n) { async_count = n; });
  EXPECT_EQ(async_count, 0u);
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

// A host buffer smaller than the body gets what fits; the rest follows on the
// next calls instead of being lost, and the short buffer is reported once.
TEST_F(PostHttpDelegateTest, SmallHostBufferGetsTheRestOnLaterCalls) {
  const std::string body = "{'token': 'abc',message_id: 'm1'}";
  // Every size is below the 33-byte body, so each delegate reports the short buffer once. With
  // size 10 the calls return 10, 10, 10 and 3, then 0. The 100-call cap keeps a stuck delegate
  // from looping forever.
  for (size_t size : {1u, 4u, 10u, 32u}) {
    SCOPED_TRACE(size);
    auto d = Make(body);
    size_t assertions_before = metrics_.assertion_ids().size();
    std::string sent;
    std::string buffer(size, '\0');
    for (int calls = 0; calls < 100; ++calls) {
      size_t n = d->OnRequestDataRequested(&buffer[0], size);
      ASSERT_LE(n, size);
      if (n == 0) break;
      sent.append(buffer, 0, n);
    }
    EXPECT_EQ(sent, body);
    EXPECT_EQ(metrics_.assertion_ids().size() - assertions_before, 1u);
  }
  // One line per buffer size, four in all, since the log is not cleared inside the loop.
  EXPECT_EQ(log_->CountEndingWith(kError, "Assertion failed: size >= request_data_.length()"), 4);
}

TEST_F(PostHttpDelegateTest, AsyncBodyRequestGoesThroughTheSameRead) {
  auto d = Make("abcdef");
  std::string buffer(4, '\0');
  std::vector<size_t> counts;
  // The first read fills the 4-byte buffer with "abcd", and the second gets the remaining "ef": 2
  // bytes.
  d->OnRequestDataRequestedAsync(&buffer[0], 4, [&](size_t n) { counts.push_back(n); });
  EXPECT_EQ(buffer, "abcd");
  d->OnRequestDataRequestedAsync(&buffer[0], 4, [&](size_t n) { counts.push_back(n); });
  EXPECT_EQ(buffer.substr(0, 2), "ef");
  EXPECT_THAT(counts, ElementsAre(4u, 2u));
}

// Flushing calls its callback before returning, and IsOnline follows the network delegate at each
// call rather than a value cached at construction.
TEST_F(PostHttpDelegateTest, FlushAndOnlineAndCancelFlag) {
  auto d = Make("");
  bool flushed = false;
  d->OnResponseCodeReceived(200);
  d->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  network_.online = false;
  EXPECT_FALSE(d->IsOnline());
  network_.online = true;
  EXPECT_TRUE(d->IsOnline());
  EXPECT_FALSE(d->ShouldCancelRequest());
}

// Suffix of the error line logged for each host call that arrives after the first completion.
constexpr char kIgnored[] = "after the request completed: ignored";

// A host that reports a request twice, or goes on after completing it, must
// not have the reply handed on twice.
TEST_F(PostHttpDelegateTest, ActsOnTheFirstCompletionOnly) {
  auto d = Make("");
  d->OnResponseCodeReceived(200);
  d->OnResponseDataChunkReceived(FakeHttpClient::Chunk("ab"));
  d->OnResponseComplete(vessa::ds::SUCCESS);
  d->OnResponseComplete(vessa::ds::SUCCESS);
  d->OnResponseCodeReceived(500);
  d->OnResponseDataChunkReceived(FakeHttpClient::Chunk("cd"));
  d->OnResponseComplete(vessa::ds::NETWORK_TRANSPORT_ERROR);
  ASSERT_THAT(completions_, SizeIs(1));
  EXPECT_EQ(completions_[0].http_code, 200);
  EXPECT_EQ(completions_[0].body, "ab");
  EXPECT_EQ(log_->CountEndingWith(kError, std::string("OnResponseComplete ") + kIgnored), 2);
  EXPECT_EQ(log_->CountEndingWith(kError, std::string("OnResponseCodeReceived ") + kIgnored), 1);
  EXPECT_EQ(log_->CountEndingWith(kError, std::string("OnResponseDataChunkReceived ") + kIgnored),
            1);
}

// The downstream request of either transport: once it has ended, a second
// end, a code or more messages reach none of the connection's callbacks.
struct Downstream {
  // Used only in SCOPED_TRACE output.
  const char* name;
  // The transport type that an HTTP error from this downstream is reported under.
  TolmImplementationType type;
  std::unique_ptr<internal::TolmImplementation> (*create)(NetworkDelegate*, MetricsDelegate*,
                                                          HttpClient*);
  // Encodes one message with the given id in this transport's wire format, for Deliver.
  std::string (*message)(const std::string& id);
};

std::string StreamMessage(const std::string& id) {
  // The JSON is prefixed by its length and a newline. For id "m1" the JSON is 48 characters (46
  // plus the id's length), giving "48\n" followed by it.
  std::string json = "[[7,[{\"message_id\":\"" + id + "\",\"from\":\"t\",\"data\":{}}]]]";
  return std::to_string(json.size()) + "\n" + json;
}

// The response is serialized and wrapped as one entry of a StreamBody, whose serialized bytes form
// the downstream payload.
std::string ConnectionMessage(const std::string& id) {
  orvane::brasco::wendle::connection::v1alpha1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(id);
  response.mutable_message()->set_topic("t");
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

const Downstream kDownstreams[] = {
    {"stream", WENDLE_STREAM,
     [](NetworkDelegate* n, MetricsDelegate* m, HttpClient* h) {
       return internal::CreateWendleStream("123456789012", "https://stream.example", 604800, 60, n,
                                           m, h);
     },
     &StreamMessage},
    {"connection", WENDLE_CONNECTION,
     [](NetworkDelegate* n, MetricsDelegate* m, HttpClient* h) {
       return internal::CreateWendleConnection("key", "com.example.app", "123456789012",
                                               "https://conn.example", "https://checkin.example",
                                               "https://register.example", 604800, 60, n, m, h,
                                               std::make_shared<OperationClock>());
     },
     &ConnectionMessage},
};

// The fixture records connection results in connected_, drains in drains_ and failures in errors_.
// Reconnect resets all of them, together with the network and log recorders, so each downstream
// starts clean.
class DownstreamCompletionTest : public ::kobal::testing::TransportTest {
 protected:
  // A fresh transport of `downstream` and its connection's delegate.
  HttpDelegate* Reconnect(const Downstream& downstream) {
    transport_ = downstream.create(&network_, &metrics_, &http_);
    connected_.clear();
    messages_.clear();
    drains_ = 0;
    errors_.clear();
    network_.http_errors.clear();
    log_->Clear();
    // Non-empty auth data, passed to Connect for the fresh transport.
    TolmAuthData auth;
    auth.credentials.set_client_id("c1");
    auth.credentials.set_security_token("s1");
    auth.token.set_value("tok");
    auth.token.set_creation_time_ms(1);
    return Connect(auth);
  }
};

// A second status code: the posting delegate reads the code only at the end
// and takes the later one; a downstream request handed the first on at once
// and logs the second as out of order. Neither reports the other code.
using SecondCodeTest = DownstreamCompletionTest;

// For row 503 then 200, the posting delegate hands on 200, while each downstream reports
// TEMPORARILY_UNAVAILABLE, records the HTTP error for 503 only, and its completion leads to a
// failure with no drain. For row 200 then 401, the downstream succeeds, reports no error and
// drains once.
TEST_F(SecondCodeTest, ReplacesTheFirstOnlyWhereTheCodeIsReadAtTheEnd) {
  struct Codes {
    int first;
    int later;
    Status first_status;  // the first code, mapped
  };
  const Codes rows[] = {
      {503, 200, vessa::ds::TEMPORARILY_UNAVAILABLE},
      {200, 401, vessa::ds::SUCCESS},
      {401, 500, vessa::ds::AUTH_ERROR},
  };
  const std::string ignored = "OnResponseCodeReceived after the status code: ignored";
  for (const Codes& row : rows) {
    SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.later));
    {
      SCOPED_TRACE("posting");
      log_->Clear();
      std::vector<RecordingPostDelegate::Completion> completions;
      internal::AliveFlag owner;
      RecordingPostDelegate d(internal::BorrowedDelegates(owner.Watch(), &network_, &metrics_), "",
                              &completions);
      d.OnResponseCodeReceived(row.first);
      d.OnResponseCodeReceived(row.later);
      d.OnResponseDataChunkReceived(FakeHttpClient::Chunk("{}"));
      d.OnResponseComplete(vessa::ds::SUCCESS);
      ASSERT_THAT(completions, SizeIs(1));
      EXPECT_EQ(completions[0].http_code, row.later);
      EXPECT_EQ(completions[0].body, "{}");
      // Replacing the code is normal for the posting delegate, so nothing is logged.
      EXPECT_EQ(log_->CountContaining(kError, ""), 0);
    }
    for (const Downstream& downstream : kDownstreams) {
      SCOPED_TRACE(downstream.name);
      HttpDelegate* d = Reconnect(downstream);
      ASSERT_NE(d, nullptr);
      d->OnResponseCodeReceived(row.first);
      d->OnResponseCodeReceived(row.later);
      EXPECT_THAT(connected_, ElementsAre(row.first_status));
      EXPECT_EQ(log_->CountEndingWith(kError, ignored), 1);
      std::vector<FakeNetworkDelegate::HttpError> reported;
      // A first code of 200 is never reported as an HTTP error, and the later code is never
      // reported at all.
      if (row.first != 200) reported.push_back({downstream.type, row.first});
      EXPECT_EQ(network_.http_errors, reported);
      d->OnResponseComplete(vessa::ds::SUCCESS);
      if (row.first_status == vessa::ds::SUCCESS) {
        EXPECT_EQ(drains_, 1);
        EXPECT_THAT(errors_, IsEmpty());
      } else {
        EXPECT_EQ(drains_, 0);
        EXPECT_THAT(errors_, ElementsAre(row.first_status));
      }
    }
  }
}

TEST_F(DownstreamCompletionTest, ActsOnTheFirstCompletionOnly) {
  for (const Downstream& downstream : kDownstreams) {
    SCOPED_TRACE(downstream.name);
    HttpDelegate* d = Reconnect(downstream);
    ASSERT_NE(d, nullptr);
    d->OnResponseCodeReceived(200);
    // The first exchange must succeed fully, with one delivered message and one drain, so that the
    // asserts after the late calls compare against a known baseline.
    Deliver(d, downstream.message("m1"));
    d->OnResponseComplete(vessa::ds::SUCCESS);
    ASSERT_THAT(DeliveredIds(), ElementsAre("m1"));
    ASSERT_EQ(drains_, 1);

    d->OnResponseComplete(vessa::ds::SUCCESS);
    d->OnResponseComplete(vessa::ds::NETWORK_TRANSPORT_ERROR);
    d->OnResponseCodeReceived(401);
    // A message after the end is not delivered, and the 401 before it neither reaches connected_
    // nor is reported as an HTTP error.
    Deliver(d, downstream.message("m2"));
    EXPECT_THAT(DeliveredIds(), ElementsAre("m1"));
    EXPECT_THAT(connected_, ElementsAre(vessa::ds::SUCCESS));
    EXPECT_EQ(drains_, 1);
    EXPECT_THAT(errors_, IsEmpty());
    EXPECT_THAT(network_.http_errors, IsEmpty());
    EXPECT_EQ(log_->CountEndingWith(kError, std::string("OnResponseComplete ") + kIgnored), 2);
    EXPECT_EQ(log_->CountEndingWith(kError, std::string("OnResponseCodeReceived ") + kIgnored), 1);
    EXPECT_EQ(log_->CountEndingWith(kError, std::string("OnResponseDataChunkReceived ") + kIgnored),
              1);
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
