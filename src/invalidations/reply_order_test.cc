// A host's HTTP layer calls each request's delegate in one order: a status
// code, then the body's chunks, then one end. A call out of that order is
// logged once and ignored, whatever the request: the push client does what
// it does for the same reply without that call. A second code is out of
// order only on a long-lived request; a request whose reply is read whole
// takes the later code.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/v1alpha1/connection_api.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_status.h"
#include "rpc/stream_body.pb.h"
#include "testing/manager_options.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::ConnectionAuth;
using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::Kind;
using ::kobal::testing::Options;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::StreamData;
using ::kobal::testing::TokenAuth;

namespace v1alpha1 = ::orvane::brasco::wendle::connection::v1alpha1;

// A manager on the fake host; everything it hands to the host's callbacks
// is kept in `events`.
class Harness : public PushTestHost {
 public:
  void Make(TolmImplementationType type) {
    manager = std::make_unique<PushNotificationManager>(Options(type), &network, &metrics,
                                                        &executor, &http);
  }
  void Start(const TolmAuthData& auth) {
    manager->Start(
        auth, -1, [this](Status s, const TolmAuthData&) { Note("connection", s); },
        [this](const std::string& topic, int64_t change_log) {
          events.push_back("notification:" + topic + ":" + std::to_string(change_log));
        },
        [this](Status s) { Note("failure", s); });
  }
  PushNotificationManager::StatusCallback Done(const std::string& name) {
    return [this, name](Status s) { Note(name, s); };
  }
  void Note(const std::string& name, Status s) { events.push_back(name + ":" + StatusName(s)); }

  // Runs posted tasks until a request goes out, and answers with its index.
  size_t NextRequest() {
    const size_t before = requests();
    while (requests() == before && executor.RunNext()) {
    }
    return last();
  }

  // What the client has done, as the host sees it: its callbacks, the
  // requests it made, the tasks it posted, its reports and its ERROR lines
  // but those that end with `ignored`.
  std::string Outcome(const std::string& ignored) {
    std::string out;
    for (const std::string& e : events) out += e + "\n";
    for (Kind kind : Kinds()) out += std::string(::kobal::testing::KindName(kind)) + "\n";
    out += "tasks " + std::to_string(executor.posted().size()) + "\n";
    out += "http errors " + std::to_string(network.http_errors.size()) + "\n";
    for (const std::string& m : Messages(kError)) {
      if (m.size() < ignored.size() ||
          m.compare(m.size() - ignored.size(), ignored.size(), ignored) != 0) {
        out += m + "\n";
      }
    }
    return out;
  }

  std::unique_ptr<PushNotificationManager> manager;
  std::vector<std::string> events;
};

std::string DownstreamRecord(const std::string& id) {
  v1alpha1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(id);
  response.mutable_message()->set_topic("Vessa");
  (*response.mutable_message()->mutable_data())["version"] = "1";
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// Every kind of request the push client makes, reached through the manager,
// with the body of a reply that it accepts (code 200).
struct RequestKind {
  const char* name;
  TolmImplementationType type;
  std::function<size_t(Harness&)> reach;  // the request's index
  std::string body;
  // A long-lived request, which hands its code on as it arrives.
  bool downstream = false;
};

const std::string kStreamMessage = StreamData("m1", "Vessa", R"({"version":"1"})");
const std::string kCheckinReply =
    R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})";

const std::vector<RequestKind>& RequestKinds() {
  static const std::vector<RequestKind> kinds = {
      {"stream registration", WENDLE_STREAM,
       [](Harness& t) {
         t.Start(TolmAuthData());
         return t.Latest(Kind::kRegistration);
       },
       R"({"token": "tok"})"},
      {"stream downstream", WENDLE_STREAM,
       [](Harness& t) {
         t.Start(TokenAuth("tok"));
         return t.Latest(Kind::kDownstream);
       },
       kStreamMessage, true},
      {"stream acknowledgement", WENDLE_STREAM,
       [](Harness& t) {
         t.Start(TokenAuth("tok"));
         const size_t bind = t.Latest(Kind::kDownstream);
         t.Open(bind, 200);
         t.Feed(bind, {kStreamMessage});
         return t.Latest(Kind::kAck);
       },
       "ok"},
      {"checkin", WENDLE_CONNECTION,
       [](Harness& t) {
         t.Start(TolmAuthData());
         return t.Latest(Kind::kCheckin);
       },
       kCheckinReply},
      {"connection registration", WENDLE_CONNECTION,
       [](Harness& t) {
         t.Start(TolmAuthData());
         t.Reply(t.Latest(Kind::kCheckin), 200, kCheckinReply);
         return t.Latest(Kind::kRegistration);
       },
       "token=abc"},
      {"connection downstream", WENDLE_CONNECTION,
       [](Harness& t) {
         t.Start(ConnectionAuth());
         return t.Latest(Kind::kDownstream);
       },
       DownstreamRecord("m1"), true},
      {"connection acknowledgement", WENDLE_CONNECTION,
       [](Harness& t) {
         t.Start(ConnectionAuth());
         const size_t downstream = t.Latest(Kind::kDownstream);
         t.Open(downstream, 200);
         t.Feed(downstream, {DownstreamRecord("m1")});
         return t.Latest(Kind::kAck);
       },
       "ok"},
      {"purge", WENDLE_CONNECTION,
       [](Harness& t) {
         t.manager->PurgeAuthData(ConnectionAuth(), -1, t.Done("purge"));
         return t.Latest(Kind::kPurge);
       },
       "token=abc"},
      {"topic subscribe", WENDLE_STREAM,
       [](Harness& t) {
         t.manager->SubscribeToMyVessa("acc", "sub", t.Done("topic"));
         return t.NextRequest();
       },
       "{}"},
      {"topic unsubscribe", WENDLE_STREAM,
       [](Harness& t) {
         t.manager->UnsubscribeFromTeamVessa("acc", "sub", "t7", t.Done("topic"));
         return t.NextRequest();
       },
       "{}"},
  };
  return kinds;
}

// One call of the host's HTTP layer on a delegate. "BODY" stands for the
// request kind's reply body.
struct Call {
  enum What { kCode, kChunk, kFlush, kEnd } what;
  int code = 0;
  Status end = vessa::ds::SUCCESS;
  bool out_of_order = false;
};

Call Code(int code) { return {Call::kCode, code}; }
Call Chunk() { return {Call::kChunk}; }
Call Flush() { return {Call::kFlush}; }
Call End(Status status = vessa::ds::SUCCESS) { return {Call::kEnd, 0, status}; }
Call OutOfOrder(Call call) {
  call.out_of_order = true;
  return call;
}

// Each order a host can break, with the line its out-of-order call logs.
struct Order {
  const char* name;
  std::vector<Call> calls;
  std::string ignored;
};

const std::vector<Order>& Orders() {
  static const std::vector<Order> orders = {
      {"a chunk before the code",
       {OutOfOrder(Chunk()), Code(200), Chunk(), End()},
       "OnResponseDataChunkReceived before the status code: ignored"},
      {"a chunk and no code",
       {OutOfOrder(Chunk()), End()},
       "OnResponseDataChunkReceived before the status code: ignored"},
      {"a code after the end",
       {Code(200), Chunk(), End(), OutOfOrder(Code(500))},
       "OnResponseCodeReceived after the request completed: ignored"},
      {"a chunk after the end",
       {Code(200), Chunk(), End(), OutOfOrder(Chunk())},
       "OnResponseDataChunkReceived after the request completed: ignored"},
      {"a flush before the code",
       {OutOfOrder(Flush()), Code(200), Chunk(), End()},
       "FlushReceivedDataChunksAsync before the status code: ignored"},
      {"a flush after the end",
       {Code(200), Chunk(), End(), OutOfOrder(Flush())},
       "FlushReceivedDataChunksAsync after the request completed: ignored"},
      {"a second end",
       {Code(200), Chunk(), End(), OutOfOrder(End(vessa::ds::NETWORK_TRANSPORT_ERROR))},
       "OnResponseComplete after the request completed: ignored"},
  };
  return orders;
}

// Reaches the request of `kind` and makes `calls` on its delegate, all of
// them or only those in order; checks that the out-of-order ones, and only
// they, logged `ignored`, and returns what the client did.
std::string Drive(const RequestKind& kind, const std::vector<Call>& calls,
                  const std::string& ignored, bool with_out_of_order) {
  Harness t;
  t.Make(kind.type);
  HttpDelegate* d = t.at(kind.reach(t)).delegate.get();
  int flushes = 0;
  int answered = 0;
  int out_of_order = 0;
  for (const Call& call : calls) {
    if (call.out_of_order && !with_out_of_order) continue;
    if (call.out_of_order) ++out_of_order;
    switch (call.what) {
      case Call::kCode:
        d->OnResponseCodeReceived(call.code);
        break;
      case Call::kChunk:
        d->OnResponseDataChunkReceived(FakeHttpClient::Chunk(kind.body));
        break;
      case Call::kFlush:
        // Answered in order or not: a host may wait for the answer.
        ++flushes;
        d->FlushReceivedDataChunksAsync([&answered] { ++answered; });
        break;
      case Call::kEnd:
        d->OnResponseComplete(call.end);
        break;
    }
  }
  EXPECT_EQ(t.Logged(kError, ignored), out_of_order);
  EXPECT_EQ(answered, flushes);
  return t.Outcome(ignored);
}

std::string Answer(const RequestKind& kind, const Order& order, bool with_out_of_order) {
  return Drive(kind, order.calls, order.ignored, with_out_of_order);
}

TEST(ReplyOrderTest, CallOutOfOrderIsLoggedAndIgnoredByEveryRequestKind) {
  for (const RequestKind& kind : RequestKinds()) {
    for (const Order& order : Orders()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + order.name);
      const std::string in_order = Answer(kind, order, false);
      EXPECT_EQ(Answer(kind, order, true), in_order);
    }
  }
}

// A second status code, before the body or after a chunk of it. A long-lived
// request handed the first one on as it came: the second is logged and
// ignored. A request whose reply is read whole reads its code at the end:
// the later one stands, as if the host had reported it alone, and nothing
// is logged (a registration refused with 503 and then answered 200 with its
// token registers).
TEST(ReplyOrderTest, SecondCodeIsIgnoredByDownstreamAndReplacesTheFirstElsewhere) {
  struct SecondCode {
    const char* name;
    int first;
    int later;
    bool after_a_chunk;
  };
  const SecondCode rows[] = {
      {"503, then 200", 503, 200, false},
      {"200, then 401", 200, 401, false},
      {"200, a chunk, then 500", 200, 500, true},
  };
  const std::string ignored = "OnResponseCodeReceived after the status code: ignored";
  for (const RequestKind& kind : RequestKinds()) {
    for (const SecondCode& row : rows) {
      SCOPED_TRACE(std::string(kind.name) + ", " + row.name);
      // The reply with the second code, and the one it comes to.
      const Call second = kind.downstream ? OutOfOrder(Code(row.later)) : Code(row.later);
      std::vector<Call> calls = {Code(row.first), Chunk(), End()};
      calls.insert(calls.begin() + (row.after_a_chunk ? 2 : 1), second);
      const int stands = kind.downstream ? row.first : row.later;
      const std::string alone = Drive(kind, {Code(stands), Chunk(), End()}, ignored, false);
      // The two codes lead to different outcomes, so the row tells which stood.
      EXPECT_NE(Drive(kind, {Code(row.first), Chunk(), End()}, ignored, false),
                Drive(kind, {Code(row.later), Chunk(), End()}, ignored, false));
      EXPECT_EQ(Drive(kind, calls, ignored, true), alone);
    }
  }
}

// Calls in order reach the client: a flush between the chunks is answered
// at once, and every request kind's reply completes its operation.
TEST(ReplyOrderTest, FlushBetweenCodeAndEndIsAnsweredAtOnce) {
  for (const RequestKind& kind : RequestKinds()) {
    SCOPED_TRACE(kind.name);
    Harness t;
    t.Make(kind.type);
    HttpDelegate* d = t.at(kind.reach(t)).delegate.get();
    d->OnResponseCodeReceived(200);
    int flushed = 0;
    d->FlushReceivedDataChunksAsync([&] { ++flushed; });
    d->OnResponseDataChunkReceived(FakeHttpClient::Chunk(kind.body));
    d->FlushReceivedDataChunksAsync([&] { ++flushed; });
    EXPECT_EQ(flushed, 2);
    EXPECT_THAT(t.Messages(kError), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
