// Pirou topic subscriptions: the requests, their pacing by the token bucket,
// the replies, and the manager's retries around them.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_status.h"
#include "invalidations/tolm.h"
#include "testing/manager_options.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::FakeNetworkDelegate;
using ::kobal::testing::Kind;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::TokenAuth;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The topics collection URL that every topic request in these tests starts with; its host and
// entity match the pirou_base_uri and tolm_authorized_entity given in Options() and passed in
// MakeTolm, so both construction paths produce the same request URLs.
constexpr char kTopicsUrl[] = "https://pirou.test/v1/perusertopics/123456789012/rel/topics/";

PushNotificationManagerOptions Options() {
  PushNotificationManagerOptions options;
  options.tolm_authorized_entity = "123456789012";
  options.wendle_stream_base_uri = "https://stream.test";
  options.pirou_base_uri = "https://pirou.test";
  // TopicSuccessResetsTheSharedBackoff expects exactly this start, 1000 ms, as the first retry
  // delay both before and after a topic success; with multiplier 2 an unreset delay would have
  // grown instead.
  options.exponential_backoff_start_ms = 1000;
  options.exponential_backoff_limit_ms = 60000;
  options.exponential_backoff_multiplier = 2;
  return options;
}

// A fake host with both a Tolm client and a manager over it; a test uses one
// of them. Outcomes are recorded in `events` as "<name>:<status>".
class PirouHarness : public PushTestHost {
 public:
  // Builds the client directly over the harness's fake network, metrics, executor and HTTP host. A
  // test calls either this or MakeManager, so the other pointer stays null.
  void MakeTolm() {
    tolm = std::make_unique<Tolm>(TolmImplementationType::WENDLE_STREAM, "", "", "123456789012",
                                  "https://stream.test", "", "", "", 604800, 60, 60,
                                  "https://pirou.test", &network, &metrics, &executor, &http);
  }
  // The manager gets the same fakes, so requests, posted tasks and logs from either path are read
  // through the same harness accessors.
  void MakeManager() {
    manager =
        std::make_unique<PushNotificationManager>(Options(), &network, &metrics, &executor, &http);
  }

  // The returned callback captures `this`, so the harness must outlive every callback it hands
  // out. It records "<name>:<status>" before running on_done, so a hook sees its own event already
  // in `events`.
  Tolm::StatusCallback Done(const std::string& name) {
    return [this, name](Status status) {
      events.push_back(name + ":" + StatusName(status));
      if (on_done) on_done();
    };
  }
  // The "subscriber-" prefix is what Subscriber(i) reads back, which is how the pacing tests tell
  // which queued request went out.
  void Subscribe(const std::string& name, const std::string& topic = "Vessa") {
    tolm->Subscribe("access", "subscriber-" + name, topic, Done(name));
  }

  // Runs posted tasks until a request goes out; false when none does.
  bool RunUntilRequest() {
    // Counts requests before running anything, then runs one task at a time and stops at the first
    // new request or when the executor has nothing left. The paced tests read executor.now_ms()
    // right after it to measure how long a request waited.
    const size_t before = requests();
    while (requests() == before && executor.RunNext()) {
    }
    return requests() > before;
  }
  // The subscriber named in request `i`'s URL.
  std::string Subscriber(size_t i) {
    const std::string& u = url(i);
    // 17 is the length of "subscriber_token=", and everything after it to the end is taken. That
    // works only while subscriber_token is the last query parameter, as in every URL expected
    // here. The value comes back still escaped, as the line-break case compares it.
    return u.substr(u.find("subscriber_token=") + 17);
  }

  std::unique_ptr<Tolm> tolm;
  std::unique_ptr<PushNotificationManager> manager;
  std::vector<std::string> events;
  // Runs after each recorded completion; tests set it to observe state at that moment or to call
  // back into the client from inside a completion.
  std::function<void()> on_done;
};

// TEST_F bodies call harness members directly; table tests instead make a fresh PirouHarness per
// case, so no request, task or event carries over between cases.
class PirouTest : public ::testing::Test, public PirouHarness {};

// Each case makes one subscribe or unsubscribe and checks the single request. Subscribe POSTs to
// the collection with the topic in a single-quoted body; unsubscribe DELETEs the topic's path with
// no body. In these cases the team-vessa- topics also carry is_public, in the body or as a query
// parameter.
TEST(PirouTableTest, RequestsFollowTheTopicAndTheOperation) {
  struct Case {
    Tolm::SubscriptionType type;
    std::string subscriber;
    std::string topic;
    HttpMethod method;
    std::string url;
    std::string body;
  };
  const std::string u = kTopicsUrl;
  const std::vector<Case> cases = {
      {Tolm::SubscriptionType::SUBSCRIBE, "sub", "Vessa", HttpMethod::POST,
       u + "?subscriber_token=sub", "{'public_topic_name': 'Vessa'}"},
      {Tolm::SubscriptionType::SUBSCRIBE, "sub", "team-vessa-7", HttpMethod::POST,
       u + "?subscriber_token=sub", "{'public_topic_name': 'team-vessa-7', 'is_public': true}"},
      {Tolm::SubscriptionType::UNSUBSCRIBE, "sub", "team-vessa-7", HttpMethod::DELETE,
       u + "team-vessa-7?subscription.is_public=true&subscriber_token=sub", ""},
      {Tolm::SubscriptionType::UNSUBSCRIBE, "sub", "Vessa", HttpMethod::DELETE,
       u + "Vessa?subscriber_token=sub", ""},
      // Values are escaped for their place in the URL and the body.
      {Tolm::SubscriptionType::SUBSCRIBE, "a b&c=d/\xC3\xA9", "team-vessa-x/y'z\\",
       HttpMethod::POST, u + "?subscriber_token=a%20b%26c%3Dd%2F%C3%A9",
       "{'public_topic_name': 'team-vessa-x/y\\'z\\\\', 'is_public': true}"},
      {Tolm::SubscriptionType::UNSUBSCRIBE, "a&b", "team-vessa-x/y?z", HttpMethod::DELETE,
       u + "team-vessa-x%2Fy%3Fz?subscription.is_public=true&subscriber_token=a%26b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PirouHarness t;
    t.MakeTolm();
    if (c.type == Tolm::SubscriptionType::SUBSCRIBE) {
      t.tolm->Subscribe("acc-token", c.subscriber, c.topic, t.Done("S"));
    } else {
      t.tolm->Unsubscribe("acc-token", c.subscriber, c.topic, t.Done("S"));
    }
    // Nothing is sent synchronously, since even the first request waits for the token bucket, so
    // posted tasks are run until it appears.
    ASSERT_TRUE(t.RunUntilRequest());
    const RequestContext& request = t.at(0).request;
    EXPECT_EQ(request.http_method, c.method);
    EXPECT_EQ(request.url, c.url);
    // The header order is checked exactly: Content-Type first, then Authorization as "OAuth "
    // followed by the access token unchanged.
    EXPECT_THAT(request.headers, ElementsAre(Pair("Content-Type", "application/json"),
                                             Pair("Authorization", "OAuth acc-token")));
    EXPECT_EQ(request.has_body_data_sender, !c.body.empty());
    // With no body there is no body sender and the size is -1; otherwise the size is the byte
    // length of the escaped body, as the escaping case shows.
    EXPECT_EQ(request.request_body_size, c.body.empty() ? -1 : static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(t.body(0), c.body);
    EXPECT_FALSE(request.has_async_data_reader);
    EXPECT_FALSE(request.low_priority);
    EXPECT_EQ(request.max_idle_seconds, -1);
  }
}

// Reply mapping: a 200 needs a parseable body, and an empty or non-JSON one turns into
// INVALID_ARGUMENT with the body quoted in the log. 401, 400 and 503 map to AUTH_ERROR,
// INVALID_ARGUMENT and TEMPORARILY_UNAVAILABLE and are reported to the network delegate. A
// transport failure passes through unchanged and reports no code.
TEST(PirouTableTest, RepliesAreMappedToStatuses) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    Status expected;
    std::vector<int> reported_codes;
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {vessa::ds::SUCCESS, 200, "{}", vessa::ds::SUCCESS, {}, ""},
      {vessa::ds::SUCCESS,
       200,
       "",
       vessa::ds::INVALID_ARGUMENT,
       {},
       "Failed to parse Pirou subscription json: "},
      {vessa::ds::SUCCESS,
       200,
       "not json",
       vessa::ds::INVALID_ARGUMENT,
       {},
       "Failed to parse Pirou subscription json: not json"},
      {vessa::ds::SUCCESS,
       401,
       "denied",
       vessa::ds::AUTH_ERROR,
       {401},
       "Pirou subscription failed with error code 401 denied"},
      {vessa::ds::SUCCESS,
       400,
       "bad",
       vessa::ds::INVALID_ARGUMENT,
       {400},
       "Pirou subscription failed with error code 400 bad"},
      {vessa::ds::SUCCESS,
       503,
       "",
       vessa::ds::TEMPORARILY_UNAVAILABLE,
       {503},
       "Pirou subscription failed with error code 503 "},
      {vessa::ds::NETWORK_TRANSPORT_ERROR, 0, "", vessa::ds::NETWORK_TRANSPORT_ERROR, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    PirouHarness t;
    t.MakeTolm();
    t.Subscribe("S");
    ASSERT_TRUE(t.RunUntilRequest());
    if (c.transport == vessa::ds::SUCCESS) {
      t.Reply(0, c.code, c.body);
    } else {
      t.Fail(0, c.transport);
    }
    // Exactly one completion per case: the status is delivered once, whatever the outcome.
    EXPECT_THAT(t.events, ElementsAre("S:" + StatusName(c.expected)));
    std::vector<int> reported;
    for (const FakeNetworkDelegate::HttpError& e : t.network.http_errors) {
      EXPECT_EQ(e.type, TolmImplementationType::WENDLE_STREAM);
      reported.push_back(e.http_code);
    }
    // Compared as a whole, so a 200 or a transport failure must report no HTTP code at all.
    EXPECT_EQ(reported, c.reported_codes);
    // Cases with no expected error line skip the log check; they do not assert that nothing was
    // logged.
    if (!c.error_line.empty()) {
      EXPECT_EQ(t.Logged(kError, c.error_line), 1);
    }
  }
}

// Requests wait for the bucket, one at a time, and the newest waiting one
// goes out next. Each takes about eleven seconds of tokens.
TEST_F(PirouTest, RequestsArePacedNewestFirst) {
  MakeTolm();
  Subscribe("A");
  Subscribe("B");
  Subscribe("C");
  // Subscribe only queues; no request leaves until a token has been waited for.
  EXPECT_EQ(requests(), 0u) << "the first request waits for its tokens too";
  std::vector<int64_t> sent_at;
  // C was subscribed last and goes out first: the order is newest first, one request at a time.
  for (const char* name : {"C", "B", "A"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(RunUntilRequest());
    sent_at.push_back(executor.now_ms());
    EXPECT_EQ(Subscriber(last()), std::string("subscriber-") + name);
    Reply(last(), 200, "{}");
    // After a reply, the request count still equals the number sent, so the next queued request
    // has not jumped its own token wait.
    EXPECT_EQ(requests(), sent_at.size()) << "the next one waits for its own token";
  }
  EXPECT_THAT(events, ElementsAre("C:SUCCESS", "B:SUCCESS", "A:SUCCESS"));
  // At least 10000 ms between consecutive sends, matching the roughly eleven seconds of tokens
  // each request takes.
  EXPECT_GE(sent_at[1] - sent_at[0], 10000);
  EXPECT_GE(sent_at[2] - sent_at[1], 10000);
  EXPECT_FALSE(RunUntilRequest());
}

// A failed request does not leave the ones queued behind it waiting for a
// later Subscribe: the next token is asked for at once.
TEST_F(PirouTest, FailureGoesOnWithTheQueuedRequests) {
  // Uses the same three-request queue as the pacing test, so C goes out first.
  MakeTolm();
  Subscribe("A");
  Subscribe("B");
  Subscribe("C");
  ASSERT_TRUE(RunUntilRequest());
  // A final failure (401, AUTH_ERROR) is delivered to C and B still goes out with no new
  // Subscribe; the transport failure for B then does the same for A.
  Reply(0, 401, "denied");
  EXPECT_THAT(events, ElementsAre("C:AUTH_ERROR"));
  ASSERT_TRUE(RunUntilRequest());
  EXPECT_EQ(Subscriber(1), "subscriber-B");
  Fail(1, vessa::ds::NETWORK_TRANSPORT_ERROR);
  ASSERT_TRUE(RunUntilRequest());
  EXPECT_EQ(Subscriber(2), "subscriber-A");
  Reply(2, 200, "{}");
  EXPECT_THAT(events, ElementsAre("C:AUTH_ERROR", "B:NETWORK_TRANSPORT_ERROR", "A:SUCCESS"));
}

TEST_F(PirouTest, InitializationCancelsWaitingRequestsNewestFirst) {
  MakeTolm();
  Subscribe("A");
  Subscribe("B");
  Subscribe("C");
  // Only C has gone out; B and A are still queued when Initialize runs.
  ASSERT_TRUE(RunUntilRequest());  // C is sent; B and A wait
  tolm->Initialize(TolmAuthData(), [](Status, const TolmAuthData&) {});
  // The queued requests are cancelled synchronously inside Initialize, newest first, while C,
  // already sent, is left alone.
  EXPECT_THAT(events, ElementsAre("B:CANCELLED", "A:CANCELLED"));
  Reply(0, 200, "{}");  // the request already sent completes normally
  EXPECT_THAT(events, ElementsAre("B:CANCELLED", "A:CANCELLED", "C:SUCCESS"));
  const size_t sent = requests();
  // The token wait already posted for the queue still runs, but with the queue emptied it sends
  // nothing.
  EXPECT_FALSE(RunUntilRequest()) << "the token for the emptied queue finds nothing";
  Subscribe("D");
  ASSERT_TRUE(RunUntilRequest());
  // `sent` is the count before D, so it is also D's request index.
  EXPECT_EQ(Subscriber(sent), "subscriber-D");
}

// A cancel drops the token wait under way, whose closures the host may never
// run: a request made afterwards asks for a token of its own and goes out
// once, when that token comes, and not sooner, when the dropped wait's would
// have come.
TEST_F(PirouTest, CancelDropsTheTokenWaitUnderWay) {
  MakeTolm();
  Subscribe("A");
  // Five seconds into A's token wait, about halfway through it.
  executor.AdvanceMs(5000);
  // Ensures a wait is actually pending, so the cancel has something to drop.
  ASSERT_GT(executor.pending_count(), 0u);
  tolm->CancelOutstandingSubscriptions();
  EXPECT_THAT(events, ElementsAre("A:CANCELLED"));
  const size_t posted = executor.posted().size();
  const int64_t asked_at = executor.now_ms();
  Subscribe("B");
  // A newly posted task shows B started its own wait instead of inheriting A's dropped one.
  EXPECT_GT(executor.posted().size(), posted) << "B waits for a token of its own";
  ASSERT_TRUE(RunUntilRequest());
  EXPECT_EQ(Subscriber(0), "subscriber-B");
  // B waited a full token from its own request, not only the remainder of A's dropped wait.
  EXPECT_GE(executor.now_ms() - asked_at, 10000);
  // Running everything, A's stale tasks included, still yields exactly one request, B's.
  executor.RunAll();
  EXPECT_EQ(requests(), 1u);
  Reply(0, 200, "{}");
  executor.RunAll();
  EXPECT_EQ(requests(), 1u);
  EXPECT_THAT(events, ElementsAre("A:CANCELLED", "B:SUCCESS"));
}

// Initialize and PurgeAuthData cancel the waiting requests first, and only
// then ask the held connection to end.
TEST(PirouTableTest, WaitingRequestsAreCancelledBeforeTheDisconnect) {
  // Both operations must cancel the queued subscription before ending the held stream connection.
  const std::vector<std::pair<const char*, std::function<void(Tolm*)>>> operations = {
      {"initialize",
       [](Tolm* tolm) { tolm->Initialize(TolmAuthData(), [](Status, const TolmAuthData&) {}); }},
      {"purge", [](Tolm* tolm) { tolm->PurgeAuthData(TokenAuth("t"), [](Status) {}); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.first);
    PirouHarness t;
    t.MakeTolm();
    // Connect sends the stream request at once, without waiting for a token, so it is request 0.
    t.tolm->Connect(
        TokenAuth("t"), [](Status) {}, [](Status, const std::string&, int64_t) {});
    ASSERT_EQ(t.requests(), 1u);
    // A 200 opens the stream, so there is a live connection for the operation to end.
    t.Open(0, 200);
    t.Subscribe("A");
    std::vector<bool> cancelled_then;
    // Records, from inside A's cancellation, whether the stream was already cancelled at that
    // moment.
    t.on_done = [&] { cancelled_then.push_back(t.cancelled(0)); };
    operation.second(t.tolm.get());
    EXPECT_THAT(t.events, ElementsAre("A:CANCELLED"));
    // False: A's CANCELLED is delivered before the disconnect is asked for.
    EXPECT_THAT(cancelled_then, ElementsAre(false));
    EXPECT_TRUE(t.cancelled(0));
  }
}

// Topic operations share the connection's backoff: a topic's success starts
// the connection's next delay over.
TEST_F(PirouTest, TopicSuccessResetsTheSharedBackoff) {
  MakeManager();
  // The subscription request goes out first, so the registration started next is request 1.
  manager->SubscribeToMyVessa("acc", "sub", Done("S"));
  ASSERT_TRUE(RunUntilRequest());
  manager->Start(
      TolmAuthData(), -1, [](Status, const TolmAuthData&) {}, [](const std::string&, int64_t) {},
      [](Status) {});
  ASSERT_EQ(requests(), 2u);
  // A failed registration schedules its retry at the start delay, 1000 ms.
  Fail(1, vessa::ds::NETWORK_TRANSPORT_ERROR);
  ASSERT_EQ(executor.last_posted().delay_ms, 1000u);
  // The topic's success resets the delay shared with the connection.
  Reply(0, 200, "{}");
  EXPECT_THAT(events, ElementsAre("S:SUCCESS"));
  ASSERT_TRUE(RunUntilRequest());  // the registration's retry
  Fail(2, vessa::ds::NETWORK_TRANSPORT_ERROR);
  // Again 1000 ms rather than a grown delay, which shows the topic success reset it.
  EXPECT_EQ(executor.last_posted().delay_ms, 1000u);
}

TEST_F(PirouTest, AccessTokenWithALineBreakIsNeverSent) {
  MakeTolm();
  tolm->Subscribe("good", "subscriber-A", "Vessa", Done("A"));
  // B is queued last, so under newest-first pacing it is handled first and refused before any
  // request is built.
  tolm->Subscribe("evil\r\nX-Injected: 1", "subscriber-B", "Vessa", Done("B"));
  // Runs only until the first completion, so A's request is not yet sent when the checks below
  // run.
  while (events.empty() && executor.RunNext()) {
  }
  EXPECT_THAT(events, ElementsAre("B:INVALID_ARGUMENT"));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(Logged(kError, "Header Authorization holds a line break, request not sent"), 1);
  // The request behind it still goes out.
  ASSERT_TRUE(RunUntilRequest());
  // The refusal does not stall the queue: A is sent as request 0.
  EXPECT_EQ(Subscriber(0), "subscriber-A");
}

// A token that can never go into the Authorization header is refused before
// any request; retrying cannot change it, so each manager operation ends at
// once with INVALID_ARGUMENT. A subscriber token goes into the URL escaped,
// so a line break there is sent like any other byte.
TEST(PirouTableTest, ManagerOperationWithAnUnsendableTokenFailsOnce) {
  using Operation = std::function<void(PushNotificationManager*, const std::string& access,
                                       const std::string& subscriber, const Tolm::StatusCallback&)>;
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"my vessa", [](PushNotificationManager* m, const std::string& a, const std::string& s,
                      const Tolm::StatusCallback& cb) { m->SubscribeToMyVessa(a, s, cb); }},
      {"team vessa",
       [](PushNotificationManager* m, const std::string& a, const std::string& s,
          const Tolm::StatusCallback& cb) { m->SubscribeToTeamVessa(a, s, "abc", cb); }},
      {"leave team vessa",
       [](PushNotificationManager* m, const std::string& a, const std::string& s,
          const Tolm::StatusCallback& cb) { m->UnsubscribeFromTeamVessa(a, s, "abc", cb); }},
  };
  for (const auto& operation : operations) {
    // Three forms of line break, each on a fresh harness.
    for (const char* access : {"acc\r\nX-Injected: 1", "acc\n", "acc\r"}) {
      SCOPED_TRACE(operation.first);
      PirouHarness t;
      t.MakeManager();
      operation.second(t.manager.get(), access, "sub", t.Done("S"));
      // Runs every posted task, so a retry would show up as a request or a "TOLM failed" log.
      t.executor.RunAll(1000);
      EXPECT_THAT(t.events, ElementsAre("S:INVALID_ARGUMENT"));
      EXPECT_EQ(t.requests(), 0u);
      // No retry is logged: the refusal is final at once.
      EXPECT_EQ(t.log->CountContaining(kError, "TOLM failed"), 0);
      EXPECT_EQ(t.Logged(kError, "Header Authorization holds a line break, request not sent"), 1);
    }
    SCOPED_TRACE(std::string(operation.first) + ", line break in the subscriber token");
    PirouHarness t;
    t.MakeManager();
    operation.second(t.manager.get(), "acc", "sub\r\nX: 1", t.Done("S"));
    ASSERT_TRUE(t.RunUntilRequest());
    // The line break, colon and space are percent-escaped in the query, and the request succeeds
    // like any other.
    EXPECT_EQ(t.Subscriber(0), "sub%0D%0AX%3A%201");
    t.Reply(0, 200, "{}");
    EXPECT_THAT(t.events, ElementsAre("S:SUCCESS"));
  }
}

// The manager names topics itself: "Vessa" for my-vessa, and "team-vessa-" followed by the id for
// team operations.
TEST(PirouTableTest, ManagerOperationsNameTheirTopics) {
  struct Case {
    std::function<void(PushNotificationManager*, const Tolm::StatusCallback&)> call;
    HttpMethod method;
    std::string url;
    std::string body;
  };
  const std::string u = kTopicsUrl;
  const std::vector<Case> cases = {
      {[](PushNotificationManager* m, const Tolm::StatusCallback& cb) {
         m->SubscribeToMyVessa("acc", "sub", cb);
       },
       HttpMethod::POST, u + "?subscriber_token=sub", "{'public_topic_name': 'Vessa'}"},
      {[](PushNotificationManager* m, const Tolm::StatusCallback& cb) {
         m->SubscribeToTeamVessa("acc", "sub", "abc", cb);
       },
       HttpMethod::POST, u + "?subscriber_token=sub",
       "{'public_topic_name': 'team-vessa-abc', 'is_public': true}"},
      {[](PushNotificationManager* m, const Tolm::StatusCallback& cb) {
         m->UnsubscribeFromTeamVessa("acc", "sub", "abc", cb);
       },
       HttpMethod::DELETE, u + "team-vessa-abc?subscription.is_public=true&subscriber_token=sub",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.body);
    PirouHarness t;
    t.MakeManager();  // never started: subscriptions do not need it
    c.call(t.manager.get(), t.Done("S"));
    ASSERT_TRUE(t.RunUntilRequest());
    EXPECT_EQ(t.at(0).request.http_method, c.method);
    EXPECT_EQ(t.url(0), c.url);
    EXPECT_EQ(t.body(0), c.body);
    t.Reply(0, 200, "{}");
    EXPECT_THAT(t.events, ElementsAre("S:SUCCESS"));
  }
}

TEST_F(PirouTest, ManagerRetriesUntilAFinalStatus) {
  MakeManager();
  manager->SubscribeToMyVessa("acc", "sub", Done("S"));
  // Four transport failures in a row: each is retried and none reaches the callback.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(RunUntilRequest());
    Fail(last(), vessa::ds::NETWORK_TRANSPORT_ERROR);
    EXPECT_THAT(events, IsEmpty());
  }
  // One retry log per failure, with the status named.
  EXPECT_EQ(Logged(kError, "TOLM failed with error NETWORK_TRANSPORT_ERROR, schedule retry"), 4);
  ASSERT_TRUE(RunUntilRequest());
  Reply(last(), 200, "{}");
  EXPECT_THAT(events, ElementsAre("S:SUCCESS"));
  // After the success nothing further is sent: the operation is finished.
  EXPECT_FALSE(RunUntilRequest());
}

TEST_F(PirouTest, ManagerHandsFinalStatusesToTheCallbackOnce) {
  MakeManager();
  manager->SubscribeToMyVessa("acc", "sub", Done("S"));
  ASSERT_TRUE(RunUntilRequest());
  // 401 is final: it reaches the callback at once, with no retry.
  Reply(0, 401, "denied");
  EXPECT_THAT(events, ElementsAre("S:AUTH_ERROR"));
  // No registration starts over: the only request was the subscription.
  EXPECT_FALSE(RunUntilRequest());
  EXPECT_EQ(requests(), 1u);
}

TEST_F(PirouTest, RestartCancelsWaitingSubscriptions) {
  MakeManager();
  TolmAuthData stored;
  stored.token.set_value("stored-token");
  // Started with a stored token, so Restart has a running manager to restart.
  manager->Start(
      stored, -1, [](Status, const TolmAuthData&) {}, [](const std::string&, int64_t) {},
      [](Status) {});
  manager->SubscribeToMyVessa("acc", "sub-1", Done("S1"));
  manager->SubscribeToTeamVessa("acc", "sub-2", "abc", Done("S2"));
  manager->Restart();
  // Both queued subscriptions are cancelled synchronously inside Restart, the newest (S2) first.
  EXPECT_THAT(events, ElementsAre("S2:CANCELLED", "S1:CANCELLED"));
  // Nothing is retried, and the token that arrives finds no request.
  for (const auto& posted : executor.posted()) EXPECT_EQ(posted.function, "GetTokenInternal");
  const size_t sent = requests();
  executor.RunAll();
  // Running those waits sends no request and delivers no further event.
  EXPECT_EQ(requests(), sent);
  EXPECT_EQ(events.size(), 2u);
}

// The host acts from inside the callback of the first subscription that a
// Restart or purge cancels. Only the subscriptions waiting when the
// operation began are cancelled: one the host asks for there waits for its
// token like any other. A host that drops the manager there hears nothing
// more.
TEST(PirouTableTest, HostActsInsideACancelledSubscriptionsCallback) {
  struct Operation {
    const char* name;
    std::function<void(PushNotificationManager*)> run;
  };
  const std::vector<Operation> operations = {
      {"Restart", [](PushNotificationManager* m) { m->Restart(); }},
      {"PurgeAuthData",
       [](PushNotificationManager* m) { m->PurgeAuthData(TokenAuth("t"), -1, [](Status) {}); }},
  };
  for (const Operation& operation : operations) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(std::string(operation.name) + (drop ? ", dropped" : ", subscribed again"));
      PirouHarness t;
      t.MakeManager();
      t.manager->Start(
          TokenAuth("t"), -1, [](Status, const TolmAuthData&) {},
          [](const std::string&, int64_t) {}, [](Status) {});
      t.manager->SubscribeToMyVessa("acc", "sub-1", t.Done("S1"));
      t.manager->SubscribeToMyVessa("acc", "sub-2", t.Done("S2"));
      bool acted = false;
      // `acted` makes only the first cancelled callback (S2's) act; later completions just record.
      t.on_done = [&] {
        if (acted) return;
        acted = true;
        if (drop) {
          // Drops the manager from inside S2's callback, so S1's cancellation is never delivered.
          t.manager.reset();
        } else {
          // S3 is asked for while the operation is still cancelling; it must not be among those
          // cancelled.
          t.manager->SubscribeToMyVessa("acc", "sub-3", t.Done("S3"));
        }
      };
      operation.run(t.manager.get());
      if (drop) {
        EXPECT_THAT(t.events, ElementsAre("S2:CANCELLED"));
        const size_t sent = t.requests();
        // After the drop, running every posted task sends nothing and delivers nothing.
        t.executor.RunAll();
        EXPECT_EQ(t.requests(), sent);
        EXPECT_THAT(t.events, ElementsAre("S2:CANCELLED"));
        continue;
      }
      EXPECT_THAT(t.events, ElementsAre("S2:CANCELLED", "S1:CANCELLED"));
      // The new subscription asks for a token of its own and goes out.
      ASSERT_TRUE(t.RunUntilRequest());
      // The last request is a topic subscription, S3's, not some other request the manager sends.
      ASSERT_EQ(t.KindOf(t.last()), Kind::kTopicSubscribe);
      EXPECT_EQ(t.Subscriber(t.last()), "sub-3");
      t.Reply(t.last(), 200, "{}");
      EXPECT_THAT(t.events, ElementsAre("S2:CANCELLED", "S1:CANCELLED", "S3:SUCCESS"));
    }
  }
}

TEST_F(PirouTest, EmptyArgumentsAreReportedAndStillRequested) {
  MakeManager();
  manager->SubscribeToTeamVessa("", "", "", Done("S"));
  // Each empty argument fails its own check, and all three are reported in argument order.
  EXPECT_THAT(FailedChecks(), ElementsAre("!access_token.empty()", "!subscriber_token.empty()",
                                          "!team_vessa_id.empty()"));
  // Despite the failed checks, the request is still built and sent with the empty values.
  ASSERT_TRUE(RunUntilRequest());
  EXPECT_EQ(url(0), std::string(kTopicsUrl) + "?subscriber_token=");
  // Index 1 is the Authorization header, by the header order the first table test checks.
  EXPECT_EQ(at(0).request.headers.at(1).second, "OAuth ");
  EXPECT_EQ(body(0), "{'public_topic_name': 'team-vessa-', 'is_public': true}");
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
