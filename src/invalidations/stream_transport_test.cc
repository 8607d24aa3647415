// The Wendle stream transport through its public interface: requests go to a
// fake HTTP client, and the tests answer them step by step through the
// delegates the transport handed over. What both transports do alike is in
// transport_test.cc.
#include <json/value.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/json_util.h"
#include "invalidations/wendle_stream.h"
#include "testing/fake_http_client.h"
#include "testing/transport_test_fixture.h"
#include "testing/wendle_reference.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::StreamFramingModel;
using ::kobal::testing::TransportTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

// Sent verbatim as authorized_entity in every subscribe body that SubscribeRequest expects.
constexpr char kEntity[] = "123456789012";
// Every expected URL is this base followed by /wendle/connect/subscribe or /wendle/connect/bind.
constexpr char kBase[] = "https://stream.example/base";

// The auth data carries only a token and a nonzero creation time, with empty credentials, which is
// the shape ReusesATokenWithoutCredentials finds reusable.
TolmAuthData TokenAuth(const std::string& token) {
  TolmAuthData auth;
  auth.token.set_value(token);
  auth.token.set_creation_time_ms(1234);
  return auth;
}

// Frames a JSON text as the stream carries it: its byte length in decimal, a newline, then the
// text. For example, "{}" becomes "2\n{}".
std::string Frame(const std::string& json) { return std::to_string(json.size()) + "\n" + json; }

// Wraps members in the layout the transport reads: an outer array holding one pair whose second
// element is an array holding one object. The tests use 1 and 7 alike as the pair's first element.
std::string MessageJson(const std::string& members) { return "[[7,[{" + members + "}]]]"; }

// The defaults give topic "t" and data {"k":"v"}, which is what FramesSplitAcrossChunks expects
// for the frames built without them.
std::string DataFrame(const std::string& id, const std::string& from = "t",
                      const std::string& data = "{\"k\":\"v\"}") {
  return Frame(
      MessageJson("\"message_id\":\"" + id + "\",\"from\":\"" + from + "\",\"data\":" + data));
}

class StreamTransportTest : public TransportTest {
 protected:
  // The 60 here is the max_idle_seconds that BindRequestEscapesTheToken expects, and 604800 is the
  // ttl of the first subscribe body.
  StreamTransportTest() { Recreate(604800, 60); }

  // The ttl and the idle limit are fixed when the transport is created, so a case that varies them
  // must replace transport_; the old transport is destroyed along with any state it held.
  void Recreate(int64_t ttl, int64_t max_idle) {
    transport_ =
        internal::CreateWendleStream(kEntity, kBase, ttl, max_idle, &network_, &metrics_, &http_);
  }

  // Opens a bind request and returns its delegate.
  HttpDelegate* Connect(const std::string& token = "tok") {
    return TransportTest::Connect(TokenAuth(token));
  }
  // A bind request the service has accepted: its stream follows the code.
  HttpDelegate* Accepted() {
    // Accepted gives the code 200 before any data, so the frames a test delivers afterwards are
    // read as stream content.
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(200);
    return d;
  }
};

// Auth data is reusable exactly when the token is non-empty and all three credential fields are
// empty. A creation time of 0 is still reusable, so the token's age plays no part.
TEST_F(StreamTransportTest, ReusesATokenWithoutCredentials) {
  struct Case {
    std::string client_id, security_token, version_info, token;
    int64_t created;
    bool reusable;
  };
  const Case cases[] = {
      {"", "", "", "tok", 1234, true},   {"", "", "", "tok", 0, true},  // however old
      {"", "", "", "", 1234, false},     {"c", "", "", "tok", 1234, false},
      {"", "s", "", "tok", 1234, false}, {"", "", "v", "tok", 1234, false},
  };
  for (const Case& c : cases) {
    TolmAuthData auth;
    auth.credentials.set_client_id(c.client_id);
    auth.credentials.set_security_token(c.security_token);
    auth.credentials.set_version_info(c.version_info);
    auth.token.set_value(c.token);
    auth.token.set_creation_time_ms(c.created);
    EXPECT_EQ(transport_->CanReuseAuthData(auth), c.reusable)
        << c.client_id << "/" << c.security_token << "/" << c.version_info << "/" << c.token;
  }
}

TEST_F(StreamTransportTest, SubscribeRequest) {
  struct Case {
    int64_t ttl;
    std::string body;
  };
  // The ttl goes into the body as a signed decimal unchanged, whether it is negative or zero.
  const Case cases[] = {
      {604800, "authorized_entity=123456789012&ttl=604800"},
      {-5, "authorized_entity=123456789012&ttl=-5"},
      {0, "authorized_entity=123456789012&ttl=0"},
  };
  for (const Case& c : cases) {
    // Recreate runs per case because the ttl can only be set when the transport is built.
    Recreate(c.ttl, 60);
    // Starting from empty auth data sends a subscribe request; this test only inspects the
    // request, so the callback does nothing and no reply is sent.
    transport_->Initialize(TolmAuthData(), [](Status, const TolmAuthData&) {});
    FakeHttpClient::Exchange& e = http_.last();
    EXPECT_EQ(e.request.http_method, HttpMethod::POST);
    EXPECT_EQ(e.request.url, "https://stream.example/base/wendle/connect/subscribe");
    EXPECT_THAT(e.request.headers,
                ElementsAre(Pair("Content-Type", "application/x-www-form-urlencoded")));
    EXPECT_TRUE(e.request.has_body_data_sender);
    EXPECT_FALSE(e.request.has_async_data_reader);
    // The declared size must equal the body's byte count, because the body is produced by a data
    // sender rather than attached.
    EXPECT_EQ(e.request.request_body_size, static_cast<int64_t>(c.body.size()));
    // Unlike the bind request, which is long-lived with a 60-second idle limit, the subscribe is
    // short-lived and has no idle limit (-1).
    EXPECT_TRUE(e.request.short_lived);
    EXPECT_EQ(e.request.max_idle_seconds, -1);
    EXPECT_FALSE(e.request.low_priority);
    EXPECT_EQ(FakeHttpClient::ReadBody(e), c.body);
  }
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

TEST_F(StreamTransportTest, SubscribeReplies) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    Status status;
    std::string token;
    std::string error_line;  // empty: no ERROR line
  };
  const std::string missing = "TOLM token missing in Initialize json: ";
  // Codes 200 and 201 succeed, while 202 already fails even with a good token. A numeric token is
  // read as its decimal text. In quoted replies the token's value is masked: the 16-character
  // token keeps four characters at each end, while shorter ones, null and invalid text are masked
  // entirely, one star per character of the source.
  const Case cases[] = {
      {vessa::ds::SUCCESS, 200, R"({"token": "abc", "other": 1})", vessa::ds::SUCCESS, "abc", ""},
      {vessa::ds::SUCCESS, 201, R"({"token": "abc"})", vessa::ds::SUCCESS, "abc", ""},
      {vessa::ds::SUCCESS, 200, R"({"token": 12})", vessa::ds::SUCCESS, "12", ""},
      {vessa::ds::SUCCESS, 202, R"({"token": "abc"})", vessa::ds::INVALID_ARGUMENT, "",
       R"(Failed to get TOLM token with error code 202: {"token": "***"})"},
      // A refused reply is quoted with its secrets masked.
      {vessa::ds::SUCCESS, 503, R"({"token": "abcdefghijklmnop", "x": 1})",
       vessa::ds::INVALID_ARGUMENT, "",
       R"(Failed to get TOLM token with error code 503: {"token": "abcd********mnop", "x": 1})"},
      {vessa::ds::SUCCESS, 500, "oops", vessa::ds::INVALID_ARGUMENT, "",
       "Failed to get TOLM token with error code 500: oops"},
      {vessa::ds::SUCCESS, 200, "not json", vessa::ds::INVALID_ARGUMENT, "",
       "Failed to parse Initialize json: not json"},
      {vessa::ds::SUCCESS, 200, "", vessa::ds::INVALID_ARGUMENT, "",
       "Failed to parse Initialize json: "},
      {vessa::ds::SUCCESS, 200, R"({"token": ""})", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"token": ""})"},
      {vessa::ds::SUCCESS, 200, R"({"token": null})", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"token": ****})"},
      {vessa::ds::SUCCESS, 200, "{}", vessa::ds::INVALID_ARGUMENT, "", missing + "{}"},
      // Replies of an unexpected shape count as replies without a token.
      {vessa::ds::SUCCESS, 200, R"({"token": {"value": "abc"}})", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"token": {"value": "abc"}})"},
      {vessa::ds::SUCCESS, 200, R"({"token": ["abc"]})", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"token": ["abc"]})"},
      {vessa::ds::SUCCESS, 200, R"(["token", "abc"])", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"(["token", "abc"])"},
      {vessa::ds::SUCCESS, 200, R"("token")", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"("token")"},
      {vessa::ds::SUCCESS, 200, "7", vessa::ds::INVALID_ARGUMENT, "", missing + "7"},
      // The host reads the token as text: one that is not UTF-8, raw or made by
      // a lone surrogate escape, is no token.
      {vessa::ds::SUCCESS, 200, R"({"token": "caf\u00e9"})", vessa::ds::SUCCESS, "caf\xc3\xa9", ""},
      {vessa::ds::SUCCESS, 200, "{\"token\": \"a\xff\"}", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"token": "**"})"},
      {vessa::ds::SUCCESS, 200, R"({"token": "\udc80"})", vessa::ds::INVALID_ARGUMENT, "",
       missing + R"({"token": "******"})"},
      {vessa::ds::NETWORK_TRANSPORT_ERROR, 0, "", vessa::ds::NETWORK_TRANSPORT_ERROR, "", ""},
      {vessa::ds::CANCELLED, 200, R"({"token": "abc"})", vessa::ds::CANCELLED, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log_->Clear();
    // Every reply is expected to produce exactly one callback, recorded with its status and auth
    // data.
    std::vector<std::pair<Status, TolmAuthData>> results;
    transport_->Initialize(
        TolmAuthData(), [&](Status s, const TolmAuthData& auth) { results.emplace_back(s, auth); });
    // The before and after bracket the reply, so the token's creation time must be stamped from
    // the system clock while the reply is being handled.
    int64_t before = SystemTimeMs();
    // The transport status is the host's result for the exchange. NETWORK_TRANSPORT_ERROR with
    // code 0 and CANCELLED with a good body are both passed through as the callback's status, and
    // neither writes an ERROR line.
    FakeHttpClient::Reply(http_.last(), c.code, {c.body}, c.transport);
    int64_t after = SystemTimeMs();
    ASSERT_THAT(results, SizeIs(1));
    EXPECT_EQ(results[0].first, c.status);
    const TolmAuthData& auth = results[0].second;
    EXPECT_EQ(auth.token.value(), c.token);
    // The transport never fills in credentials, whatever the outcome, which is what keeps a
    // successful result reusable.
    EXPECT_TRUE(auth.credentials.client_id().empty() && auth.credentials.security_token().empty() &&
                auth.credentials.version_info().empty());
    if (c.status == vessa::ds::SUCCESS) {
      EXPECT_GE(auth.token.creation_time_ms(), before);
      EXPECT_LE(auth.token.creation_time_ms(), after);
      EXPECT_TRUE(transport_->CanReuseAuthData(auth));
    } else {
      // A failed reply leaves the creation time at 0 alongside an empty token.
      EXPECT_EQ(auth.token.creation_time_ms(), 0);
    }
    if (c.error_line.empty()) {
      EXPECT_EQ(log_->CountContaining(kError, ""), 0);
    } else {
      EXPECT_EQ(log_->CountEndingWith(kError, c.error_line), 1);
    }
  }
  // None of these replies, not even the refused codes, is recorded in network_.http_errors.
  EXPECT_THAT(network_.http_errors, IsEmpty());
}

// Letters, digits and -_.~ pass through unchanged. Every other byte is percent-encoded in
// uppercase hex, and a space becomes %20 rather than '+'.
TEST_F(StreamTransportTest, BindRequestEscapesTheToken) {
  struct Case {
    std::string token;
    std::string url;
  };
  const Case cases[] = {
      {"plain-token_1.x~Z9",
       "https://stream.example/base/wendle/connect/bind?token=plain-token_1.x~Z9"},
      {"a:b/c d", "https://stream.example/base/wendle/connect/bind?token=a%3Ab%2Fc%20d"},
      {"x&y=z#w?", "https://stream.example/base/wendle/connect/bind?token=x%26y%3Dz%23w%3F"},
      // No token: reported, and sent all the same.
      {"", "https://stream.example/base/wendle/connect/bind?token="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The assertion count is taken before each case, so an empty token must add exactly one
    // assertion while the request is still sent.
    const size_t checks = metrics_.assertion_ids().size();
    Connect(c.token);
    const RequestContext& r = http_.last().request;
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.http_method, HttpMethod::GET);
    EXPECT_THAT(r.headers, IsEmpty());
    EXPECT_FALSE(r.has_body_data_sender);
    EXPECT_EQ(r.request_body_size, -1);
    EXPECT_FALSE(r.short_lived);
    // The bind request takes the idle limit given to Recreate in the constructor, whereas the
    // subscribe request has none.
    EXPECT_EQ(r.max_idle_seconds, 60);
    EXPECT_EQ(metrics_.assertion_ids().size(), checks + (c.token.empty() ? 1 : 0));
  }
}

// The body is single-quoted and unspaced after the comma, with the message_id key left unquoted. A
// backslash or a single quote inside either value gets a backslash before it: m\1'} becomes
// 'm\\1\'}'.
TEST_F(StreamTransportTest, AckRequestBody) {
  struct Case {
    std::string token, message_id, body;
  };
  const Case cases[] = {
      {"tok", "m1", "{'token': 'tok',message_id: 'm1'}"},
      {"a:b/c", "0:123%", "{'token': 'a:b/c',message_id: '0:123%'}"},
      // Quotes and backslashes cannot end their string.
      {"to'k", "m\\1'}", "{'token': 'to\\'k',message_id: 'm\\\\1\\'}'}"},
  };
  for (const Case& c : cases) {
    transport_->Ack(TokenAuth(c.token), c.message_id, [](Status) {});
    FakeHttpClient::Exchange& e = http_.last();
    EXPECT_EQ(e.request.request_body_size, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(FakeHttpClient::ReadBody(e), c.body);
  }
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

// The callback has already run with SUCCESS when PurgeAuthData returns, and no request reaches the
// HTTP client.
TEST_F(StreamTransportTest, PurgeSendsNothing) {
  std::vector<Status> results;
  transport_->PurgeAuthData(TokenAuth("tok"), [&](Status s) { results.push_back(s); });
  EXPECT_THAT(results, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_EQ(http_.size(), 0u);
}

// Every frame is handed on once, as soon as its last byte arrives, however
// the stream is cut into chunks and deliveries.
TEST_F(StreamTransportTest, FramesSplitAcrossChunks) {
  // Leading newlines between frames are skipped as part of the next frame's span. The 300 spaces
  // before "{}" do not reach the delivered data, and the 3000-byte id spans many small chunks.
  const std::vector<std::string> frames = {
      DataFrame("m1"), DataFrame("m2", "topic/2", "{\"a\":{\"b\":[1,2]}}"), "\n" + DataFrame("m3"),
      "\n\n" + DataFrame("m4", "t4", std::string(300, ' ') + "{}"),
      "\n" + DataFrame(std::string(3000, 'x'))};
  // frame_ends[i] is the stream offset just past frame i's last byte, counting any newlines before
  // it.
  std::string stream;
  std::vector<size_t> frame_ends;
  for (const std::string& f : frames) {
    stream += f;
    frame_ends.push_back(stream.size());
  }
  struct Chunking {
    size_t chunk_size;
    size_t chunks_per_delivery;
  };
  // The chunkings cover the whole stream at once, single bytes, small odd sizes, a size larger
  // than the stream, and several chunks grouped into one delivery.
  const Chunking chunkings[] = {{stream.size(), 1}, {1, 1}, {2, 1}, {3, 1}, {7, 1}, {64, 1},
                                {8192, 1},          {1, 3}, {5, 4}};
  for (const Chunking& chunking : chunkings) {
    SCOPED_TRACE(::testing::Message()
                 << chunking.chunk_size << "x" << chunking.chunks_per_delivery);
    // Every chunking opens a new accepted connection, so the message count starts again from zero.
    messages_.clear();
    HttpDelegate* d = Accepted();
    size_t offset = 0;
    while (offset < stream.size()) {
      ChunkedBuffer delivery;
      // A delivery gathers up to chunks_per_delivery pieces, and the last piece of the stream may
      // be short.
      for (size_t i = 0; i < chunking.chunks_per_delivery && offset < stream.size(); ++i) {
        std::string piece = stream.substr(offset, chunking.chunk_size);
        offset += piece.size();
        delivery.Append(Buffer(piece.data(), static_cast<int64_t>(piece.size())));
      }
      d->OnResponseDataChunkReceived(std::move(delivery));
      // Counting the frames that end at or before offset gives the exact number that must have
      // been handed on by now. Fewer would mean a complete frame was held back; more would mean a
      // partial frame was read.
      size_t complete = 0;
      while (complete < frame_ends.size() && frame_ends[complete] <= offset) ++complete;
      ASSERT_EQ(messages_.size(), complete) << "after " << offset << " bytes";
    }
    ASSERT_THAT(messages_, SizeIs(5));
    EXPECT_EQ(messages_[0].id, "m1");
    EXPECT_EQ(messages_[0].topic, "t");
    EXPECT_EQ(messages_[0].data, "{\"k\":\"v\"}");
    EXPECT_EQ(messages_[1].topic, "topic/2");
    EXPECT_EQ(messages_[1].data, "{\"a\":{\"b\":[1,2]}}");
    EXPECT_EQ(messages_[2].id, "m3");
    EXPECT_EQ(messages_[3].data, "{}");
    EXPECT_EQ(messages_[4].id, std::string(3000, 'x'));
    // Nothing in these streams cancels the request.
    EXPECT_FALSE(flag_->load());
  }
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

// Odd streams, cut every which way: the transport hands on exactly what a
// plain reading of the framing rules yields, cancels at the same delivery
// and reports the same zero-length reads.
TEST_F(StreamTransportTest, FramingMatchesThePlainRules) {
  // Maps each data frame's JSON, taken without its length line, to its id. This turns the model's
  // raw values into the ids the transport delivers, and values with no entry, such as [[1]], are
  // expected to deliver nothing.
  std::map<std::string, std::string> id_of_value;
  auto data = [&](const std::string& id) {
    std::string f = DataFrame(id);
    id_of_value[f.substr(f.find('\n') + 1)] = id;
    return f;
  };
  const std::string big = DataFrame(std::string(9000, 'b'));
  id_of_value[big.substr(big.find('\n') + 1)] = std::string(9000, 'b');
  // The pad is sized in two passes: the first measures the frame built with a guess, the second
  // corrects the pad by the difference. This holds because the length line keeps four digits in
  // both passes, which the ASSERT confirms.
  std::string ten_thousand =
      Frame(MessageJson("\"message_id\":\"z\",\"pad\":\"" + std::string(9955, 'p') + "\""));
  ten_thousand = Frame(MessageJson("\"message_id\":\"z\",\"pad\":\"" +
                                   std::string(9955 + 10000 - ten_thousand.size(), 'p') + "\""));
  ASSERT_EQ(ten_thousand.size(), 10000u);
  id_of_value[ten_thousand.substr(ten_thousand.find('\n') + 1)] = "z";

  // The last stream is 10001 digits without a newline: a length line that never ends and grows
  // past the size limit.
  const std::vector<std::string> streams = {
      data("a") + data("b") + "\n" + data("c"),
      "\n\n\n" + data("a") + "\n",
      "0\n[[1]]" + data("a"),                    // a value of length 0 stalls
      "0\n" + data("a"),                         // digits after it make the length line invalid
      "\r\n" + data("a"),                        // so does a carriage return
      "1\n2\n" + data("a"),                      // and a broken length line
      "9223372036854775807\n" + data("a"),       // and an overflowing one
      "9223372036854775806\n" + data("a"),       // a length never reached
      "3\n123" + data("a") + data("b"),          // a value that begins with digits
      "5\n[[1]]" + data("a") + "x" + data("b"),  // a stray byte stalls for good
      std::string(40, '\n') + data("a"),
      data("a") + big + data("b") + data("c"),
      ten_thousand + data("a"),
      std::string(10001, '7'),
  };
  const size_t chunk_sizes[] = {1, 2, 3, 10, 64, 999, 8192, 20000};
  for (size_t s = 0; s < streams.size(); ++s) {
    for (size_t chunk_size : chunk_sizes) {
      // The plain reading rescans what it holds on every delivery: the long
      // streams, which are about the size limit, go in larger chunks.
      if (streams[s].size() > 2000 && chunk_size < 64) continue;
      // Every stream is paired with every allowed chunk size, each on a fresh connection and with
      // a fresh model.
      SCOPED_TRACE(::testing::Message() << "stream " << s << ", chunks of " << chunk_size);
      messages_.clear();
      // Only the assertions raised during this run are compared with the model's zero-length
      // checks.
      size_t assertions_before = metrics_.assertion_ids().size();
      HttpDelegate* d = Accepted();
      StreamFramingModel model;
      std::vector<std::string> expected_ids;
      int expected_checks = 0;
      bool expected_cancel = false;
      for (size_t offset = 0; offset < streams[s].size(); offset += chunk_size) {
        std::string piece = streams[s].substr(offset, chunk_size);
        // The model receives the same piece as a one-chunk delivery and returns the values
        // completed, the zero-length checks and whether this delivery cancels.
        StreamFramingModel::Result r = model.Deliver({piece});
        for (const std::string& v : r.values) {
          auto it = id_of_value.find(v);
          if (it != id_of_value.end()) expected_ids.push_back(it->second);
        }
        expected_checks += r.zero_length_checks;
        // A cancellation, once seen, stays expected for the rest of the stream.
        expected_cancel = expected_cancel || r.cancelled;
        Deliver(d, piece);
        // Checking after every piece requires the same timing as the model, not just the same
        // totals at the end.
        ASSERT_EQ(DeliveredIds(), expected_ids) << "after " << offset + piece.size() << " bytes";
        ASSERT_EQ(flag_->load(), expected_cancel) << "after " << offset + piece.size() << " bytes";
      }
      EXPECT_EQ(metrics_.assertion_ids().size() - assertions_before,
                static_cast<size_t>(expected_checks));
    }
  }
}

// The id must be a non-empty scalar, with numbers and booleans turned into their text. A
// non-scalar "from" becomes "". Only an object is kept as data, printed compactly, while anything
// else or an absent member gives "null". A category only triggers when it is exactly the string
// DataMessageOfDeath.
TEST_F(StreamTransportTest, MessageMembers) {
  struct Case {
    std::string members;
    bool delivered;
    std::string id, topic, data;
  };
  const Case cases[] = {
      {R"("message_id":"m1","from":"t","data":{"k":"v"})", true, "m1", "t", R"({"k":"v"})"},
      {R"("message_id":"m1","data":{"k":"v"})", true, "m1", "", R"({"k":"v"})"},
      {R"("message_id":"m1","from":"t")", true, "m1", "t", "null"},
      {R"("message_id":"m1","from":"t","data":null)", true, "m1", "t", "null"},
      {R"("message_id":"m1","from":"t","data":{})", true, "m1", "t", "{}"},
      {R"("message_id":12,"from":7)", true, "12", "7", "null"},
      {R"("message_id":true,"from":"t")", true, "true", "t", "null"},
      // Members of an unexpected shape count as missing.
      {R"("message_id":"m1","from":"t","data":"text")", true, "m1", "t", "null"},
      {R"("message_id":"m1","from":"t","data":[1,2])", true, "m1", "t", "null"},
      {R"("message_id":"m1","from":{"x":1},"data":{"k":"v"})", true, "m1", "", R"({"k":"v"})"},
      {R"("message_id":"m1","from":["t"])", true, "m1", "", "null"},
      {R"("message_id":{"id":"m1"},"from":"t")", false, "", "", ""},
      {R"("message_id":["m1"],"from":"t")", false, "", "", ""},
      {R"("message_id":"","from":"t")", false, "", "", ""},
      {R"("from":"t","data":{"k":"v"})", false, "", "", ""},
      {R"("category":"DataMessageOfDeath2","message_id":"m1")", true, "m1", "", "null"},
      {R"("category":["DataMessageOfDeath"],"message_id":"m1")", true, "m1", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    messages_.clear();
    HttpDelegate* d = Accepted();
    Deliver(d, Frame(MessageJson(c.members)));
    if (c.delivered) {
      ASSERT_THAT(messages_, SizeIs(1));
      EXPECT_EQ(messages_[0].id, c.id);
      EXPECT_EQ(messages_[0].topic, c.topic);
      EXPECT_EQ(messages_[0].data, c.data);
    } else {
      EXPECT_THAT(messages_, IsEmpty());
    }
    EXPECT_FALSE(flag_->load());
  }
  // A message dropped for its members writes no ERROR line.
  EXPECT_EQ(log_->CountContaining(kError, ""), 0);
}

// Each of these is logged at FINE as the frame's JSON and then dropped, with no message delivered
// and no ERROR line.
TEST_F(StreamTransportTest, MessagesThatAreNotObjectsDeliverNothing) {
  for (const std::string json :
       {R"([[1,["m1"]]])", R"([[1,[7]]])", R"([[1,[null]]])", R"([[1,[["message_id","m1"]]]])"}) {
    HttpDelegate* d = Accepted();
    Deliver(d, Frame(json));
    EXPECT_EQ(log_->CountEndingWith(kFine, "Got json " + json), 1);
  }
  EXPECT_THAT(messages_, IsEmpty());
  EXPECT_EQ(log_->CountContaining(kError, ""), 0);
}

// A frame of the wrong layout writes one ERROR line quoting it and is then skipped. The frame
// after it in the same delivery is still read, so the stream goes on.
TEST_F(StreamTransportTest, FramesOfTheWrongLayoutAreSkipped) {
  const std::string bad_frames[] = {
      "{not json",
      "true",
      R"("text")",
      R"([])",
      R"([[1,[{"message_id":"x"}]],[2]])",                 // two outer elements
      R"([[1,[{"message_id":"x"}],3]])",                   // a triple, not a pair
      R"([[1,[{"message_id":"x"},{"message_id":"y"}]]])",  // two messages
      R"([[1,[]]])",
      // Objects where the frame has arrays.
      R"({"a":[1,[{"message_id":"x"}]]})",
      R"([{"a":1,"b":[{"message_id":"x"}]}])",
      R"([[1,{"a":{"message_id":"x"}}]])",
      R"([[1,"s"]])",
  };
  for (const std::string& bad : bad_frames) {
    SCOPED_TRACE(bad);
    messages_.clear();
    log_->Clear();
    HttpDelegate* d = Accepted();
    Deliver(d, Frame(bad) + DataFrame("after"));
    EXPECT_THAT(DeliveredIds(), ElementsAre("after"));
    EXPECT_EQ(log_->CountEndingWith(kError, "unexpected json format, ignoring " + bad), 1);
  }
}

TEST_F(StreamTransportTest, FineLineShowsEachInterpretedFrame) {
  // The drain notice is a control message: it is logged like any interpreted frame and is never
  // handed on as a message.
  HttpDelegate* d = Accepted();
  const std::string control =
      MessageJson(R"("message_type":"control","control_type":"CONNECTION_DRAINING")");
  Deliver(d, Frame(control));
  EXPECT_EQ(log_->CountEndingWith(kFine, "Got json " + control), 1);
  EXPECT_THAT(messages_, IsEmpty());
}

// The service announced the drain: a clean end drains as announced and
// without the line of an unannounced one; any other end is an error as it
// would be without the notice.
TEST_F(StreamTransportTest, EndAfterADrainNotice) {
  struct Case {
    int code;
    Status transport;
    Status error;  // SUCCESS: none, the request drains
  };
  // A clean end after the notice drains. A 401 still ends in AUTH_ERROR and a transport failure
  // keeps its own status, so the notice only changes the clean end.
  const Case cases[] = {
      {200, vessa::ds::SUCCESS, vessa::ds::SUCCESS},
      {401, vessa::ds::SUCCESS, vessa::ds::AUTH_ERROR},
      {200, vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::NETWORK_TRANSPORT_ERROR},
  };
  const std::string drain_notice =
      Frame(MessageJson(R"("message_type":"control","control_type":"CONNECTION_DRAINING")"));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.transport);
    // The counters belong to the base class and accumulate across cases, so each case starts them
    // again.
    errors_.clear();
    drains_ = 0;
    drain_noticed_ = false;
    log_->Clear();
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(c.code);
    Deliver(d, drain_notice);
    d->OnResponseComplete(c.transport);
    if (c.error == vessa::ds::SUCCESS) {
      EXPECT_EQ(drains_, 1);
      EXPECT_TRUE(drain_noticed_);
      EXPECT_THAT(errors_, IsEmpty());
    } else {
      EXPECT_EQ(drains_, 0);
      EXPECT_THAT(errors_, ElementsAre(c.error));
    }
    // No case writes the line of an unannounced drain.
    EXPECT_EQ(log_->CountContaining(kInfo, "without drain message"), 0);
  }
}

// The service orders the client to stop: the request is cancelled, frames
// already held are still read, and the connection ends with the failure the
// host ends the cancelled request with (CANCELLED if it reports none).
TEST_F(StreamTransportTest, MessageOfDeathEndsWithTheHostsFailure) {
  const std::string death = Frame(MessageJson(R"("category":"DataMessageOfDeath")"));
  // Each pair is the host's end status and the error expected. Only SUCCESS is replaced, by
  // CANCELLED, because the request was cancelled.
  const std::pair<Status, Status> cases[] = {
      {vessa::ds::CANCELLED, vessa::ds::CANCELLED},
      {vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::NETWORK_TRANSPORT_ERROR},
      {vessa::ds::TIMEOUT_EXCEEDED, vessa::ds::TIMEOUT_EXCEEDED},
      {vessa::ds::SUCCESS, vessa::ds::CANCELLED},
  };
  for (const auto& [host_end, error] : cases) {
    SCOPED_TRACE(host_end);
    messages_.clear();
    errors_.clear();
    drains_ = 0;
    log_->Clear();
    HttpDelegate* d = Connect();
    d->OnResponseCodeReceived(200);
    // The frames before and after the order arrive in one delivery; both are handed on, so the
    // cancellation stops no frame already held.
    Deliver(d, DataFrame("before") + death + DataFrame("after"));
    // The request is cancelled during the delivery itself, before the host ends it.
    EXPECT_TRUE(flag_->load());
    EXPECT_THAT(DeliveredIds(), ElementsAre("before", "after"));
    EXPECT_EQ(
        log_->CountEndingWith(kInfo, "Got DataMessageOfDeath, cancel TOLM connection request"), 1);
    d->OnResponseComplete(host_end);
    // Ending after the order to stop is never reported as a drain.
    EXPECT_EQ(drains_, 0);
    EXPECT_THAT(errors_, ElementsAre(error));
  }
}

TEST_F(StreamTransportTest, SizeLimit) {
  const std::string a = DataFrame("a");
  struct Case {
    std::vector<std::string> deliveries;
    std::vector<std::string> delivered;
    int size_lines;
  };
  // Built with the same two-pass sizing as in FramingMatchesThePlainRules, so the frame is exactly
  // the 10000-byte limit.
  std::string pad_to = [&] {
    // One frame of exactly 10000 bytes.
    std::string f =
        Frame(MessageJson(R"("message_id":"big","pad":")" + std::string(9000, 'p') + "\""));
    return Frame(MessageJson(R"("message_id":"big","pad":")" +
                             std::string(9000 + 10000 - f.size(), 'p') + "\""));
  }();
  ASSERT_EQ(pad_to.size(), 10000u);
  // In the fourth case the chunks total a.size() + 5000 + (5000 - a.size() + 1) = 10001 bytes
  // held, so the second delivery cancels even though "a" was already read. The fifth holds exactly
  // 10000 bytes, so nothing cancels, and the big frame, still short of its end, is not read.
  const Case cases[] = {
      // Exactly 10000 bytes held are read.
      {{pad_to}, {"big"}, 0},
      // One byte more cancels without reading, even complete frames.
      {{pad_to + "\n"}, {}, 1},
      {{a + std::string(10001 - a.size(), '\n')}, {}, 1},
      // Consumed bytes of a held chunk still count: the first chunk holds a
      // read frame and the start of another.
      {{a + pad_to.substr(0, 5000), pad_to.substr(5000, 5000 - a.size() + 1)}, {"a"}, 1},
      {{a + pad_to.substr(0, 5000), pad_to.substr(5000, 5000 - a.size())}, {"a"}, 0},
  };
  for (const Case& c : cases) {
    messages_.clear();
    log_->Clear();
    HttpDelegate* d = Accepted();
    for (const std::string& delivery : c.deliveries) Deliver(d, delivery);
    EXPECT_EQ(DeliveredIds(), c.delivered);
    EXPECT_EQ(log_->CountEndingWith(kError, "Message size too big, cancel connection request"),
              c.size_lines);
    // The size line and the cancellation always come together.
    EXPECT_EQ(flag_->load(), c.size_lines > 0);
  }
}

// After the order to stop, the size limit does not turn the host's end into
// a passing fault.
TEST_F(StreamTransportTest, OrderToStopOutranksTheSizeLimit) {
  // The order to stop comes first and a delivery over the limit follows. The error still carries
  // the host's own end status, not one chosen by the size limit.
  for (Status host_end : {vessa::ds::CANCELLED, vessa::ds::NETWORK_TRANSPORT_ERROR}) {
    errors_.clear();
    HttpDelegate* d = Accepted();
    Deliver(d, Frame(MessageJson(R"("category":"DataMessageOfDeath")")));
    Deliver(d, std::string(10001, '\n'));
    d->OnResponseComplete(host_end);
    EXPECT_THAT(errors_, ElementsAre(host_end));
  }
}

TEST_F(StreamTransportTest, ZeroLengthFrameIsReportedOncePerDelivery) {
  HttpDelegate* d = Accepted();
  // The newline is followed by a byte that cannot belong to a length line.
  Deliver(d, "0\n" + MessageJson("\"message_id\":\"a\""));
  // Once the read has stalled on the zero length, this complete frame is not read.
  Deliver(d, DataFrame("b"));
  // Even an empty delivery counts as one more delivery and raises one more report.
  Deliver(d, "");
  EXPECT_THAT(messages_, IsEmpty());
  // Three deliveries while stalled give three assertions: one per delivery, not one per byte or
  // per frame.
  EXPECT_THAT(metrics_.assertion_ids(), SizeIs(3));
  EXPECT_EQ(log_->CountEndingWith(kError, ":ReadValue Assertion failed: value_length_ > 0"), 3);
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
