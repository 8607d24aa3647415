// The push-notification manager through its public interface, against a fake
// host: every request is answered step by step, every retry waits on the fake
// executor's virtual clock.
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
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
using ::kobal::testing::kCheckinBase;
using ::kobal::testing::kConnectionBase;
using ::kobal::testing::kEntity;
using ::kobal::testing::Kind;
using ::kobal::testing::kPirouBase;
using ::kobal::testing::kRegistrationBase;
using ::kobal::testing::kStreamBase;
using ::kobal::testing::Options;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::Split;
using ::kobal::testing::StreamData;
using ::kobal::testing::StreamDrainNotice;
using ::kobal::testing::StreamFrame;
using ::kobal::testing::StreamMessageOfDeath;
using ::kobal::testing::TokenAuth;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace v1alpha1 = ::orvane::brasco::wendle::connection::v1alpha1;

// Holds characters that the bind URL escapes, and is long enough to be shown
// masked rather than starred out.
constexpr char kToken[] = "abcd/secret+token=wxyz";
constexpr char kEscapedToken[] = "abcd%2Fsecret%2Btoken%3Dwxyz";
constexpr char kMaskedToken[] = "abcd**************wxyz";

std::string SubscribeUrl() { return std::string(kStreamBase) + "/wendle/connect/subscribe"; }
std::string BindUrl(const std::string& escaped_token) {
  return std::string(kStreamBase) + "/wendle/connect/bind?token=" + escaped_token;
}
std::string AckUrl() { return std::string(kStreamBase) + "/wendle/connect/ack"; }

// The fake host with a manager and a record of everything the manager hands
// to the host's callbacks.
class ManagerHarness : public PushTestHost {
 public:
  void Make(const PushNotificationManagerOptions& options = Options()) {
    manager =
        std::make_unique<PushNotificationManager>(options, &network, &metrics, &executor, &http);
  }

  void Start(const TolmAuthData& auth = TolmAuthData(), int64_t max_retries = -1) {
    manager->Start(
        auth, max_retries,
        [this](Status status, const TolmAuthData& auth_data) {
          connections.push_back(status);
          connection_auth.push_back(auth_data);
          if (on_connection) on_connection(status);
        },
        [this](const std::string& topic, int64_t change_log) {
          notifications.emplace_back(topic, change_log);
          if (on_notification) on_notification();
        },
        [this](Status status) { failures.push_back(status); });
  }

  // Answers subscribe request `i` with a registration token.
  void Register(size_t i, const std::string& token = kToken) {
    Reply(i, 200, "{\"token\": \"" + token + "\"}");
  }

  // Starts from empty auth data and gets the bind accepted; returns the bind
  // request's index.
  size_t StartConnected() {
    Start();
    Register(Latest(Kind::kRegistration));
    size_t bind = Latest(Kind::kDownstream);
    Open(bind, 200);
    return bind;
  }

  std::unique_ptr<PushNotificationManager> manager;
  std::vector<Status> connections;
  std::vector<TolmAuthData> connection_auth;
  std::vector<std::pair<std::string, int64_t>> notifications;
  std::vector<Status> failures;
  std::function<void(Status)> on_connection;
  std::function<void()> on_notification;
  // The network listener as the host holds it, past the manager.
  std::function<void(bool)> network_listener;
};

class ManagerTest : public ::testing::Test, public ManagerHarness {};

TEST_F(ManagerTest, ConstructorReportsMissingOptionsAndGoesOn) {
  struct Case {
    const char* name;
    std::function<void(PushNotificationManagerOptions*)> change;
    std::vector<std::string> checks;
  };
  const std::vector<Case> cases = {
      {"complete options", [](PushNotificationManagerOptions*) {}, {}},
      {"backoff left at its zero defaults",
       [](PushNotificationManagerOptions* o) {
         o->exponential_backoff_start_ms = 0;
         o->exponential_backoff_limit_ms = 0;
         o->exponential_backoff_multiplier = 0;
       },
       {"options.exponential_backoff_start_ms", "options.exponential_backoff_limit_ms",
        "options.exponential_backoff_multiplier"}},
      {"negative start and limit, zero multiplier",
       [](PushNotificationManagerOptions* o) {
         o->exponential_backoff_start_ms = -1;
         o->exponential_backoff_limit_ms = -60000;
         o->exponential_backoff_multiplier = 0;
       },
       {"options.exponential_backoff_start_ms", "options.exponential_backoff_limit_ms",
        "options.exponential_backoff_multiplier"}},
      // Values that pace, however unusual.
      {"limit below the start, multiplier below 1",
       [](PushNotificationManagerOptions* o) {
         o->exponential_backoff_start_ms = 1500;
         o->exponential_backoff_limit_ms = 400;
         o->exponential_backoff_multiplier = -3;
       },
       {}},
      {"no entity and no stream base",
       [](PushNotificationManagerOptions* o) {
         o->wendle_stream_base_uri.clear();
         o->tolm_authorized_entity.clear();
       },
       {"!options.tolm_authorized_entity.empty()", "!options.wendle_stream_base_uri.empty()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    PushNotificationManagerOptions options = Options();
    c.change(&options);
    int is_online_before = network.is_online_calls;
    Make(options);
    EXPECT_EQ(FailedChecks(), c.checks);
    EXPECT_EQ(network.is_online_calls, is_online_before + 1);
    EXPECT_TRUE(static_cast<bool>(network.listener));
    EXPECT_EQ(requests(), 0u);
  }
}

TEST_F(ManagerTest, NewOptionsRecordHoldsItsDefaults) {
  PushNotificationManagerOptions options;
  EXPECT_EQ(options.tolm_implementation_type, TolmImplementationType::WENDLE_STREAM);
  EXPECT_EQ(options.tolm_token_ttl_secs, 604800);
  EXPECT_EQ(options.wendle_stream_max_idle_secs, 60);
  EXPECT_EQ(options.wendle_connection_max_idle_secs, 60);
  EXPECT_EQ(options.exponential_backoff_start_ms, 0);
  EXPECT_EQ(options.tolm_authorized_entity.size(), 12u);
  EXPECT_FALSE(options.wendle_stream_base_uri.empty());
  EXPECT_FALSE(options.pirou_base_uri.empty());
}

// Empty auth data, subscribe, bind, frames cut across chunks, one
// acknowledgement at a time, notifications with their change-log numbers, a
// drain and the reconnection.
TEST_F(ManagerTest, MainRoadOverTheStreamTransport) {
  Make();
  Start();
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kRegistration));
  const size_t registration = Latest(Kind::kRegistration);
  EXPECT_EQ(at(registration).request.http_method, HttpMethod::POST);
  EXPECT_EQ(url(registration), SubscribeUrl());
  EXPECT_EQ(body(registration), "authorized_entity=123456789012&ttl=604800");

  Register(registration);
  EXPECT_EQ(Logged(kInfo, "Successfully initialized PushNotificationManager."), 1);
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kRegistration, Kind::kDownstream));
  const size_t bind = Latest(Kind::kDownstream);
  EXPECT_EQ(at(bind).request.http_method, HttpMethod::GET);
  EXPECT_EQ(url(bind), BindUrl(kEscapedToken));
  EXPECT_THAT(connections, IsEmpty());

  Open(bind, 200);
  ASSERT_THAT(connections, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_EQ(connection_auth[0].token.value(), kToken);
  EXPECT_GT(connection_auth[0].token.creation_time_ms(), 0);
  EXPECT_TRUE(connection_auth[0].credentials.client_id().empty());
  // The token is never written out whole.
  EXPECT_EQ(Logged(kFine, std::string("TOLM token = ") + kMaskedToken), 1);
  for (LogLevel level : {kFine, kInfo, kError}) EXPECT_EQ(log->CountContaining(level, "secret"), 0);

  const std::string frames = StreamData("m1", "Vessa", R"({"version":"41"})") +
                             StreamData("m2", "team-vessa-7", R"({"version":7})");
  Feed(bind, Split(frames, 7));
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kRegistration, Kind::kDownstream, Kind::kAck))
      << "the second message waits for the first acknowledgement";
  const size_t first_ack = Latest(Kind::kAck);
  EXPECT_EQ(url(first_ack), AckUrl());
  EXPECT_EQ(body(first_ack), "{'token': 'abcd/secret+token=wxyz',message_id: 'm1'}");
  EXPECT_THAT(notifications, IsEmpty());

  Reply(first_ack, 200, "");
  EXPECT_THAT(notifications, ElementsAre(Pair("Vessa", 42)));
  ASSERT_EQ(requests(), 4u);
  ASSERT_EQ(Count(Kind::kAck), 2u);
  const size_t second_ack = Latest(Kind::kAck);
  EXPECT_EQ(body(second_ack), "{'token': 'abcd/secret+token=wxyz',message_id: 'm2'}");
  Reply(second_ack, 200, "");
  EXPECT_THAT(notifications, ElementsAre(Pair("Vessa", 42), Pair("team-vessa-7", 8)));

  Feed(bind, {StreamDrainNotice()});
  End(bind, vessa::ds::SUCCESS);
  EXPECT_EQ(Logged(kInfo, "TOLM connection drained, re-connecting"), 1);
  ASSERT_EQ(requests(), 5u);
  ASSERT_EQ(Count(Kind::kDownstream), 2u);
  const size_t rebind = Latest(Kind::kDownstream);
  EXPECT_EQ(url(rebind), BindUrl(kEscapedToken));
  Open(rebind, 200);
  EXPECT_EQ(connections.size(), 1u) << "a reconnection after a drain is not reported";

  EXPECT_THAT(failures, IsEmpty());
  EXPECT_THAT(metrics.assertion_ids(), IsEmpty());
  EXPECT_EQ(executor.pending_count(), 0u);
}

TEST_F(ManagerTest, StoredAuthDataIsReusedWithoutRegistering) {
  Make();
  Start(TokenAuth("stored-token"));
  EXPECT_EQ(Logged(kInfo, "Reusing TOLM auth_data"), 1);
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kDownstream)) << "no registration";
  const size_t bind = Latest(Kind::kDownstream);
  EXPECT_EQ(url(bind), BindUrl("stored-token"));
  Open(bind, 200);
  ASSERT_THAT(connections, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_EQ(connection_auth[0], TokenAuth("stored-token"));
}

TEST_F(ManagerTest, RestartRegistersAgainAfterEndingTheConnection) {
  Make();
  size_t bind = StartConnected();
  const size_t before = requests();
  manager->Restart();
  EXPECT_TRUE(cancelled(bind));
  EXPECT_EQ(requests(), before) << "nothing is sent before the connection has ended";

  End(bind, vessa::ds::CANCELLED);
  EXPECT_EQ(Logged(kInfo, "TOLM connection successfully disconnected, running callback"), 1);
  ASSERT_EQ(requests(), before + 1);
  EXPECT_EQ(KindOf(last()), Kind::kRegistration);
  EXPECT_THAT(connections, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_THAT(failures, IsEmpty());
}

TEST_F(ManagerTest, SecondStartReportsAndInitializesAgain) {
  Make();
  Start(TokenAuth("first-token"), 3);
  const size_t first = Latest(Kind::kDownstream);
  EXPECT_THAT(FailedChecks(), IsEmpty());
  Start(TokenAuth("second-token"), 0);
  EXPECT_THAT(FailedChecks(), ElementsAre("!on_connection_callback_", "!notification_callback_"));
  // The first connection ends before the second begins.
  EXPECT_TRUE(cancelled(first));
  EXPECT_EQ(Count(Kind::kDownstream), 1u);
  End(first, vessa::ds::CANCELLED);
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kDownstream, Kind::kDownstream));
  const size_t second = Latest(Kind::kDownstream);
  EXPECT_EQ(url(second), BindUrl("second-token"));
  // The new limit applies: the first counted failure stops.
  Open(second, 503);
  End(second, vessa::ds::SUCCESS);
  EXPECT_THAT(failures, ElementsAre(vessa::ds::TEMPORARILY_UNAVAILABLE));
}

TEST(ManagerTableTest, FailuresAreRetriedWithGrowingDelaysUpToTheLimit) {
  struct Case {
    int64_t max_retries;
    int failures;
    std::vector<uint64_t> delays;
    bool stops;
  };
  const std::vector<Case> cases = {
      {0, 1, {}, true},
      {2, 3, {1000, 2000}, true},
      {-1, 8, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}, false},
      {-7, 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max_retries " + std::to_string(c.max_retries));
    ManagerHarness host;  // a fresh host per case
    host.Make();
    host.Start(TolmAuthData(), c.max_retries);
    for (int i = 0; i < c.failures; ++i) {
      ASSERT_EQ(host.Count(Kind::kRegistration), static_cast<size_t>(i + 1));
      host.Fail(host.Latest(Kind::kRegistration), vessa::ds::NETWORK_TRANSPORT_ERROR);
      host.executor.RunNext();
    }
    EXPECT_EQ(host.PostedDelays(), c.delays);
    for (const auto& posted : host.executor.posted()) EXPECT_EQ(posted.function, "HandleStatus");
    EXPECT_EQ(host.Logged(kError, "TOLM failed with error NETWORK_TRANSPORT_ERROR, schedule retry"),
              static_cast<int>(c.delays.size()));
    EXPECT_EQ(host.log->CountContaining(kFine, "Scheduling HandleStatus with delay"),
              static_cast<int>(c.delays.size()));
    if (c.stops) {
      EXPECT_EQ(host.Logged(kError,
                            "TOLM failed with error NETWORK_TRANSPORT_ERROR and exceeded maximum "
                            "number of retries (" +
                                std::to_string(c.max_retries) + "), stop"),
                1);
      EXPECT_THAT(host.failures, ElementsAre(vessa::ds::NETWORK_TRANSPORT_ERROR));
    } else {
      EXPECT_THAT(host.failures, IsEmpty());
    }
  }
}

TEST_F(ManagerTest, ASuccessClearsTheRetryCount) {
  Make();
  Start(TokenAuth("stored-token"), 1);
  // One counted failure of the bind...
  Open(Latest(Kind::kDownstream), 503);
  End(Latest(Kind::kDownstream), vessa::ds::SUCCESS);
  executor.RunNext();
  // ...then an accepted connection, whose end is the first failure again.
  ASSERT_EQ(Count(Kind::kDownstream), 2u);
  Open(Latest(Kind::kDownstream), 200);
  End(Latest(Kind::kDownstream), vessa::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_THAT(failures, IsEmpty());
  executor.RunNext();
  ASSERT_EQ(Count(Kind::kDownstream), 3u);
  Open(Latest(Kind::kDownstream), 503);
  End(Latest(Kind::kDownstream), vessa::ds::SUCCESS);
  EXPECT_THAT(failures, ElementsAre(vessa::ds::TEMPORARILY_UNAVAILABLE));
  EXPECT_THAT(connections,
              ElementsAre(vessa::ds::TEMPORARILY_UNAVAILABLE, vessa::ds::SUCCESS,
                          vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::TEMPORARILY_UNAVAILABLE));
}

TEST_F(ManagerTest, OfflineFailuresWaitForTheNetwork) {
  // Offline at construction, before the listener is first called: the
  // notifier knows it from IsOnline alone.
  network.online = false;
  network.call_listener_on_register = false;
  Make();
  Start(TolmAuthData(), 0);
  Fail(Latest(Kind::kRegistration), vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
  EXPECT_EQ(executor.pending_count(), 0u);
  EXPECT_EQ(log->CountContaining(kError, "TOLM failed"), 0);
  EXPECT_EQ(requests(), 1u);
  EXPECT_THAT(failures, IsEmpty()) << "offline never counts, even with limit 0";

  network.SetOnline(true);
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kRegistration, Kind::kRegistration))
      << "the retry runs when the network comes back";

  // Online, the same status waits for the backoff, without an error line.
  Fail(Latest(Kind::kRegistration), vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(executor.pending_count(), 1u);
  EXPECT_EQ(executor.last_posted().delay_ms, 1000u);
  EXPECT_EQ(log->CountContaining(kError, "TOLM failed"), 0);
  executor.RunNext();
  EXPECT_EQ(Count(Kind::kRegistration), 3u);
}

TEST(ManagerTableTest, AuthenticationErrors) {
  {
    // AUTH_ERROR of a registration reported with empty auth data ends the
    // run.
    ManagerHarness t;
    t.Make();
    t.Start();
    t.Fail(t.Latest(Kind::kRegistration), vessa::ds::AUTH_ERROR);
    EXPECT_THAT(t.failures, ElementsAre(vessa::ds::AUTH_ERROR));
    EXPECT_EQ(t.requests(), 1u);
  }
  {
    // AUTH_ERROR of a connection with stored auth data registers again at
    // once, whatever the limit.
    ManagerHarness t;
    t.Make();
    t.Start(TokenAuth("stale"), 0);
    const size_t bind = t.Latest(Kind::kDownstream);
    t.Open(bind, 401);
    t.End(bind, vessa::ds::SUCCESS);
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::AUTH_ERROR));
    EXPECT_EQ(t.connection_auth[0], TokenAuth("stale"));
    ASSERT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream, Kind::kRegistration));
    EXPECT_EQ(t.executor.pending_count(), 0u);
    EXPECT_THAT(t.failures, IsEmpty());
    EXPECT_THAT(t.network.http_errors, ElementsAre(::kobal::testing::FakeNetworkDelegate::HttpError{
                                           TolmImplementationType::WENDLE_STREAM, 401}));
  }
}

// A service that issues tokens but refuses to bind them: the fresh
// registrations that follow are paced by the backoff instead of looping
// without pause, and the run never ends in the failure callback.
TEST_F(ManagerTest, RefusedBindOfFreshAuthDataIsPacedByTheBackoff) {
  Make();
  Start(TolmAuthData(), 0);
  const std::vector<uint64_t> expected_delays = {1000, 2000, 4000, 8000};
  for (size_t round = 0; round < expected_delays.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(KindOf(last()), Kind::kRegistration);
    Register(last(), "fresh-token-" + std::to_string(round));
    ASSERT_EQ(KindOf(last()), Kind::kDownstream);
    const size_t bind = last();
    ASSERT_EQ(url(bind), BindUrl("fresh-token-" + std::to_string(round)));
    Open(bind, 401);
    End(bind, vessa::ds::SUCCESS);
    EXPECT_EQ(last(), bind) << "no registration at once";
    ASSERT_EQ(executor.pending_count(), 1u);
    EXPECT_EQ(executor.last_posted().delay_ms, expected_delays[round]);
    executor.RunNext();
  }
  EXPECT_THAT(failures, IsEmpty());

  // Once a connection has delivered a notification, a later authentication
  // error registers at once again, with the backoff started over.
  Register(Latest(Kind::kRegistration), "good-token");
  const size_t bind = Latest(Kind::kDownstream);
  Open(bind, 200);
  Feed(bind, {StreamData("m1", "Vessa", R"({"version":"1"})")});
  Reply(Latest(Kind::kAck), 200, "");
  EXPECT_THAT(notifications, ElementsAre(Pair("Vessa", 2)));
  End(bind, vessa::ds::SUCCESS);  // drained
  const size_t rebind = Latest(Kind::kDownstream);
  ASSERT_NE(rebind, bind);
  Open(rebind, 401);
  End(rebind, vessa::ds::SUCCESS);
  EXPECT_EQ(KindOf(last()), Kind::kRegistration);
  EXPECT_EQ(executor.pending_count(), 0u);
  Register(last(), "fresh-again");
  Open(Latest(Kind::kDownstream), 401);
  End(Latest(Kind::kDownstream), vessa::ds::SUCCESS);
  ASSERT_EQ(executor.pending_count(), 1u);
  EXPECT_EQ(executor.last_posted().delay_ms, 1000u);
  EXPECT_THAT(failures, IsEmpty());
}

// A cancellation, the service's message of death among them, calls the
// failure callback at once, after the connection callback where the
// connection ended so.
TEST(ManagerTableTest, CancellationEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&)> cancel;
    size_t notifications;
    std::vector<Status> connections;
  };
  auto death = [](Status host_end) {
    return [host_end](ManagerHarness& t) {
      const size_t bind = t.StartConnected();
      t.Feed(bind, {StreamMessageOfDeath()});
      EXPECT_TRUE(t.cancelled(bind));
      t.End(bind, host_end);
    };
  };
  const std::vector<Case> cases = {
      {"initialization",
       [](ManagerHarness& t) {
         t.Start();
         t.Fail(t.Latest(Kind::kRegistration), vessa::ds::CANCELLED);
       },
       0,
       {}},
      {"connection",
       [](ManagerHarness& t) { t.End(t.StartConnected(), vessa::ds::CANCELLED); },
       0,
       {vessa::ds::SUCCESS, vessa::ds::CANCELLED}},
      {"acknowledgement",
       [](ManagerHarness& t) {
         t.Feed(t.StartConnected(), {StreamData("m1", "Vessa", R"({"version":"1"})")});
         t.Fail(t.Latest(Kind::kAck), vessa::ds::CANCELLED);
       },
       1,
       {vessa::ds::SUCCESS}},
      {"message of death, ended CANCELLED",
       death(vessa::ds::CANCELLED),
       0,
       {vessa::ds::SUCCESS, vessa::ds::CANCELLED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make();
    c.cancel(t);
    EXPECT_THAT(t.failures, ElementsAre(vessa::ds::CANCELLED));
    EXPECT_EQ(t.connections, c.connections);
    EXPECT_EQ(t.notifications.size(), c.notifications);
    EXPECT_EQ(t.executor.pending_count(), 0u);
    EXPECT_EQ(t.log->CountContaining(kError, "TOLM failed"), 0);
  }
}

// A message of death ends the connection with the status the host ends the
// cancelled request with, handled as any other end of a connection.
TEST(ManagerTableTest, MessageOfDeathEndsWithTheHostsStatus) {
  struct Case {
    Status host_end;
    size_t retries;
    size_t timeouts;
  };
  const Case cases[] = {
      {vessa::ds::NETWORK_TRANSPORT_ERROR, 1, 0},
      {vessa::ds::TIMEOUT_EXCEEDED, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_end);
    ManagerHarness t;
    t.Make();
    const size_t bind = t.StartConnected();
    t.Feed(bind, {StreamMessageOfDeath()});
    ASSERT_TRUE(t.cancelled(bind));
    t.End(bind, c.host_end);
    EXPECT_THAT(t.failures, IsEmpty());
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::SUCCESS, c.host_end));
    EXPECT_EQ(t.executor.pending_count(), c.retries);
    EXPECT_EQ(t.network.timeouts.size(), c.timeouts);
  }
}

TEST_F(ManagerTest, UndefinedStatusNumberIsRetriedWithAnEmptyName) {
  Make();
  Start();
  Fail(Latest(Kind::kRegistration), static_cast<vessa::ds::Status>(231));
  EXPECT_EQ(Logged(kError, "TOLM failed with error , schedule retry"), 1);
  EXPECT_EQ(executor.pending_count(), 1u);
}

TEST_F(ManagerTest, FailedAcknowledgementIsDeliveredThenRetriedByReconnecting) {
  Make();
  size_t bind = StartConnected();
  Feed(bind, {StreamData("m1", "Vessa", R"({"version":"10"})")});
  Reply(Latest(Kind::kAck), 500, "oops");
  EXPECT_THAT(notifications, ElementsAre(Pair("Vessa", 11)));
  EXPECT_EQ(Logged(kError, "TOLM failed with error TEMPORARILY_UNAVAILABLE, schedule retry"), 1);
  ASSERT_EQ(executor.pending_count(), 1u);
  executor.RunNext();
  EXPECT_TRUE(cancelled(bind)) << "the live connection ends before the new one";
  EXPECT_EQ(Count(Kind::kDownstream), 1u);
  End(bind, vessa::ds::CANCELLED);
  ASSERT_EQ(Count(Kind::kDownstream), 2u);
  EXPECT_EQ(url(Latest(Kind::kDownstream)), BindUrl(kEscapedToken));
  EXPECT_THAT(failures, IsEmpty());
}

// The stream delegate cancels its own request on an oversized frame: whatever
// status the host ends that request with, the manager retries it and never
// treats it as final, so that one oversized frame cannot stop it for good.
TEST(ManagerTableTest, OversizedStreamIsNotAFinalCancellation) {
  for (Status host_status : {vessa::ds::CANCELLED, vessa::ds::NETWORK_TRANSPORT_ERROR}) {
    SCOPED_TRACE(std::string("ended with ") + StatusName(host_status));
    ManagerHarness t;
    t.Make();
    size_t bind = t.StartConnected();
    t.Feed(bind, {"20000\n", std::string(10001, 'x')});
    EXPECT_TRUE(t.cancelled(bind));
    const size_t before = t.requests();
    t.End(bind, host_status);
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::SUCCESS, vessa::ds::TEMPORARILY_UNAVAILABLE));
    EXPECT_THAT(t.failures, IsEmpty());
    EXPECT_EQ(t.requests(), before);
    ASSERT_EQ(t.executor.pending_count(), 1u);
    t.executor.RunNext();
    ASSERT_EQ(t.requests(), before + 1);
    EXPECT_EQ(t.KindOf(t.last()), Kind::kDownstream);
    EXPECT_EQ(t.url(t.last()), BindUrl(kEscapedToken));
  }
}

// A service that accepts every connection and ends it at once. Until a
// connection delivers a notification or stays up for the backoff limit,
// every reconnection waits for a delay that grows to the limit as for
// refused connections; the retry count stays as it is for accepted
// connections, so the run never ends. A drain the service did not announce
// is not a failure: the host hears nothing of it, and the reconnection is
// paced all the same (announced drains: NoticedDrainsReconnectAtOnce). Once
// the service behaves, notifications flow and the backoff starts over.
TEST(ManagerTableTest, ConnectionsEndedAtOnceAreRetriedWithGrowingDelays) {
  // What follows the same end once a connection has done its work.
  enum class Then { kReconnectAtOnce, kReconnectAfterTheFirstDelay };
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&, size_t bind)> end;
    bool reported;  // the host's connection callback hears of the end
    Status status;
    Then then;
  };
  const std::vector<Case> cases = {
      {"oversized frame",
       [](ManagerHarness& t, size_t bind) {
         t.Feed(bind, {"20000\n", std::string(10001, 'x')});
         t.End(bind, vessa::ds::CANCELLED);
       },
       true, vessa::ds::TEMPORARILY_UNAVAILABLE, Then::kReconnectAfterTheFirstDelay},
      {"reset before any message",
       [](ManagerHarness& t, size_t bind) { t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR); },
       true, vessa::ds::NETWORK_TRANSPORT_ERROR, Then::kReconnectAfterTheFirstDelay},
      {"clean end without a notice",
       [](ManagerHarness& t, size_t bind) { t.End(bind, vessa::ds::SUCCESS); }, false,
       vessa::ds::SUCCESS, Then::kReconnectAtOnce},
  };
  const std::vector<uint64_t> delays = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make();
    t.Start(TolmAuthData(), 2);
    t.Register(t.Latest(Kind::kRegistration), "token-0");
    for (size_t round = 0; round < delays.size(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const size_t bind = t.Latest(Kind::kDownstream);
      const size_t before = t.requests();
      t.Open(bind, 200);
      c.end(t, bind);
      EXPECT_EQ(t.requests(), before) << "nothing goes out at once";
      ASSERT_EQ(t.executor.pending_count(), 1u);
      EXPECT_EQ(t.executor.last_posted().delay_ms, delays[round]);
      t.executor.RunNext();
      ASSERT_EQ(t.requests(), before + 1);
      ASSERT_EQ(t.KindOf(t.last()), Kind::kDownstream);
      ASSERT_EQ(t.url(t.last()), t.url(bind));
    }
    EXPECT_THAT(t.failures, IsEmpty());
    EXPECT_EQ(t.connections.size(), c.reported ? 2 * delays.size() : 1);

    // The service behaves: the notification goes through, and the backoff
    // starts over, so that the same end is handled as for a connection that
    // has done its work: a reconnection at once, or after the first delay.
    const size_t bind = t.Latest(Kind::kDownstream);
    t.Open(bind, 200);
    t.Feed(bind, {StreamData("m1", "Vessa", R"({"version":"41"})")});
    t.Reply(t.Latest(Kind::kAck), 200, "");
    EXPECT_THAT(t.notifications, ElementsAre(Pair("Vessa", 42)));
    const size_t before = t.requests();
    c.end(t, bind);
    if (c.reported) {
      EXPECT_EQ(t.connections.back(), c.status);
    }
    switch (c.then) {
      case Then::kReconnectAtOnce: {
        EXPECT_EQ(t.executor.pending_count(), 0u);
        ASSERT_EQ(t.requests(), before + 1);
        const size_t rebind = t.last();
        ASSERT_EQ(t.KindOf(rebind), Kind::kDownstream);
        EXPECT_EQ(t.url(rebind), t.url(bind));
        // The new connection has to prove itself in turn: ended at once, it
        // waits for the first delay.
        t.Open(rebind, 200);
        c.end(t, rebind);
        EXPECT_EQ(t.requests(), before + 1);
        ASSERT_EQ(t.executor.pending_count(), 1u);
        EXPECT_EQ(t.executor.last_posted().delay_ms, 1000u);
        EXPECT_EQ(t.connections.size(), 1u);
        break;
      }
      case Then::kReconnectAfterTheFirstDelay:
        ASSERT_EQ(t.executor.pending_count(), 1u);
        EXPECT_EQ(t.executor.last_posted().delay_ms, 1000u);
        break;
    }
    EXPECT_THAT(t.failures, IsEmpty());
  }
}

// A connection that stayed up for the backoff limit has done its work like
// one that delivered a notification: its end starts the backoff over, and a
// drain reconnects at once. One that ends a moment sooner does not.
TEST(ManagerTableTest, ConnectionUpForTheBackoffLimitStartsTheBackoffOver) {
  for (bool drain : {false, true}) {
    for (int64_t up_ms : {int64_t{59999}, int64_t{60000}}) {
      SCOPED_TRACE(std::string(drain ? "drained" : "reset") + " after " + std::to_string(up_ms));
      ManagerHarness t;
      t.Make();
      t.Start(TokenAuth("stored-token"));
      for (uint64_t delay : {1000u, 2000u}) {
        t.Open(t.Latest(Kind::kDownstream), 200);
        t.End(t.Latest(Kind::kDownstream), vessa::ds::NETWORK_TRANSPORT_ERROR);
        ASSERT_EQ(t.executor.last_posted().delay_ms, delay);
        t.executor.RunNext();
      }
      ASSERT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream, Kind::kDownstream, Kind::kDownstream));
      const size_t bind = t.Latest(Kind::kDownstream);
      t.Open(bind, 200);
      t.clock.AdvanceMs(up_ms);
      const size_t before = t.requests();
      t.End(bind, drain ? vessa::ds::SUCCESS : vessa::ds::NETWORK_TRANSPORT_ERROR);
      const bool proved = up_ms >= 60000;
      if (drain && proved) {
        EXPECT_EQ(t.executor.pending_count(), 0u);
        ASSERT_EQ(t.requests(), before + 1) << "reconnected at once";
        EXPECT_EQ(t.KindOf(t.last()), Kind::kDownstream);
        continue;
      }
      EXPECT_EQ(t.requests(), before);
      ASSERT_EQ(t.executor.pending_count(), 1u);
      EXPECT_EQ(t.executor.last_posted().delay_ms, proved ? 1000u : 4000u);
    }
  }
}

// The host ends a connection from inside its connection callback, on hearing
// that the service accepted it. That connection has proved nothing, and its
// acceptance must not count as up-time later on: the delays of the
// registrations that follow keep growing however long they take.
TEST(ManagerTableTest, ConnectionEndedInsideItsCallbackLeavesNoUpTime) {
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&)> inside;  // inside the callback
  };
  const std::vector<Case> cases = {
      {"Restart", [](ManagerHarness& t) { t.manager->Restart(); }},
      {"Start", [](ManagerHarness& t) { t.Start(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make();
    t.Start(TokenAuth("stored-token"));
    for (uint64_t delay : {1000u, 2000u}) {
      t.Open(t.Latest(Kind::kDownstream), 200);
      t.End(t.Latest(Kind::kDownstream), vessa::ds::NETWORK_TRANSPORT_ERROR);
      ASSERT_EQ(t.executor.last_posted().delay_ms, delay);
      t.executor.RunNext();
    }
    const size_t bind = t.Latest(Kind::kDownstream);
    t.on_connection = [&t, &c](Status status) {
      if (status == vessa::ds::SUCCESS) c.inside(t);
    };
    t.Open(bind, 200);
    t.on_connection = nullptr;
    EXPECT_TRUE(t.cancelled(bind));
    t.End(bind, vessa::ds::CANCELLED);
    t.clock.AdvanceMs(60000);  // the registration takes its time
    for (uint64_t delay : {4000u, 8000u, 16000u}) {
      const size_t before = t.requests();
      ASSERT_EQ(t.KindOf(t.last()), Kind::kRegistration);
      t.Fail(t.last(), vessa::ds::NETWORK_TRANSPORT_ERROR);
      ASSERT_EQ(t.executor.pending_count(), 1u);
      EXPECT_EQ(t.executor.last_posted().delay_ms, delay);
      t.executor.RunNext();
      ASSERT_EQ(t.requests(), before + 1);
    }
    EXPECT_THAT(t.failures, IsEmpty());
  }
}

TEST_F(ManagerTest, HostMayDropTheManagerFromItsCallback) {
  Make();
  Start(TokenAuth("stored-token"));
  on_connection = [this](Status) { manager.reset(); };
  Open(Latest(Kind::kDownstream), 503);
  End(Latest(Kind::kDownstream), vessa::ds::SUCCESS);
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(executor.pending_count(), 0u);
}

// Stored credentials that cannot go into a header fail the connection before
// any request is handed to the host, inside Start itself. The failure is
// retried like any other, and the host may drop the manager on hearing of it.
TEST(ManagerTableTest, ConnectionRefusedBeforeItsRequestGoesOut) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "manager dropped by the callback" : "manager kept");
    ManagerHarness t;
    t.Make(Options(TolmImplementationType::WENDLE_CONNECTION));
    TolmAuthData auth = ConnectionAuth();
    auth.credentials.set_version_info("v9\r\nX-Injected: 1");
    if (drop) t.on_connection = [&t](Status) { t.manager.reset(); };
    t.Start(auth);
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::INVALID_ARGUMENT));
    EXPECT_EQ(t.requests(), 0u);
    EXPECT_EQ(t.Logged(kError, "Header Authorization holds a line break, request not sent"), 1);
    EXPECT_EQ(t.manager == nullptr, drop);
    EXPECT_EQ(t.executor.pending_count(), drop ? 0u : 1u);
    EXPECT_THAT(t.failures, IsEmpty());
  }
}

// Whatever the host still runs or delivers for a dropped manager does
// nothing, also when the host has freed its network and metrics delegates
// with the manager (under ASan, a touch of them fails the test).
TEST(ManagerTableTest, LateWorkAfterTheManagerIsDroppedDoesNothing) {
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&)> before;  // with the manager alive
    std::function<void(ManagerHarness&)> after;   // once it is dropped
  };
  const std::vector<Case> cases = {
      {"backoff retry",
       [](ManagerHarness& t) {
         t.Start();
         t.Fail(t.Latest(Kind::kRegistration), vessa::ds::NETWORK_TRANSPORT_ERROR);
       },
       [](ManagerHarness& t) { t.executor.RunAll(); }},
      {"network report",
       [](ManagerHarness& t) {
         t.network.SetOnline(false);
         t.Start();
         t.Fail(t.Latest(Kind::kRegistration), vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
       },
       [](ManagerHarness& t) { t.network_listener(true); }},
      {"subscribe reply", [](ManagerHarness& t) { t.Start(); },
       [](ManagerHarness& t) { t.Register(t.Latest(Kind::kRegistration)); }},
      {"stream and acknowledgement",
       [](ManagerHarness& t) {
         t.Start(TokenAuth("stored-token"));
         t.Open(t.Latest(Kind::kDownstream));
         t.Feed(t.Latest(Kind::kDownstream), {StreamData("m1", "t", "{}")});
       },
       [](ManagerHarness& t) {
         const size_t bind = t.Latest(Kind::kDownstream);
         t.Reply(t.Latest(Kind::kAck), 401, "");
         EXPECT_FALSE(t.at(bind).delegate->IsOnline());
         // A message, a frame of length 0 (a failed check) and more than
         // the size limit.
         t.Feed(bind, {StreamData("m2", "t", "{}"), "0\n[[0,[{}]]]", std::string(10001, '\n')});
         t.End(bind, vessa::ds::TIMEOUT_EXCEEDED);
       }},
      {"bind answered late", [](ManagerHarness& t) { t.Start(TokenAuth("stored-token")); },
       [](ManagerHarness& t) {
         t.Open(t.Latest(Kind::kDownstream), 0);
         t.End(t.Latest(Kind::kDownstream), vessa::ds::SUCCESS);
       }},
      {"checkin reply",
       [](ManagerHarness& t) {
         t.Make(Options(TolmImplementationType::WENDLE_CONNECTION));
         t.Start();
       },
       [](ManagerHarness& t) {
         const size_t checkin = t.Latest(Kind::kCheckin);
         std::string body(1, '\0');
         t.at(checkin).delegate->OnRequestDataRequested(&body[0], body.size());
         t.Reply(checkin, 200, R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})");
       }},
      {"downstream and acknowledgement",
       [](ManagerHarness& t) {
         t.Make(Options(TolmImplementationType::WENDLE_CONNECTION));
         t.Start(ConnectionAuth());
         t.Open(t.Latest(Kind::kDownstream));
         v1alpha1::ConnectDownstreamResponse response;
         response.mutable_message()->set_message_id("m1");
         response.mutable_message()->set_topic("t");
         orvane::rpc::StreamBody body;
         body.add_messages(response.SerializeAsString());
         t.Feed(t.Latest(Kind::kDownstream), {body.SerializeAsString()});
       },
       [](ManagerHarness& t) {
         const size_t downstream = t.Latest(Kind::kDownstream);
         t.Reply(t.Latest(Kind::kAck), 503, "");
         EXPECT_FALSE(t.at(downstream).delegate->IsOnline());
         t.Feed(downstream, {std::string(10001, '\0')});
         t.End(downstream, vessa::ds::TIMEOUT_EXCEEDED);
       }},
      {"subscription waiting for its token",
       [](ManagerHarness& t) {
         t.manager->SubscribeToMyVessa("access", "subscriber", [](Status) { FAIL(); });
       },
       [](ManagerHarness& t) { t.executor.RunAll(); }},
      {"subscription reply",
       [](ManagerHarness& t) {
         t.manager->SubscribeToMyVessa("access", "subscriber", [](Status) { FAIL(); });
         t.executor.RunAll();
       },
       [](ManagerHarness& t) { t.Reply(t.Latest(Kind::kTopicSubscribe), 401, "denied"); }},
  };
  for (const Case& c : cases) {
    for (bool free_delegates : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (free_delegates ? ", delegates freed" : ""));
      ManagerHarness t;
      t.Make();
      c.before(t);
      const size_t requests_before = t.requests();
      const size_t http_errors_before = t.network.http_errors.size();
      const size_t assertions_before = t.metrics.assertion_ids().size();
      const size_t connections_before = t.connections.size();
      const size_t notifications_before = t.notifications.size();
      t.network_listener = t.network.listener;
      t.manager.reset();
      if (free_delegates) t.FreeDelegates();
      t.log->Clear();
      c.after(t);
      t.executor.RunAll();
      EXPECT_EQ(t.requests(), requests_before);
      if (!free_delegates) {
        EXPECT_EQ(t.network.http_errors.size(), http_errors_before);
        EXPECT_THAT(t.network.timeouts, IsEmpty());
        EXPECT_EQ(t.metrics.assertion_ids().size(), assertions_before);
      }
      EXPECT_EQ(t.connections.size(), connections_before);
      EXPECT_EQ(t.notifications.size(), notifications_before);
      EXPECT_THAT(t.failures, IsEmpty());
    }
  }
}

// A service on the fake host that answers every request as it comes, for
// tests that let the manager run for a while on the virtual clock: it
// registers every device, accepts the first downstream request (or every
// one), hands each accepted one `messages` messages one at a time, answers
// each acknowledgement with `ack_code` before the next message comes, and
// then ends the request, or keeps it open, as `end` says. Requests the
// manager asks to end are ended at once.
struct Service {
  enum class End { kKeepOpen, kClean, kReset };
  int ack_code = 200;
  int messages = 0;
  End end = End::kKeepOpen;
  int accepted = -1;  // how many downstream requests it accepts; the rest it refuses (-1: all)

  void Serve(ManagerHarness& t) {
    while (next < t.requests() || EndCancelled(t)) {
      if (next >= t.requests()) continue;
      const size_t i = next++;
      switch (t.KindOf(i)) {
        case Kind::kRegistration:
          // The stream's subscribe registers the device; on the connection
          // transport the checkin has counted it already.
          if (t.url(i).find("/wendle/") != std::string::npos) {
            t.Register(i);
            ++registrations;
          } else {
            t.Reply(i, 200, "token=abc");
          }
          break;
        case Kind::kCheckin:
          ++registrations;
          t.Reply(i, 200, R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})");
          break;
        case Kind::kDownstream:
          ServeDownstream(t, i);
          break;
        default:
          break;
      }
    }
  }

  void ServeDownstream(ManagerHarness& t, size_t i) {
    downstream_at.push_back(t.executor.now_ms());
    if (accepted >= 0 && downstream_at.size() > static_cast<size_t>(accepted)) {
      t.Open(i, 503);
      Finish(t, i, vessa::ds::SUCCESS);
      return;
    }
    const bool stream = t.url(i).find("/wendle/") != std::string::npos;
    t.Open(i, 200);
    for (int m = 0; m < messages && ended.count(i) == 0 && !t.cancelled(i); ++m) {
      const std::string id = "m" + std::to_string(++message_count);
      const size_t acks = t.Count(Kind::kAck);
      t.Feed(i, {stream ? StreamData(id, "Vessa", R"({"version":"1"})") : DownstreamRecord(id)});
      if (t.Count(Kind::kAck) == acks) continue;
      // The acknowledgement, answered before anything else happens.
      const size_t ack = t.Latest(Kind::kAck);
      if (next == ack) ++next;
      t.Reply(ack, ack_code, "");
    }
    if (ended.count(i) != 0 || t.cancelled(i)) return;
    if (end == End::kClean) Finish(t, i, vessa::ds::SUCCESS);
    if (end == End::kReset) Finish(t, i, vessa::ds::NETWORK_TRANSPORT_ERROR);
  }

  void Finish(ManagerHarness& t, size_t i, Status status) {
    if (!ended.insert(i).second) return;
    t.End(i, status);
  }

  // Ends the downstream requests asked to end; true when it ended any.
  bool EndCancelled(ManagerHarness& t) {
    bool any = false;
    for (size_t i = 0; i < next; ++i) {
      if (t.KindOf(i) == Kind::kDownstream && ended.count(i) == 0 && t.cancelled(i)) {
        Finish(t, i, vessa::ds::CANCELLED);
        any = true;
      }
    }
    return any;
  }

  // Runs the manager's tasks and serves what they ask for, until `ms` of
  // virtual time have passed since the first call.
  void RunFor(ManagerHarness& t, int64_t ms) {
    if (started_at < 0) started_at = t.executor.now_ms();
    Serve(t);
    // A storm is cut short: what counts is that it exceeds the pace.
    while (t.executor.next_due_ms() >= 0 && t.executor.next_due_ms() <= started_at + ms &&
           downstream_at.size() < 1000) {
      t.executor.RunNext();
      Serve(t);
    }
  }

  static std::string DownstreamRecord(const std::string& id) {
    v1alpha1::ConnectDownstreamResponse response;
    response.mutable_message()->set_message_id(id);
    response.mutable_message()->set_topic("Vessa");
    (*response.mutable_message()->mutable_data())["version"] = "1";
    orvane::rpc::StreamBody body;
    body.add_messages(response.SerializeAsString());
    return body.SerializeAsString();
  }

  size_t next = 0;
  int message_count = 0;
  int registrations = 0;
  int64_t started_at = -1;
  std::set<size_t> ended;
  std::vector<int64_t> downstream_at;  // when each downstream request came
};

// Options of a short backoff: 250 ms doubling up to 5 s.
PushNotificationManagerOptions ShortBackoff(TolmImplementationType type) {
  PushNotificationManagerOptions options = Options(type);
  options.exponential_backoff_start_ms = 250;
  options.exponential_backoff_limit_ms = 5000;
  return options;
}

// A service that accepts connections and refuses their acknowledgements.
// The refusal and the end of the same connection count as one failure, and
// the one reconnection or registration pending at any time waits for a delay
// that grows to the backoff limit, as for a service that refuses every
// connection: over 20 s no more downstream requests and registrations go
// out than against such a service.
TEST(ManagerTableTest, RefusedAcknowledgementsArePacedAsRefusedConnections) {
  struct Case {
    const char* name;
    TolmImplementationType type;
    Service service;
  };
  auto service = [](int ack_code, int messages, Service::End end, int accepted) {
    Service s;
    s.ack_code = ack_code;
    s.messages = messages;
    s.end = end;
    s.accepted = accepted;
    return s;
  };
  const std::vector<Case> cases = {
      {"refused with 500, then a clean end", WENDLE_STREAM,
       service(500, 1, Service::End::kClean, -1)},
      {"refused with 500, then a reset", WENDLE_CONNECTION,
       service(500, 1, Service::End::kReset, -1)},
      {"refused with 401, then an end", WENDLE_STREAM, service(401, 1, Service::End::kClean, -1)},
      {"refused with 401, then an end, on the connection transport", WENDLE_CONNECTION,
       service(401, 1, Service::End::kReset, -1)},
      {"ten refused, the stream kept open", WENDLE_STREAM,
       service(500, 10, Service::End::kKeepOpen, -1)},
      {"eight refused at once, every reconnection refused", WENDLE_STREAM,
       service(502, 8, Service::End::kKeepOpen, 1)},
      {"eight refused at once, every reconnection refused, on the connection transport",
       WENDLE_CONNECTION, service(502, 8, Service::End::kKeepOpen, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pace of a service that refuses every connection.
    ManagerHarness refused;
    refused.Make(ShortBackoff(c.type));
    refused.Start();
    Service refusing = service(200, 0, Service::End::kKeepOpen, 0);
    refusing.RunFor(refused, 20000);

    ManagerHarness t;
    t.Make(ShortBackoff(c.type));
    t.Start();
    Service s = c.service;
    s.RunFor(t, 20000);
    EXPECT_LE(s.downstream_at.size(), refusing.downstream_at.size())
        << "against " << refusing.downstream_at.size() << " when every connection is refused";
    EXPECT_LE(s.registrations, static_cast<int>(refusing.downstream_at.size()));
    EXPECT_THAT(t.failures, IsEmpty());
    // The delays between downstream requests, or registrations, grow to the
    // limit and stay there.
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < s.downstream_at.size(); ++i) {
      gaps.push_back(s.downstream_at[i] - s.downstream_at[i - 1]);
    }
    ASSERT_GE(gaps.size(), 3u);
    EXPECT_TRUE(std::is_sorted(gaps.begin(), gaps.end())) << ::testing::PrintToString(gaps);
    EXPECT_EQ(gaps.back(), 5000);
    std::cout << "[ measured ] " << c.name << ": " << s.downstream_at.size()
              << " downstream requests and " << s.registrations << " registrations in 20 s ("
              << refusing.downstream_at.size() << " when every connection is refused)\n";
  }
}

// After the failure callback nothing more is scheduled, whatever the
// connection does afterwards, until the host calls again.
TEST(ManagerTableTest, NothingFollowsTheFailureCallback) {
  struct Case {
    const char* name;
    Status ack_status;  // the acknowledgement's end
    int64_t max_retries;
    std::function<void(ManagerHarness&, size_t bind)> then;
  };
  const std::vector<Case> cases = {
      {"last retry spent on an acknowledgement, then a clean end", vessa::ds::GENERIC_ERROR, 0,
       [](ManagerHarness& t, size_t bind) { t.End(bind, vessa::ds::SUCCESS); }},
      {"last retry spent on an acknowledgement, then a reset", vessa::ds::GENERIC_ERROR, 0,
       [](ManagerHarness& t, size_t bind) { t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR); }},
      {"last retry spent on an acknowledgement, then more refused", vessa::ds::GENERIC_ERROR, 0,
       [](ManagerHarness& t, size_t bind) {
         t.Feed(bind, {StreamData("m2", "Vessa", R"({"version":"2"})")});
         ASSERT_EQ(t.Count(Kind::kAck), 2u);
         t.Fail(t.Latest(Kind::kAck), vessa::ds::GENERIC_ERROR);
         t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR);
       }},
      {"a cancelled acknowledgement, then a clean end", vessa::ds::CANCELLED, -1,
       [](ManagerHarness& t, size_t bind) { t.End(bind, vessa::ds::SUCCESS); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make();
    t.Start(TokenAuth("stored-token"), c.max_retries);
    const size_t bind = t.Latest(Kind::kDownstream);
    t.Open(bind, 200);
    t.Feed(bind, {StreamData("m1", "Vessa", R"({"version":"1"})")});
    t.Fail(t.Latest(Kind::kAck), c.ack_status);
    ASSERT_THAT(t.failures, ElementsAre(c.ack_status));
    c.then(t, bind);
    const size_t requests = t.requests();
    t.executor.AdvanceMs(600000);
    EXPECT_EQ(t.requests(), requests);
    EXPECT_THAT(t.failures, ElementsAre(c.ack_status));

    // The host calls again: one registration.
    t.manager->Restart();
    t.executor.RunAll();
    EXPECT_EQ(t.requests(), requests + 1);
    EXPECT_EQ(t.KindOf(t.last()), Kind::kRegistration);
  }
}

// The connection transport driven end to end by the manager: checkin,
// registration, the protobuf downstream stream and its acknowledgements.
TEST_F(ManagerTest, MainRoadOverTheConnectionTransport) {
  Make(Options(TolmImplementationType::WENDLE_CONNECTION));
  EXPECT_EQ(Logged(kInfo, "Using WENDLE Connection implementation."), 1);
  Start();
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kCheckin));
  const size_t checkin = Latest(Kind::kCheckin);
  EXPECT_EQ(url(checkin), std::string(kCheckinBase) + "/checkin");
  EXPECT_EQ(body(checkin), "{'checkin': {}, 'version': 3}");
  Reply(checkin, 200, R"({"mobrix_id": "1234", "security_token": "5678", "version_info": "v9"})");

  ASSERT_THAT(Kinds(), ElementsAre(Kind::kCheckin, Kind::kRegistration));
  const size_t registration = Latest(Kind::kRegistration);
  EXPECT_EQ(url(registration), std::string(kRegistrationBase) + "/register");
  EXPECT_EQ(body(registration),
            "&device=1234&info=v9&app=com.vessa.desktop&sender=123456789012&X-scope=*");
  Reply(registration, 200, "token=conn-token");

  ASSERT_THAT(Kinds(), ElementsAre(Kind::kCheckin, Kind::kRegistration, Kind::kDownstream));
  const size_t downstream = Latest(Kind::kDownstream);
  EXPECT_EQ(url(downstream), std::string(kConnectionBase) + "/v1alpha1:connectDownstream");
  Open(downstream, 200);
  ASSERT_THAT(connections, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_EQ(connection_auth[0].credentials.client_id(), "1234");
  EXPECT_EQ(connection_auth[0].credentials.security_token(), "5678");
  EXPECT_EQ(connection_auth[0].credentials.version_info(), "v9");
  EXPECT_EQ(connection_auth[0].token.value(), "conn-token");

  auto record = [](const std::string& id, const std::string& topic, const std::string& version) {
    v1alpha1::ConnectDownstreamResponse response;
    response.mutable_message()->set_message_id(id);
    response.mutable_message()->set_topic(topic);
    (*response.mutable_message()->mutable_data())["version"] = version;
    orvane::rpc::StreamBody body;
    body.add_messages(response.SerializeAsString());
    return body.SerializeAsString();
  };
  Feed(downstream, Split(record("m1", "Vessa", "9") + record("m2", "team-vessa-3", "20"), 5));
  ASSERT_EQ(requests(), 4u) << "the second message waits for the first acknowledgement";
  ASSERT_EQ(Count(Kind::kAck), 1u);
  const size_t first_ack = Latest(Kind::kAck);
  EXPECT_EQ(url(first_ack), std::string(kConnectionBase) + "/v1alpha1:ack");
  v1alpha1::AckRequest ack;
  ASSERT_TRUE(ack.ParseFromString(body(first_ack)));
  EXPECT_EQ(ack.ack().message_id(), "m1");
  Reply(first_ack, 200, "");
  ASSERT_EQ(requests(), 5u);
  ASSERT_EQ(Count(Kind::kAck), 2u);
  const size_t second_ack = Latest(Kind::kAck);
  ASSERT_TRUE(ack.ParseFromString(body(second_ack)));
  EXPECT_EQ(ack.ack().message_id(), "m2");
  Reply(second_ack, 200, "");
  EXPECT_THAT(notifications, ElementsAre(Pair("Vessa", 10), Pair("team-vessa-3", 21)));

  EXPECT_THAT(failures, IsEmpty());
}

TEST_F(ManagerTest, StoredConnectionAuthDataIsReused) {
  Make(Options(TolmImplementationType::WENDLE_CONNECTION));
  Start(ConnectionAuth());
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kDownstream)) << "no checkin, no registration";
  EXPECT_EQ(url(Latest(Kind::kDownstream)),
            std::string(kConnectionBase) + "/v1alpha1:connectDownstream");
}

// A registration refused with its credentials starts over from a new
// checkin: at once after stored credentials, but after the backoff when the
// credentials come from this run's own fresh checkin, so that a service that
// refuses every registration is not asked again and again without pause.
TEST_F(ManagerTest, RegistrationRefusedWithCredentialsChecksInAfresh) {
  const char kCheckedIn[] = R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})";
  Make(Options(TolmImplementationType::WENDLE_CONNECTION));
  TolmAuthData stored = ConnectionAuth();
  stored.token.set_creation_time_ms(1);  // long expired: registers again
  Start(stored, 0);
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kRegistration));
  // The registration fails with the credentials reported beside the status.
  Fail(Latest(Kind::kRegistration), vessa::ds::AUTH_ERROR);
  EXPECT_THAT(Kinds(), ElementsAre(Kind::kRegistration, Kind::kCheckin))
      << "a new checkin at once, not a retry";
  EXPECT_EQ(executor.pending_count(), 0u);

  for (uint64_t delay : {1000u, 2000u, 4000u, 8000u}) {
    SCOPED_TRACE(delay);
    Reply(Latest(Kind::kCheckin), 200, kCheckedIn);
    ASSERT_EQ(KindOf(last()), Kind::kRegistration);
    const size_t before = requests();
    Fail(Latest(Kind::kRegistration), vessa::ds::AUTH_ERROR);
    EXPECT_EQ(requests(), before) << "no checkin at once";
    ASSERT_EQ(executor.pending_count(), 1u);
    EXPECT_EQ(executor.last_posted().delay_ms, delay);
    executor.RunNext();
    ASSERT_EQ(requests(), before + 1);
    ASSERT_EQ(KindOf(last()), Kind::kCheckin);
  }
  Reply(Latest(Kind::kCheckin), 200, kCheckedIn);
  Reply(Latest(Kind::kRegistration), 200, "token=conn-token");
  EXPECT_EQ(KindOf(last()), Kind::kDownstream);
  EXPECT_THAT(failures, IsEmpty());
}

// Checkin credentials that cannot go into a header are a failed checkin:
// the retry checks in afresh instead of registering with them for ever.
TEST_F(ManagerTest, CheckinCredentialsUnfitForAHeaderAreCheckedInAfresh) {
  Make(Options(TolmImplementationType::WENDLE_CONNECTION));
  Start();
  Reply(Latest(Kind::kCheckin), 200,
        R"({"mobrix_id": "1", "security_token": "2\r\nX: 1", "version_info": "3"})");
  EXPECT_EQ(requests(), 1u) << "no registration with them";
  ASSERT_EQ(executor.pending_count(), 1u);
  executor.RunNext();
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kCheckin, Kind::kCheckin));
  Reply(Latest(Kind::kCheckin), 200,
        R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})");
  EXPECT_THAT(Kinds(), ElementsAre(Kind::kCheckin, Kind::kCheckin, Kind::kRegistration));
  EXPECT_THAT(failures, IsEmpty());
}

TEST_F(ManagerTest, PurgeAuthData) {
  // The stream registration has nothing to remove: SUCCESS at once.
  Make();
  std::vector<Status> purged;
  manager->PurgeAuthData(TokenAuth("t"), 0, [&](Status status) { purged.push_back(status); });
  EXPECT_THAT(purged, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_EQ(requests(), 0u);

  // A live connection ends first.
  purged.clear();
  size_t bind = StartConnected();
  manager->PurgeAuthData(TokenAuth("t"), 0, [&](Status status) { purged.push_back(status); });
  EXPECT_TRUE(cancelled(bind));
  EXPECT_THAT(purged, IsEmpty());
  End(bind, vessa::ds::CANCELLED);
  EXPECT_THAT(purged, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_THAT(failures, IsEmpty());
}

// The service drains the connection just as a purge has asked it to end:
// the purge completes once, and nothing reconnects after it.
TEST_F(ManagerTest, PurgeRacedByADrainCompletesOnce) {
  Make();
  const size_t bind = StartConnected();
  std::vector<Status> purged;
  manager->PurgeAuthData(TokenAuth("t"), 0, [&](Status status) { purged.push_back(status); });
  EXPECT_TRUE(cancelled(bind));
  const size_t before = requests();
  End(bind, vessa::ds::SUCCESS);
  EXPECT_THAT(purged, ElementsAre(vessa::ds::SUCCESS));
  executor.RunAll();
  EXPECT_EQ(requests(), before);
  EXPECT_THAT(connections, ElementsAre(vessa::ds::SUCCESS));
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_THAT(FailedChecks(), IsEmpty());
}

// The host purges while the connection path still has work under way: a
// retry on the executor, one held for the network, a registration in flight.
// None of it connects or registers after the purge, with the purged auth data
// or any other; the purge calls back once, and a new Start goes out as asked.
TEST(ManagerTableTest, NothingUnderWayBeforeAPurgeConnectsAfterIt) {
  struct Case {
    const char* name;
    TolmImplementationType type;
    TolmAuthData auth;
    std::function<void(ManagerHarness&)> leave;  // leaves the work under way
    // The host's side after the purge was asked for, until it completes.
    std::function<void(ManagerHarness&)> finish;
    size_t purge_requests;
  };
  const auto nothing = [](ManagerHarness&) {};
  // The connection made with the stored auth data.
  const auto bind = [](ManagerHarness& t) { return t.Nth(Kind::kDownstream, 0); };
  const std::vector<Case> cases = {
      {"reconnection after a failed bind", WENDLE_STREAM, TokenAuth("stored-token"),
       [&](ManagerHarness& t) { t.End(bind(t), vessa::ds::NETWORK_TRANSPORT_ERROR); }, nothing, 0},
      {"reconnection held for the network", WENDLE_STREAM, TokenAuth("stored-token"),
       [&](ManagerHarness& t) {
         t.network.SetOnline(false);
         t.End(bind(t), vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
       },
       nothing, 0},
      {"reconnection after a drain", WENDLE_STREAM, TokenAuth("stored-token"),
       [&](ManagerHarness& t) {
         t.Open(bind(t));
         t.End(bind(t), vessa::ds::SUCCESS);
       },
       nothing, 0},
      {"registration after a failed one", WENDLE_STREAM, TolmAuthData(),
       [](ManagerHarness& t) {
         t.Fail(t.Latest(Kind::kRegistration), vessa::ds::NETWORK_TRANSPORT_ERROR);
       },
       nothing, 0},
      {"registration in flight", WENDLE_STREAM, TolmAuthData(), [](ManagerHarness&) {},
       [](ManagerHarness& t) { t.Register(t.Latest(Kind::kRegistration)); }, 0},
      // The retry comes due while the purge waits for the connection to end.
      {"reconnection after a failed acknowledgement", WENDLE_STREAM, TokenAuth("stored-token"),
       [&](ManagerHarness& t) {
         t.Open(bind(t));
         t.Feed(bind(t), {StreamData("m1", "Vessa", R"({"version":"10"})")});
         t.Reply(t.Latest(Kind::kAck), 500, "oops");
       },
       [&](ManagerHarness& t) {
         t.executor.RunAll();
         t.End(bind(t), vessa::ds::CANCELLED);
       },
       0},
      {"reconnection of the downstream request", WENDLE_CONNECTION, ConnectionAuth(),
       [&](ManagerHarness& t) { t.End(bind(t), vessa::ds::NETWORK_TRANSPORT_ERROR); },
       [](ManagerHarness& t) { t.Reply(t.Latest(Kind::kPurge), 200, "token=gone"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make(Options(c.type));
    t.Start(c.auth);
    c.leave(t);
    const size_t connections_before = t.connections.size();
    const size_t before = t.requests();
    std::vector<Status> purged;
    t.manager->PurgeAuthData(c.auth, -1, [&](Status status) { purged.push_back(status); });
    c.finish(t);
    t.executor.RunAll();
    t.network.SetOnline(true);
    t.executor.RunAll();
    EXPECT_THAT(purged, ElementsAre(vessa::ds::SUCCESS));
    EXPECT_EQ(t.requests(), before + c.purge_requests);
    EXPECT_EQ(t.Count(Kind::kPurge), c.purge_requests);
    EXPECT_EQ(t.connections.size(), connections_before);
    EXPECT_THAT(t.failures, IsEmpty());

    // The host starts again: exactly one registration from empty auth data.
    t.Start();
    t.executor.RunAll();
    EXPECT_EQ(t.requests(), before + c.purge_requests + 1);
    EXPECT_EQ(t.KindOf(t.last()), c.type == WENDLE_STREAM ? Kind::kRegistration : Kind::kCheckin);
  }
}

// A later Start or Restart supersedes a purge under way. The purge calls back
// exactly once: with its own result when the service has answered it, else
// with CANCELLED; nothing of it runs afterwards, and the new run's connection
// stays up.
TEST(ManagerTableTest, PurgeSupersededByALaterRunCallsBackOnce) {
  const std::string kCheckedIn =
      R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})";
  struct Case {
    const char* name;
    TolmImplementationType type;
    // Purges, supersedes the purge and leaves the new run connected.
    std::function<void(ManagerHarness&, const PushNotificationManager::StatusCallback& purge)>
        script;
    std::vector<Status> purged;
  };
  // Checks in, registers and connects anew.
  auto connect_anew = [&](ManagerHarness& t) {
    t.Reply(t.Latest(Kind::kCheckin), 200, kCheckedIn);
    t.Reply(t.Latest(Kind::kRegistration), 200, "token=new");
    t.Open(t.Latest(Kind::kDownstream), 200);
  };
  // A purge in flight while Start registers and connects anew.
  auto start_during_purge = [&](ManagerHarness& t,
                                const PushNotificationManager::StatusCallback& purge) {
    t.manager->PurgeAuthData(ConnectionAuth(), -1, purge);
    t.Start();
    connect_anew(t);
  };
  const std::vector<Case> cases = {
      {"retry pending, then Restart",
       WENDLE_CONNECTION,
       [&](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         t.Start(ConnectionAuth());
         const size_t downstream = t.Latest(Kind::kDownstream);
         t.Open(downstream, 200);
         t.manager->PurgeAuthData(ConnectionAuth(), -1, purge);
         t.End(downstream, vessa::ds::CANCELLED);
         t.Fail(t.Latest(Kind::kPurge), vessa::ds::NETWORK_TRANSPORT_ERROR);
         t.manager->Restart();
         connect_anew(t);
       },
       {vessa::ds::CANCELLED}},
      {"retry held for the network, then Start",
       WENDLE_CONNECTION,
       [&](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         t.network.SetOnline(false);
         t.manager->PurgeAuthData(ConnectionAuth(), -1, purge);
         t.Fail(t.Latest(Kind::kPurge), vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
         t.Start(ConnectionAuth());
         t.Open(t.Latest(Kind::kDownstream), 200);
         t.network.SetOnline(true);
       },
       {vessa::ds::CANCELLED}},
      {"Restart before the bind has ended",
       WENDLE_STREAM,
       [](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         const size_t bind = t.StartConnected();
         t.manager->PurgeAuthData(TokenAuth("t"), -1, purge);
         t.manager->Restart();
         t.End(bind, vessa::ds::CANCELLED);
         t.Register(t.Latest(Kind::kRegistration));
         t.Open(t.Latest(Kind::kDownstream), 200);
       },
       {vessa::ds::CANCELLED}},
      {"Restart before the downstream request has ended",
       WENDLE_CONNECTION,
       [&](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         t.Start(ConnectionAuth());
         const size_t downstream = t.Latest(Kind::kDownstream);
         t.Open(downstream, 200);
         t.manager->PurgeAuthData(ConnectionAuth(), -1, purge);
         t.manager->Restart();
         t.End(downstream, vessa::ds::CANCELLED);
         connect_anew(t);
       },
       {vessa::ds::CANCELLED}},
      {"Restart inside the callback of a subscription the purge cancels",
       WENDLE_STREAM,
       [](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         const size_t bind = t.StartConnected();
         for (int i = 0; i < 2; ++i) {
           t.manager->SubscribeToMyVessa("access", "subscriber", [&t](Status status) {
             if (status == vessa::ds::CANCELLED) t.manager->Restart();
           });
         }
         t.manager->PurgeAuthData(TokenAuth("t"), -1, purge);
         t.End(bind, vessa::ds::CANCELLED);
         t.Register(t.Latest(Kind::kRegistration));
         t.Open(t.Latest(Kind::kDownstream), 200);
       },
       {vessa::ds::CANCELLED}},
      {"Start while the removal is in flight, then removed",
       WENDLE_CONNECTION,
       [&](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         start_during_purge(t, purge);
         t.Reply(t.Latest(Kind::kPurge), 200, "token=gone");
       },
       {vessa::ds::SUCCESS}},
      {"Start while the removal is in flight, then refused",
       WENDLE_CONNECTION,
       [&](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         start_during_purge(t, purge);
         t.Reply(t.Latest(Kind::kPurge), 500, "no");
       },
       {vessa::ds::CANCELLED}},
      // A final result stands: a retry would not have changed it.
      {"Start while the removal is in flight, then ended with an authentication error",
       WENDLE_CONNECTION,
       [&](ManagerHarness& t, const PushNotificationManager::StatusCallback& purge) {
         start_during_purge(t, purge);
         t.Fail(t.Latest(Kind::kPurge), vessa::ds::AUTH_ERROR);
       },
       {vessa::ds::AUTH_ERROR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make(Options(c.type));
    std::vector<Status> purged;
    c.script(t, [&purged](Status status) { purged.push_back(status); });
    const size_t bind = t.last();
    ASSERT_EQ(t.KindOf(bind), Kind::kDownstream);
    const size_t requests = t.requests();
    t.executor.AdvanceMs(600000);
    EXPECT_EQ(purged, c.purged);
    EXPECT_FALSE(t.cancelled(bind)) << "the new run's connection stays up";
    EXPECT_EQ(t.requests(), requests);
    EXPECT_THAT(t.failures, IsEmpty());
    EXPECT_EQ(t.connections.back(), vessa::ds::SUCCESS);

    // A purge now ends that connection.
    t.manager->PurgeAuthData(TokenAuth("t"), 0,
                             [&purged](Status status) { purged.push_back(status); });
    EXPECT_TRUE(t.cancelled(bind));
  }
}

// The host acts from inside the report of a failed check of a second Start:
// what it asks for there is the later operation, and the Start gives way to
// it instead of connecting afterwards.
TEST(ManagerTableTest, OperationAskedForInsideAStartsCheckSupersedesIt) {
  for (bool purge : {true, false}) {
    SCOPED_TRACE(purge ? "PurgeAuthData" : "Restart");
    ManagerHarness t;
    t.Make();
    t.Start(TokenAuth("stored-token"));
    const size_t bind = t.Latest(Kind::kDownstream);
    t.Open(bind, 200);
    std::vector<Status> purged;
    bool acted = false;
    t.metrics.set_on_assertion([&](uint32_t) {
      if (acted) return;
      acted = true;
      if (purge) {
        t.manager->PurgeAuthData(TokenAuth("stored-token"), -1,
                                 [&purged](Status status) { purged.push_back(status); });
      } else {
        t.manager->Restart();
      }
    });
    t.Start(TokenAuth("other-token"));
    EXPECT_TRUE(t.cancelled(bind));
    t.End(bind, vessa::ds::CANCELLED);
    t.executor.RunAll();
    if (purge) {
      EXPECT_THAT(purged, ElementsAre(vessa::ds::SUCCESS));
      EXPECT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream));
    } else {
      EXPECT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream, Kind::kRegistration));
    }
  }
}

TEST_F(ManagerTest, PurgeRetriesCountApartFromConnectionRetries) {
  Make(Options(TolmImplementationType::WENDLE_CONNECTION));
  TolmAuthData auth;
  auth.credentials.set_client_id("1");
  auth.credentials.set_security_token("2");
  auth.credentials.set_version_info("3");
  auth.token.set_value("tok");
  auth.token.set_creation_time_ms(1);  // long expired: not reusable

  // A purge with limit 1 is retried once, then stops.
  std::vector<Status> purged;
  manager->PurgeAuthData(auth, 1, [&](Status status) { purged.push_back(status); });
  const size_t first_purge = Latest(Kind::kPurge);
  EXPECT_EQ(body(first_purge),
            "&device=1&info=3&app=com.vessa.desktop&sender=123456789012&X-scope=*&delete=1");
  Fail(first_purge, vessa::ds::GENERIC_ERROR);
  EXPECT_THAT(purged, IsEmpty());
  ASSERT_TRUE(executor.RunNext());
  ASSERT_THAT(Kinds(), ElementsAre(Kind::kPurge, Kind::kPurge));
  EXPECT_EQ(body(Latest(Kind::kPurge)), body(first_purge));
  Fail(Latest(Kind::kPurge), vessa::ds::GENERIC_ERROR);
  EXPECT_THAT(purged, ElementsAre(vessa::ds::GENERIC_ERROR));
  EXPECT_EQ(Logged(kError,
                   "TOLM failed with error GENERIC_ERROR and exceeded maximum number of "
                   "retries (1), stop"),
            1);

  // The purge failures left the connection's count alone: with limit 1 its
  // first failure is retried, its second stops.
  Start(auth, 1);
  ASSERT_EQ(requests(), 3u);
  ASSERT_EQ(Count(Kind::kRegistration), 1u);
  EXPECT_EQ(body(Latest(Kind::kRegistration)),
            "&device=1&info=3&app=com.vessa.desktop&sender=123456789012&X-scope=*");
  Fail(Latest(Kind::kRegistration), vessa::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_THAT(failures, IsEmpty());
  ASSERT_TRUE(executor.RunNext());
  ASSERT_EQ(Count(Kind::kRegistration), 2u);
  Fail(Latest(Kind::kRegistration), vessa::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_THAT(failures, ElementsAre(vessa::ds::NETWORK_TRANSPORT_ERROR));
}

// Backoff options that pace, however unusual: the first retry waits the
// start even above the limit, later ones are held at the limit, and a
// multiplier below 1 grows the delay by 1 ms a retry.
TEST(ManagerTableTest, BackoffOptionsPaceAsGiven) {
  struct Case {
    const char* name;
    int64_t start_ms, limit_ms, multiplier;
    std::vector<uint64_t> delays;
  };
  const std::vector<Case> cases = {
      {"limit below the start", 1500, 400, 2, {1500, 400, 400, 400}},
      {"multiplier below 1", 1000, 60000, -3, {1000, 1001, 1002, 1003}},
      {"multiplier 0", 1000, 60000, 0, {1000, 1001, 1002, 1003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushNotificationManagerOptions options = Options();
    options.exponential_backoff_start_ms = c.start_ms;
    options.exponential_backoff_limit_ms = c.limit_ms;
    options.exponential_backoff_multiplier = c.multiplier;
    ManagerHarness t;
    t.Make(options);
    t.Start(TolmAuthData(), -1);
    for (size_t i = 0; i < c.delays.size(); ++i) {
      ASSERT_EQ(t.Count(Kind::kRegistration), i + 1);
      t.Fail(t.Latest(Kind::kRegistration), vessa::ds::NETWORK_TRANSPORT_ERROR);
      ASSERT_EQ(t.executor.pending_count(), 1u);
      t.executor.RunNext();
    }
    EXPECT_EQ(t.PostedDelays(), c.delays);
    EXPECT_THAT(t.failures, IsEmpty());
  }
}

// A drain the service announces reconnects at once, however short-lived or
// unproven the drained connection, unless announced drains come in quick
// succession: this connection, which delivered nothing, and the one before it
// each drained within their first second. Drains without the notice stay
// paced until a connection has proved itself; the connection transport's
// service never announces its drains. The host hears of none of them.
TEST(ManagerTableTest, NoticedDrainsReconnectAtOnce) {
  struct Round {
    int64_t up_ms;
    bool notice;
    uint64_t delay_ms;     // 0: at once
    bool message = false;  // the connection delivers one before it drains
  };
  struct Case {
    const char* name;
    TolmImplementationType type;
    std::vector<Round> rounds;
  };
  const std::vector<Case> cases = {
      {"announced after 2 s up",
       WENDLE_STREAM,
       {{2000, true, 0}, {2000, true, 0}, {2000, true, 0}, {2000, true, 0}}},
      {"announced within the first second",
       WENDLE_STREAM,
       {{0, true, 0}, {0, true, 1000}, {999, true, 2000}, {0, true, 4000}}},
      {"announced, the quick ones apart",
       WENDLE_STREAM,
       {{500, true, 0},
        {1000, true, 0},
        {500, true, 0},
        {999, true, 1000},
        {2000, true, 0},
        {0, true, 0}}},
      {"announced within the first second, after a message each",
       WENDLE_STREAM,
       {{0, true, 0, true}, {0, true, 0, true}, {0, true, 0, true}, {0, true, 1000}}},
      {"announced within the first second, around an unannounced one",
       WENDLE_STREAM,
       {{0, true, 0}, {0, false, 1000}, {0, true, 0}, {0, true, 2000}}},
      {"unannounced after 2 s up",
       WENDLE_STREAM,
       {{2000, false, 1000}, {2000, false, 2000}, {2000, false, 4000}}},
      {"unannounced after 2 s up, on the connection transport",
       WENDLE_CONNECTION,
       {{2000, false, 1000}, {2000, false, 2000}, {2000, false, 4000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make(Options(c.type));
    t.Start(c.type == WENDLE_STREAM ? TokenAuth("stored-token") : ConnectionAuth());
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      const Round& r = c.rounds[i];
      SCOPED_TRACE("round " + std::to_string(i));
      const size_t bind = t.Latest(Kind::kDownstream);
      t.Open(bind, 200);
      if (r.message) {
        t.Feed(bind, {StreamData("m" + std::to_string(i), "Vessa", R"({"version":"1"})")});
        t.Reply(t.Latest(Kind::kAck), 200, "");
      }
      t.clock.AdvanceMs(r.up_ms);
      if (r.notice) t.Feed(bind, {StreamDrainNotice()});
      const size_t before = t.requests();
      t.End(bind, vessa::ds::SUCCESS);
      if (r.delay_ms == 0) {
        EXPECT_EQ(t.executor.pending_count(), 0u);
      } else {
        EXPECT_EQ(t.requests(), before) << "nothing goes out at once";
        ASSERT_EQ(t.executor.pending_count(), 1u);
        EXPECT_EQ(t.executor.last_posted().delay_ms, r.delay_ms);
        t.executor.RunNext();
      }
      ASSERT_EQ(t.requests(), before + 1);
      ASSERT_EQ(t.KindOf(t.last()), Kind::kDownstream);
      EXPECT_EQ(t.url(t.last()), t.url(bind));
    }
    EXPECT_EQ(t.Logged(kInfo, "TOLM connection drained, re-connecting"),
              static_cast<int>(c.rounds.size()));
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::SUCCESS));
    EXPECT_THAT(t.failures, IsEmpty());
  }
}

// With limit 1: a message is delivered, the connection breaks (the one
// failure allowed, retried), the message's acknowledgement then completes,
// and the retry's connection is refused. An acknowledgement that succeeds
// after its connection ended still clears the retry count and the backoff, so
// the refusal is retried after the first delay again; one that fails then is
// not counted again, so the refusal stops.
TEST(ManagerTableTest, AcknowledgementCompletingAfterItsConnectionEnded) {
  struct Case {
    const char* name;
    TolmImplementationType type;
    int ack_code;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"succeeds", WENDLE_STREAM, 200, false},
      {"succeeds, on the connection transport", WENDLE_CONNECTION, 200, false},
      {"fails", WENDLE_STREAM, 500, true},
      {"fails, on the connection transport", WENDLE_CONNECTION, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stream = c.type == WENDLE_STREAM;
    ManagerHarness t;
    t.Make(Options(c.type));
    t.Start(stream ? TokenAuth("stored-token") : ConnectionAuth(), 1);
    const size_t bind = t.Latest(Kind::kDownstream);
    t.Open(bind, 200);
    t.Feed(bind, {stream ? StreamData("m1", "Vessa", R"({"version":"41"})")
                         : Service::DownstreamRecord("m1")});
    ASSERT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream, Kind::kAck));
    t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR);
    ASSERT_EQ(t.executor.pending_count(), 1u);
    t.Reply(t.Latest(Kind::kAck), c.ack_code, "");
    EXPECT_EQ(t.notifications.size(), 1u);
    EXPECT_EQ(t.executor.pending_count(), 1u) << "nothing more is scheduled";
    t.executor.RunNext();
    ASSERT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream, Kind::kAck, Kind::kDownstream));
    const size_t retry = t.Latest(Kind::kDownstream);
    t.Open(retry, 503);
    t.End(retry, vessa::ds::SUCCESS);
    if (c.stops) {
      EXPECT_THAT(t.failures, ElementsAre(vessa::ds::TEMPORARILY_UNAVAILABLE));
      EXPECT_EQ(t.executor.pending_count(), 0u);
    } else {
      EXPECT_THAT(t.failures, IsEmpty());
      ASSERT_EQ(t.executor.pending_count(), 1u);
      EXPECT_EQ(t.executor.last_posted().delay_ms, 1000u);
    }
  }
}

// A host repeats the service's code on a connection whose acknowledgement
// the service has refused. That connection has failed, and its retry waits:
// it is not accepted again, not as far as the host hears nor as the pacing
// counts it. The retry's connection then hangs for longer than the backoff
// limit before it breaks, and so does the next: their retries wait 2 s and
// 4 s, as after any failures that follow one another, and not 1 s and 2 s as
// they would if the failed connection's up-time had started at the repeated
// code.
TEST(ManagerTableTest, RepeatedCodeOfAFailedConnectionIsNotAnAcceptance) {
  for (TolmImplementationType type : {WENDLE_STREAM, WENDLE_CONNECTION}) {
    const bool stream = type == WENDLE_STREAM;
    SCOPED_TRACE(stream ? "stream" : "connection");
    PushNotificationManagerOptions options = Options(type);
    options.exponential_backoff_limit_ms = 4000;
    ManagerHarness t;
    t.Make(options);
    t.Start(stream ? TokenAuth("stored-token") : ConnectionAuth());
    const size_t bind = t.Latest(Kind::kDownstream);
    t.Open(bind, 200);
    t.Feed(bind, {stream ? StreamData("m1", "Vessa", R"({"version":"41"})")
                         : Service::DownstreamRecord("m1")});
    t.Reply(t.Latest(Kind::kAck), 500, "");
    t.Open(bind, 200);
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::SUCCESS));

    std::vector<uint64_t> delays;
    auto retry_then_break = [&] {
      ASSERT_EQ(t.executor.pending_count(), 1u);
      delays.push_back(t.executor.last_posted().delay_ms);
      t.executor.RunNext();
      if (!t.cancelled(t.Latest(Kind::kDownstream))) return;
      t.End(t.Latest(Kind::kDownstream), vessa::ds::CANCELLED);
    };
    retry_then_break();
    for (int i = 0; i < 2; ++i) {
      const size_t retry = t.Latest(Kind::kDownstream);
      t.executor.AdvanceMs(5000);
      t.End(retry, vessa::ds::NETWORK_TRANSPORT_ERROR);
      retry_then_break();
    }
    EXPECT_THAT(delays, ElementsAre(1000u, 2000u, 4000u));
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::SUCCESS, vessa::ds::NETWORK_TRANSPORT_ERROR,
                                           vessa::ds::NETWORK_TRANSPORT_ERROR));
  }
}

// Restart while the earlier run's registration is still in flight: the
// Tolm client reports the misuse and registers again. The earlier
// registration's answer, whenever it comes, leaves the client's state to the
// later one: the later registration connects, and a Restart after it still
// ends that connection before it registers.
TEST(ManagerTableTest, OvertakenRegistrationLeavesTheStateToTheLaterOne) {
  struct Case {
    const char* name;
    bool earlier_first;  // the earlier one is answered before the later one
    bool earlier_succeeds;
  };
  const std::vector<Case> cases = {
      {"earlier registered, then the later", true, true},
      {"earlier failed, then the later", true, false},
      {"later registered and connected, then the earlier registered", false, true},
      {"later registered and connected, then the earlier failed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness t;
    t.Make();
    t.Start();
    t.manager->Restart();
    ASSERT_THAT(t.Kinds(), ElementsAre(Kind::kRegistration, Kind::kRegistration));
    const size_t earlier = t.Nth(Kind::kRegistration, 0);
    const size_t later = t.Nth(Kind::kRegistration, 1);
    auto answer_earlier = [&] {
      if (c.earlier_succeeds) {
        t.Register(earlier, "earlier-token");
      } else {
        t.Fail(earlier, vessa::ds::NETWORK_TRANSPORT_ERROR);
      }
    };
    if (c.earlier_first) answer_earlier();
    EXPECT_EQ(t.requests(), 2u) << "nothing follows the earlier run's registration";
    t.Register(later, "later-token");
    ASSERT_EQ(t.Count(Kind::kDownstream), 1u);
    const size_t bind = t.Latest(Kind::kDownstream);
    EXPECT_EQ(t.url(bind), BindUrl("later-token"));
    t.Open(bind, 200);
    if (!c.earlier_first) answer_earlier();
    EXPECT_THAT(t.FailedChecks(), ElementsAre("state_ != State::kInitializing"));
    EXPECT_THAT(t.connections, ElementsAre(vessa::ds::SUCCESS));
    EXPECT_EQ(t.executor.pending_count(), 0u);

    t.manager->Restart();
    EXPECT_TRUE(t.cancelled(bind));
    EXPECT_EQ(t.Count(Kind::kRegistration), 2u) << "nothing registers before the connection ends";
    t.End(bind, vessa::ds::CANCELLED);
    EXPECT_EQ(t.Count(Kind::kRegistration), 3u);
    EXPECT_THAT(t.failures, IsEmpty());
  }
}

// A native host's provider receives each log line at once, and the host may
// act from inside it. A Restart or purge asked for there, while the Tolm
// client reports that a connection was accepted or has ended, begins a new
// run: the host hears nothing more of the earlier run's connection, and
// nothing is retried for it.
TEST(ManagerTableTest, ConnectionResultOfAnEarlierRunIsNotReported) {
  struct Case {
    const char* name;
    const char* line;  // the host acts inside the line that ends so
    std::function<void(ManagerHarness&, size_t bind)> deliver;
    bool held;  // the connection is still held when the host acts
  };
  const std::vector<Case> cases = {
      {"accepted", "TOLM successfully connected.",
       [](ManagerHarness& t, size_t bind) { t.Open(bind, 200); }, true},
      {"ended", "TOLM connection error: NETWORK_TRANSPORT_ERROR",
       [](ManagerHarness& t, size_t bind) { t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR); },
       false},
  };
  for (const Case& c : cases) {
    for (bool purge : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (purge ? ", PurgeAuthData" : ", Restart"));
      ManagerHarness t;
      t.Make();
      t.Start(TokenAuth("stored-token"));
      const size_t bind = t.Latest(Kind::kDownstream);
      std::vector<Status> purged;
      bool acted = false;
      const std::string line = c.line;
      t.log->on_line = [&](LogLevel, const std::string& text) {
        if (acted || text.size() < line.size() ||
            text.compare(text.size() - line.size(), line.size(), line) != 0) {
          return;
        }
        acted = true;
        if (purge) {
          t.manager->PurgeAuthData(TokenAuth("stored-token"), -1,
                                   [&purged](Status status) { purged.push_back(status); });
        } else {
          t.manager->Restart();
        }
      };
      c.deliver(t, bind);
      ASSERT_TRUE(acted);
      EXPECT_EQ(t.cancelled(bind), c.held);
      if (c.held) t.End(bind, vessa::ds::CANCELLED);
      t.executor.AdvanceMs(600000);
      EXPECT_THAT(t.connections, IsEmpty()) << "nothing of the earlier run's connection";
      EXPECT_EQ(t.Count(Kind::kDownstream), 1u);
      if (purge) {
        EXPECT_THAT(purged, ElementsAre(vessa::ds::SUCCESS));
        EXPECT_EQ(t.requests(), 1u);
      } else {
        EXPECT_THAT(t.Kinds(), ElementsAre(Kind::kDownstream, Kind::kRegistration));
      }
      EXPECT_THAT(t.failures, IsEmpty());
      t.log->on_line = nullptr;
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
