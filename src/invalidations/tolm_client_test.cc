// The Tolm client's state machine, notifications and acknowledgements through
// its public interface, over the real transports and a fake host.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_status.h"
#include "invalidations/tolm.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace invalidations {

// Reaches the client's one state writer, so that a test can make a move the
// transitions do not allow.
class TolmStatePeer {
 public:
  using State = Tolm::State;
  using Event = Tolm::Event;
  static void MoveTo(Tolm* tolm, State to, Event event) { tolm->MoveTo(to, event); }
  static State state(const Tolm& tolm) { return tolm.state_; }
};

namespace {

using ::kobal::testing::AnsweringHttpClient;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::StreamData;
using ::kobal::testing::StreamMessage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kEntity[] = "123456789012";
constexpr char kStreamBase[] = "https://stream.test";
constexpr char kCheckinBase[] = "https://checkin.test";

TolmAuthData TokenAuth(const std::string& token) {
  TolmAuthData auth;
  auth.token.set_value(token);
  auth.token.set_creation_time_ms(5);
  return auth;
}

std::string SubscribeUrl() { return std::string(kStreamBase) + "/wendle/connect/subscribe"; }
std::string BindUrl(const std::string& token) {
  return std::string(kStreamBase) + "/wendle/connect/bind?token=" + token;
}

// A fake host with a Tolm client. Every callback the client calls is
// recorded in `events` as "<name>:<status>" (connection, initialization,
// purge) or "<name>:<status>:<topic>:<change log>" (notification).
class TolmHarness : public PushTestHost {
 public:
  // `client` stands in front of `http` when given.
  void Make(TolmImplementationType type = TolmImplementationType::WENDLE_STREAM,
            HttpClient* client = nullptr) {
    tolm = std::make_unique<Tolm>(type, "api-key", "app", kEntity, kStreamBase,
                                  "https://connection.test", kCheckinBase,
                                  "https://registration.test", 604800, 60, 60, "https://pirou.test",
                                  &network, &metrics, &executor, client ? client : &http);
  }

  Tolm::InitializeCallback Init(const std::string& name) {
    return [this, name](Status status, const TolmAuthData& auth_data) {
      events.push_back(name + ":" + StatusName(status));
      initialized.push_back(auth_data);
    };
  }
  Tolm::StatusCallback Done(const std::string& name) {
    return [this, name](Status status) { events.push_back(name + ":" + StatusName(status)); };
  }
  Tolm::NotificationCallback Note(const std::string& name) {
    return [this, name](Status status, const std::string& topic, int64_t change_log) {
      events.push_back(name + ":" + StatusName(status) + ":" + topic + ":" +
                       std::to_string(change_log));
      if (on_notification) on_notification();
    };
  }
  // Answers subscribe request `i` with a registration token.
  void Register(size_t i, const std::string& token = "tok") {
    Reply(i, 200, "{\"token\": \"" + token + "\"}");
  }
  void Connect(const TolmAuthData& auth, const std::string& name) {
    tolm->Connect(auth, Done(name), Note(name));
  }
  // Connects with a stored token and has the service accept it; returns the
  // bind request's index.
  size_t Connected(const std::string& name = "A") {
    Connect(TokenAuth("tok"), name);
    size_t bind = requests() - 1;
    Open(bind, 200);
    return bind;
  }
  std::unique_ptr<Tolm> tolm;
  std::vector<std::string> events;
  std::vector<TolmAuthData> initialized;
  std::function<void()> on_notification;
};

class TolmClientTest : public ::testing::Test, public TolmHarness {};

TEST(TolmTableTest, TransportFollowsTheImplementationType) {
  struct Case {
    int type;
    std::vector<std::string> lines;
    std::vector<std::string> checks;
    std::string first_url;
    TolmImplementationType reported;
  };
  const std::string stream = "Using WENDLE Stream implementation.";
  const std::string unknown = "TOLM implementation unknown, defaulting to WENDLE Stream.";
  const std::vector<Case> cases = {
      {1, {stream}, {}, SubscribeUrl(), TolmImplementationType::WENDLE_STREAM},
      {0,
       {unknown, stream},
       {},
       SubscribeUrl(),
       TolmImplementationType::UNKNOWN_TOLM_IMPLEMENTATION_TYPE},
      {2,
       {"Using WENDLE Connection implementation."},
       {},
       std::string(kCheckinBase) + "/checkin",
       TolmImplementationType::WENDLE_CONNECTION},
      // Out of range: reported, then run exactly as an unknown type.
      {7,
       {unknown, stream},
       {"tolm_implementation_"},
       SubscribeUrl(),
       TolmImplementationType::UNKNOWN_TOLM_IMPLEMENTATION_TYPE},
      {-1,
       {unknown, stream},
       {"tolm_implementation_"},
       SubscribeUrl(),
       TolmImplementationType::UNKNOWN_TOLM_IMPLEMENTATION_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    TolmHarness t;
    t.Make(static_cast<TolmImplementationType>(c.type));
    std::vector<std::string> lines;
    for (const std::string& m : t.Messages(kInfo)) {
      if (m.find("implementation") != std::string::npos) lines.push_back(m);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(t.FailedChecks(), c.checks);
    EXPECT_EQ(t.metrics.assertion_ids().size(), c.checks.size());

    t.tolm->Initialize(TolmAuthData(), t.Init("I"));
    ASSERT_EQ(t.requests(), 1u);
    EXPECT_EQ(t.url(0), c.first_url);
    if (c.type == 2) continue;
    t.Register(0);
    t.Connect(t.initialized.at(0), "A");
    t.Open(1, 200);
    t.End(1, vessa::ds::TIMEOUT_EXCEEDED);
    EXPECT_THAT(t.network.timeouts, ElementsAre(c.reported));
  }
}

// A move the transitions do not allow is a failed check with its own id; the
// state moves all the same. An allowed move reports nothing.
TEST(TolmTableTest, StateMoveNotAllowedIsAFailedCheck) {
  using S = TolmStatePeer::State;
  using E = TolmStatePeer::Event;
  struct Case {
    const char* name;
    std::vector<std::pair<S, E>> moves;  // from a new client
    size_t reports;
  };
  const std::vector<Case> cases = {
      {"registration",
       {{S::kInitializing, E::kInitialize}, {S::kInitialized, E::kInitializeDone}},
       0},
      {"purge done without a purge", {{S::kUninitialized, E::kPurgeDone}}, 1},
      {"disconnect without a connection", {{S::kDisconnecting, E::kDisconnect}}, 1},
      {"connect while connecting",
       {{S::kConnecting, E::kConnect}, {S::kConnecting, E::kConnect}},
       1},
      {"accepted while disconnecting",
       {{S::kConnecting, E::kConnect},
        {S::kDisconnecting, E::kDisconnect},
        {S::kConnected, E::kAccepted}},
       1},
      {"drained before accepted", {{S::kConnecting, E::kConnect}, {S::kDraining, E::kDrained}}, 1},
      // Every event once along a life the transitions allow.
      {"a whole life",
       {{S::kInitializing, E::kInitialize},
        {S::kUninitialized, E::kInitializeDone},
        {S::kConnecting, E::kConnect},
        {S::kConnected, E::kAccepted},
        {S::kDraining, E::kDrained},
        {S::kConnecting, E::kConnect},
        {S::kConnected, E::kAccepted},
        {S::kInitialized, E::kDrained},
        {S::kConnecting, E::kConnect},
        {S::kConnected, E::kAccepted},
        {S::kInitialized, E::kEnded},
        {S::kConnecting, E::kConnect},
        {S::kDisconnecting, E::kDisconnect},
        {S::kInitialized, E::kEnded},
        {S::kPurgingAuthData, E::kPurge},
        {S::kUninitialized, E::kPurgeDone}},
       0},
      {"initialize while connecting",
       {{S::kConnecting, E::kConnect}, {S::kInitializing, E::kInitialize}},
       1},
      {"registration done without a registration", {{S::kInitialized, E::kInitializeDone}}, 1},
      {"registration done to a connection state",
       {{S::kInitializing, E::kInitialize}, {S::kConnecting, E::kInitializeDone}},
       1},
      {"connection ended without a connection", {{S::kInitialized, E::kEnded}}, 1},
      {"connection ended into a connection state",
       {{S::kConnecting, E::kConnect}, {S::kConnected, E::kEnded}},
       1},
      {"drained to a wrong state",
       {{S::kConnecting, E::kConnect},
        {S::kConnected, E::kAccepted},
        {S::kConnecting, E::kDrained}},
       1},
      {"purge while connected",
       {{S::kConnecting, E::kConnect},
        {S::kConnected, E::kAccepted},
        {S::kPurgingAuthData, E::kPurge}},
       1},
      {"purge done to a wrong state",
       {{S::kPurgingAuthData, E::kPurge}, {S::kInitialized, E::kPurgeDone}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    t.Make();
    for (const auto& move : c.moves) TolmStatePeer::MoveTo(t.tolm.get(), move.first, move.second);
    EXPECT_EQ(TolmStatePeer::state(*t.tolm), c.moves.back().first);
    EXPECT_EQ(t.metrics.assertion_ids(), std::vector<uint32_t>(c.reports, 0x544c0013u));
    EXPECT_EQ(t.FailedChecks(), std::vector<std::string>(c.reports, "allowed"));
  }
}

// The state after each step of a life through the public interface. The
// owner cannot tell some of them apart (a failed registration from a
// successful one, for one), so only the state itself shows a wrong move.
TEST(TolmTableTest, StateAfterEachStep) {
  using S = TolmStatePeer::State;
  TolmHarness t;
  t.Make();
  struct Step {
    const char* name;
    std::function<void()> act;
    S state;
  };
  const Step steps[] = {
      {"registration asked for", [&] { t.tolm->Initialize(TolmAuthData(), t.Init("I")); },
       S::kInitializing},
      {"registered", [&] { t.Register(0); }, S::kInitialized},
      {"connection asked for", [&] { t.Connect(t.initialized.back(), "A"); }, S::kConnecting},
      {"accepted", [&] { t.Open(1, 200); }, S::kConnected},
      {"drained, reconnecting", [&] { t.End(1, vessa::ds::SUCCESS); }, S::kConnecting},
      {"accepted again", [&] { t.Open(2, 200); }, S::kConnected},
      {"registration asked for while connected",
       [&] { t.tolm->Initialize(TolmAuthData(), t.Init("J")); }, S::kDisconnecting},
      {"accepted while disconnecting, ignored", [&] { t.Open(2, 200); }, S::kDisconnecting},
      {"disconnected, registering", [&] { t.End(2, vessa::ds::CANCELLED); }, S::kInitializing},
      {"registration failed", [&] { t.Fail(3, vessa::ds::NETWORK_TRANSPORT_ERROR); },
       S::kUninitialized},
      {"connection asked for with stored data", [&] { t.Connect(TokenAuth("tok"), "B"); },
       S::kConnecting},
      {"refused", [&] { t.Open(4, 503); }, S::kConnecting},
      {"ended", [&] { t.End(4, vessa::ds::SUCCESS); }, S::kInitialized},
      {"connection asked for with unusable data", [&] { t.Connect(TolmAuthData(), "C"); },
       S::kInitialized},
      {"purged", [&] { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P")); }, S::kUninitialized},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(TolmStatePeer::state(*t.tolm), step.state) << step.name;
  }
  EXPECT_THAT(t.events, ElementsAre("I:SUCCESS", "A:SUCCESS", "J:NETWORK_TRANSPORT_ERROR",
                                    "B:TEMPORARILY_UNAVAILABLE", "C:AUTH_ERROR", "P:SUCCESS"));
  EXPECT_THAT(t.FailedChecks(), IsEmpty());
}

// With a drain callback the caller paces the reconnection: the drain is
// handed on, announced or not, and until the caller connects again no
// connection is held, so an operation asked for meanwhile runs at once.
TEST(TolmTableTest, DrainHandedToTheCallerHoldsNoConnection) {
  for (bool notice : {false, true}) {
    SCOPED_TRACE(notice ? "announced" : "unannounced");
    TolmHarness t;
    t.Make();
    std::vector<bool> drains;
    t.tolm->Connect(TokenAuth("tok"), t.Done("A"), t.Note("A"),
                    [&drains](bool noticed) { drains.push_back(noticed); });
    t.Open(0, 200);
    if (notice) t.Feed(0, {::kobal::testing::StreamDrainNotice()});
    t.End(0, vessa::ds::SUCCESS);
    EXPECT_THAT(drains, ElementsAre(notice));
    EXPECT_EQ(TolmStatePeer::state(*t.tolm), TolmStatePeer::State::kInitialized);
    EXPECT_EQ(t.requests(), 1u) << "no reconnection of its own";

    t.tolm->Initialize(TolmAuthData(), t.Init("I"));
    EXPECT_EQ(t.Logged(kInfo, "Signaling TOLM connection to disconnect"), 0);
    ASSERT_EQ(t.requests(), 2u);
    EXPECT_EQ(t.url(1), SubscribeUrl());
    EXPECT_THAT(t.events, ElementsAre("A:SUCCESS"));
    EXPECT_THAT(t.FailedChecks(), IsEmpty());
  }
}

TEST_F(TolmClientTest, InitializeWhileConnectedWaitsForTheConnectionToEnd) {
  Make();
  size_t bind = Connected();
  ASSERT_THAT(events, ElementsAre("A:SUCCESS"));
  tolm->Initialize(TolmAuthData(), Init("I"));
  EXPECT_TRUE(cancelled(bind));
  EXPECT_EQ(Logged(kInfo, "Signaling TOLM connection to disconnect"), 1);
  EXPECT_EQ(requests(), bind + 1);

  End(bind, vessa::ds::CANCELLED);
  EXPECT_EQ(Logged(kInfo, "TOLM connection successfully disconnected, running callback"), 1);
  ASSERT_EQ(requests(), bind + 2);
  EXPECT_EQ(url(bind + 1), SubscribeUrl());
  Register(bind + 1);
  EXPECT_EQ(Logged(kInfo, "TOLM successfully initiated."), 1);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS", "I:SUCCESS"))
      << "the old connection's callback never hears of its end";
  EXPECT_THAT(FailedChecks(), IsEmpty());
}

// The texts of a connection's end as the client gives them: a disconnect
// completed by an error end is logged from OnConnectError, one completed by
// a clean end from OnConnectDrain; a continuation found waiting at an end
// that is not a disconnect's is the failed check "!disconnect_callback_".
TEST(TolmTableTest, EndOfAConnectionNamesItsStepAndItsCheck) {
  const std::string disconnected = "TOLM connection successfully disconnected, running callback";
  for (Status end : {vessa::ds::CANCELLED, vessa::ds::SUCCESS}) {
    SCOPED_TRACE(StatusName(end));
    TolmHarness t;
    t.Make();
    const size_t bind = t.Connected();
    t.tolm->Initialize(TolmAuthData(), t.Init("I"));
    t.End(bind, end);
    const std::string step = end == vessa::ds::SUCCESS ? ":OnConnectDrain " : ":OnConnectError ";
    EXPECT_EQ(t.log->CountContaining(kInfo, step + disconnected), 1);
    EXPECT_EQ(t.Logged(kInfo, disconnected), 1);
  }

  TolmHarness t;
  t.Make();
  const size_t bind = t.Connected();
  t.Connect(TokenAuth("other"), "B");  // waits for the connection to end
  // A state that no longer says so: the end comes as any connection's end.
  TolmStatePeer::MoveTo(t.tolm.get(), TolmStatePeer::State::kConnected,
                        TolmStatePeer::Event::kAccepted);
  t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_THAT(t.FailedChecks(), ElementsAre("allowed", "!disconnect_callback_"));
  EXPECT_THAT(t.metrics.assertion_ids(), ElementsAre(0x544c0013u, 0x544c000au));
  EXPECT_EQ(t.log->CountContaining(kError, ":OnConnectError Assertion failed"), 1);
  EXPECT_THAT(t.events, ElementsAre("A:SUCCESS", "A:NETWORK_TRANSPORT_ERROR"));
}

// Only the last operation asked for while the connection ends runs. A
// replaced purge still ends, with CANCELLED, at once; a replaced
// initialization or connection is dropped.
TEST_F(TolmClientTest, LaterOperationReplacesTheWaitingOne) {
  Make();
  size_t bind = Connected();
  tolm->Initialize(TolmAuthData(), Init("I"));
  tolm->PurgeAuthData(TokenAuth("tok"), Done("P"));
  EXPECT_THAT(events, ElementsAre("A:SUCCESS"));
  Connect(TokenAuth("other"), "B");
  EXPECT_THAT(events, ElementsAre("A:SUCCESS", "P:CANCELLED"));
  End(bind, vessa::ds::CANCELLED);
  ASSERT_EQ(requests(), bind + 2);
  EXPECT_EQ(url(bind + 1), BindUrl("other"));
  Open(bind + 1, 200);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS", "P:CANCELLED", "B:SUCCESS"));
  EXPECT_EQ(Logged(kInfo, "TOLM auth data successfully purged."), 0);
}

TEST_F(TolmClientTest, ConnectWhileConnectedReconnectsWithTheNewArguments) {
  Make();
  size_t bind = Connected();
  Connect(TokenAuth("other"), "B");
  EXPECT_TRUE(cancelled(bind));
  End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_EQ(url(last()), BindUrl("other"));
  Open(last(), 200);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS", "B:SUCCESS"));
}

TEST_F(TolmClientTest, DrainedConnectionReconnectsWithoutReporting) {
  Make();
  size_t bind = Connected();
  End(bind, vessa::ds::SUCCESS);
  EXPECT_EQ(Logged(kInfo, "TOLM connection drained, re-connecting"), 1);
  ASSERT_EQ(requests(), bind + 2);
  EXPECT_EQ(url(bind + 1), BindUrl("tok"));

  // The reconnection's refusal is logged once; its end reaches the callback.
  Open(bind + 1, 503);
  EXPECT_EQ(Logged(kError, "TOLM connect failure: TEMPORARILY_UNAVAILABLE"), 1);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS"));
  End(bind + 1, vessa::ds::SUCCESS);
  EXPECT_EQ(Logged(kError, "TOLM connection error: TEMPORARILY_UNAVAILABLE"), 1);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS", "A:TEMPORARILY_UNAVAILABLE"));
}

TEST_F(TolmClientTest, ReconnectionAfterADrainIsNotReportedWhenAccepted) {
  Make();
  size_t bind = Connected();
  End(bind, vessa::ds::SUCCESS);
  Open(bind + 1, 200);
  EXPECT_EQ(Logged(kInfo, "TOLM successfully connected."), 2);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS"));
}

TEST(TolmTableTest, TimeoutIsReportedInEveryConnectionState) {
  for (bool disconnecting : {false, true}) {
    SCOPED_TRACE(disconnecting ? "disconnecting" : "connected");
    TolmHarness t;
    t.Make();
    size_t bind = t.Connected();
    if (disconnecting) t.tolm->Initialize(TolmAuthData(), t.Init("I"));
    t.End(bind, vessa::ds::TIMEOUT_EXCEEDED);
    EXPECT_THAT(t.network.timeouts, ElementsAre(TolmImplementationType::WENDLE_STREAM));
    if (disconnecting) {
      EXPECT_THAT(t.events, ElementsAre("A:SUCCESS"));
      EXPECT_EQ(t.url(t.last()), SubscribeUrl());
    } else {
      EXPECT_EQ(t.Logged(kError, "TOLM connection error: TIMEOUT_EXCEEDED"), 1);
      EXPECT_THAT(t.events, ElementsAre("A:SUCCESS", "A:TIMEOUT_EXCEEDED"));
    }
  }
}

// The bind request ends, or fails to start, before the transport's Connect
// returns. The end is handled then, and the client keeps no cancel flag of
// that connection: a later disconnect reaches the connection made since.
TEST(TolmTableTest, ConnectionThatEndsBeforeExecuteReturns) {
  struct Case {
    const char* name;
    std::function<void(TolmHarness&)> on_failure;  // run by the connection callback
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"nothing follows", [](TolmHarness&) {}, {"A:NETWORK_TRANSPORT_ERROR"}},
      {"reconnected from the callback",
       [](TolmHarness& t) { t.Connect(TokenAuth("tok"), "B"); },
       {"A:NETWORK_TRANSPORT_ERROR", "B:SUCCESS"}},
      {"client dropped from the callback",
       [](TolmHarness& t) { t.tolm.reset(); },
       {"A:NETWORK_TRANSPORT_ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    AnsweringHttpClient client(&t.http);
    t.Make(TolmImplementationType::WENDLE_STREAM, &client);
    client.answer_next = [&t](size_t i) { t.Fail(i, vessa::ds::NETWORK_TRANSPORT_ERROR); };
    Tolm::StatusCallback connection = [&t, &c](Status status) {
      t.events.push_back("A:" + StatusName(status));
      if (status != vessa::ds::SUCCESS) c.on_failure(t);
    };
    t.tolm->Connect(TokenAuth("tok"), connection, t.Note("A"));
    if (!t.tolm) {
      EXPECT_EQ(t.events, c.events);
      continue;
    }
    const bool reconnected = t.requests() == 2;
    if (reconnected) t.Open(1, 200);
    EXPECT_EQ(t.events, c.events);

    t.tolm->Initialize(TolmAuthData(), t.Init("I"));
    if (reconnected) {
      // The live connection is told to end, and its end lets the
      // initialization go on.
      EXPECT_TRUE(t.cancelled(1));
      t.End(1, vessa::ds::CANCELLED);
    } else {
      EXPECT_EQ(t.Logged(kInfo, "Signaling TOLM connection to disconnect"), 0);
    }
    EXPECT_EQ(t.url(t.last()), SubscribeUrl());
    EXPECT_THAT(t.FailedChecks(), IsEmpty());
  }
}

TEST_F(TolmClientTest, AnswerArrivingWhileDisconnectingIsIgnored) {
  Make();
  Connect(TokenAuth("tok"), "A");
  tolm->Initialize(TolmAuthData(), Init("I"));
  Open(0, 200);
  EXPECT_EQ(Logged(kInfo, "TOLM successfully connected."), 0);
  EXPECT_THAT(events, IsEmpty());
  End(0, vessa::ds::CANCELLED);
  EXPECT_EQ(url(last()), SubscribeUrl());
}

// The operations that end a live connection first, as the host may ask for
// them from a callback. Each records its outcome in `events` under its name.
struct Disconnecting {
  const char* name;
  std::function<void(TolmHarness&)> ask;
  // Whether the operation sends a request of its own once the connection
  // has ended: a registration or a bind of token "other".
  std::string next_url;
  std::vector<std::string> events;  // once the connection has ended
};

std::vector<Disconnecting> DisconnectingOperations() {
  return {
      {"initialize",
       [](TolmHarness& t) { t.tolm->Initialize(TolmAuthData(), t.Init("I")); },
       SubscribeUrl(),
       {"A:SUCCESS"}},
      {"purge",
       [](TolmHarness& t) { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P")); },
       "",
       {"A:SUCCESS", "P:SUCCESS"}},
      {"connect",
       [](TolmHarness& t) { t.Connect(TokenAuth("other"), "B"); },
       BindUrl("other"),
       {"A:SUCCESS"}},
  };
}

// The host accepts the bind inside Execute, and its connection callback asks
// for a disconnect before the transport has handed back the request's cancel
// flag. The disconnect still reaches that request, the operation waits for
// its end and runs once, and a later disconnect reaches the connection made
// since.
TEST(TolmTableTest, DisconnectAskedBeforeTheBindRequestIsHandedBack) {
  for (const Disconnecting& op : DisconnectingOperations()) {
    SCOPED_TRACE(op.name);
    TolmHarness t;
    AnsweringHttpClient client(&t.http);
    t.Make(TolmImplementationType::WENDLE_STREAM, &client);
    client.answer_next = [&t](size_t i) { t.Open(i, 200); };
    Tolm::StatusCallback connection = [&t, &op](Status status) {
      t.events.push_back("A:" + StatusName(status));
      if (status == vessa::ds::SUCCESS) op.ask(t);
    };
    t.tolm->Connect(TokenAuth("tok"), connection, t.Note("A"));
    ASSERT_EQ(t.requests(), 1u);
    EXPECT_TRUE(t.cancelled(0)) << "the disconnect reaches the request";
    EXPECT_THAT(t.events, ElementsAre("A:SUCCESS"));

    t.End(0, vessa::ds::CANCELLED);
    EXPECT_EQ(t.Logged(kInfo, "TOLM connection successfully disconnected, running callback"), 1);
    EXPECT_EQ(t.events, op.events);
    EXPECT_EQ(t.requests(), op.next_url.empty() ? 1u : 2u);
    if (!op.next_url.empty()) {
      EXPECT_EQ(t.url(1), op.next_url);
    }
    EXPECT_THAT(t.FailedChecks(), IsEmpty());
    EXPECT_THAT(t.Messages(kError), IsEmpty());

    // The next connection is the one a purge ends, and nothing of the first
    // one is left to end it again.
    if (t.url(t.last()) == SubscribeUrl()) t.Register(t.last());
    t.events.clear();
    if (t.url(t.last()) != BindUrl("other")) t.Connect(TokenAuth("next"), "C");
    const size_t bind = t.last();
    t.Open(bind, 200);
    t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("Q"));
    EXPECT_TRUE(t.cancelled(bind));
    EXPECT_THAT(t.events, ElementsAre(op.next_url == BindUrl("other") ? "B:SUCCESS" : "C:SUCCESS"));
    t.End(bind, vessa::ds::CANCELLED);
    EXPECT_EQ(t.events.back(), "Q:SUCCESS");
    EXPECT_THAT(t.FailedChecks(), IsEmpty());
  }
}

// The client has set the cancel flag and the host ends the request with
// SUCCESS at the same moment (the service drained it). The end completes
// the disconnect: the waiting operation runs once, and nothing reconnects
// with the old connection's arguments.
TEST(TolmTableTest, DrainRacingADisconnectCompletesIt) {
  for (const Disconnecting& op : DisconnectingOperations()) {
    for (bool notice : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (notice ? " after a drain notice" : ""));
      TolmHarness t;
      t.Make();
      const size_t bind = t.Connected();
      op.ask(t);
      EXPECT_TRUE(t.cancelled(bind));
      if (notice) t.Feed(bind, {::kobal::testing::StreamDrainNotice()});
      t.End(bind, vessa::ds::SUCCESS);
      EXPECT_EQ(t.Logged(kInfo, "TOLM connection drained, re-connecting"), 0);
      EXPECT_EQ(t.Logged(kInfo, "TOLM connection successfully disconnected, running callback"), 1);
      EXPECT_EQ(t.events, op.events);
      EXPECT_EQ(t.requests(), op.next_url.empty() ? bind + 1 : bind + 2);
      if (!op.next_url.empty()) {
        EXPECT_EQ(t.url(bind + 1), op.next_url);
      }
      EXPECT_THAT(t.FailedChecks(), IsEmpty());

      // The operation's own outcome is the only one that follows.
      if (op.next_url == SubscribeUrl()) {
        t.Register(bind + 1);
        EXPECT_THAT(t.events, ElementsAre("A:SUCCESS", "I:SUCCESS"));
      } else if (!op.next_url.empty()) {
        t.Open(bind + 1, 503);
        t.End(bind + 1, vessa::ds::SUCCESS);
        EXPECT_THAT(t.events, ElementsAre("A:SUCCESS", "B:TEMPORARILY_UNAVAILABLE"));
      }
      EXPECT_THAT(t.FailedChecks(), IsEmpty());
    }
  }
}

// The downstream requests the host holds that have not ended and that the
// client has not asked to end.
size_t LiveUncancelled(TolmHarness& t, const std::vector<size_t>& ended) {
  size_t live = 0;
  for (size_t i = 0; i < t.requests(); ++i) {
    const std::string& url = t.url(i);
    const bool downstream = url.find("/bind") != std::string::npos ||
                            url.find("connectDownstream") != std::string::npos;
    if (downstream && !t.cancelled(i) && std::find(ended.begin(), ended.end(), i) == ended.end()) {
      ++live;
    }
  }
  return live;
}

// An operation ends while a newer one has taken over. Its completion leaves
// the newer operation's connection held, so that a later purge ends it, and
// never reaches the owner as the current outcome.
TEST(TolmTableTest, SupersededCompletionLeavesTheNewerConnectionHeld) {
  const std::string kCheckedIn =
      R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})";
  TolmAuthData conn_auth;
  conn_auth.credentials.set_client_id("1");
  conn_auth.credentials.set_security_token("2");
  conn_auth.credentials.set_version_info("3");
  conn_auth.token.set_value("old");
  conn_auth.token.set_creation_time_ms(5);
  struct Case {
    const char* name;
    TolmImplementationType type;
    // Leaves one connection accepted; returns its request's index.
    std::function<size_t(TolmHarness&, AnsweringHttpClient&)> script;
    std::vector<std::string> events;
    std::vector<size_t> ended;  // downstream requests the script has ended
  };
  const std::vector<Case> cases = {
      {"initialized and connected while a removal is in flight",
       WENDLE_CONNECTION,
       [&](TolmHarness& t, AnsweringHttpClient&) {
         t.tolm->PurgeAuthData(conn_auth, t.Done("P"));
         t.tolm->Initialize(TolmAuthData(), t.Init("I"));
         t.Reply(1, 200, kCheckedIn);
         t.Reply(2, 200, "token=new");
         t.Connect(t.initialized.back(), "B");
         t.Open(3, 200);
         // The removal's answer comes last.
         t.Reply(0, 200, "token=old");
         return size_t{3};
       },
       {"I:SUCCESS", "B:SUCCESS", "P:SUCCESS"},
       {}},
      {"initialized and connected inside the report of a timeout inside Execute",
       WENDLE_STREAM,
       [](TolmHarness& t, AnsweringHttpClient& client) {
         client.answer_next = [&t](size_t i) { t.End(i, vessa::ds::TIMEOUT_EXCEEDED); };
         t.network.on_timeout = [&t, &client] {
           t.network.on_timeout = nullptr;
           client.answer_next = [&t](size_t i) { t.Register(i, "new"); };
           t.tolm->Initialize(TolmAuthData(), [&t](Status status, const TolmAuthData& auth) {
             t.events.push_back("I:" + StatusName(status));
             t.Connect(auth, "B");
           });
         };
         t.Connect(TokenAuth("old"), "A");
         t.Open(2, 200);
         return size_t{2};
       },
       {"I:SUCCESS", "B:SUCCESS"},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    AnsweringHttpClient client(&t.http);
    t.Make(c.type, &client);
    const size_t bind = c.script(t, client);
    EXPECT_EQ(t.events, c.events);
    EXPECT_FALSE(t.cancelled(bind));
    EXPECT_EQ(LiveUncancelled(t, c.ended), 1u);

    // A purge ends the connection held, and only once it has ended goes on.
    t.events.clear();
    t.tolm->PurgeAuthData(conn_auth, t.Done("Q"));
    EXPECT_TRUE(t.cancelled(bind));
    EXPECT_EQ(LiveUncancelled(t, c.ended), 0u);
    EXPECT_THAT(t.events, IsEmpty());
    t.End(bind, vessa::ds::CANCELLED);
    if (c.type == WENDLE_CONNECTION) t.Reply(t.last(), 200, "token=gone");
    EXPECT_THAT(t.events, ElementsAre("Q:SUCCESS"));
  }
}

// While an initialization is in flight, the owner asks for another
// operation, and from inside the report of the failed check of the client's
// state asks for an initialization again: that one is the later operation.
// The one being asked for gives way to it (a purge with CANCELLED) instead of
// going on afterwards.
TEST(TolmTableTest, OperationAskedForInsideACheckReportReplacesTheOneBeingAsked) {
  struct Case {
    const char* name;
    std::function<void(TolmHarness&)> ask;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"initialize", [](TolmHarness& t) { t.tolm->Initialize(TolmAuthData(), t.Init("I2")); }, {}},
      {"purge",
       [](TolmHarness& t) { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P")); },
       {"P:CANCELLED"}},
      {"connect", [](TolmHarness& t) { t.Connect(TokenAuth("tok"), "B"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    t.Make();
    t.tolm->Initialize(TolmAuthData(), t.Init("I1"));
    bool asked = false;
    t.metrics.set_on_assertion([&t, &asked](uint32_t) {
      if (asked) return;
      asked = true;
      t.tolm->Initialize(TolmAuthData(), t.Init("I3"));
    });
    c.ask(t);
    EXPECT_EQ(t.events, c.events);
    ASSERT_EQ(t.requests(), 2u) << "the first registration and the last one only";
    EXPECT_EQ(t.url(1), SubscribeUrl());
    t.Register(1);
    t.events.clear();
    t.Register(0);
    EXPECT_THAT(t.events, ElementsAre("I1:SUCCESS"));
  }
}

// The owner connects while a registration is still out (a misuse the check
// reports, and the client goes on). The registration's end, whatever its
// outcome, reaches its callback and leaves the newer connection held: a
// purge still ends it first.
TEST(TolmTableTest, RegistrationEndingAfterALaterConnectLeavesItHeld) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "failed");
    TolmHarness t;
    t.Make();
    t.tolm->Initialize(TolmAuthData(), t.Init("I"));
    t.Connect(TokenAuth("tok"), "A");
    ASSERT_EQ(t.requests(), 2u);
    t.Open(1, 200);
    if (registered) {
      t.Register(0);
    } else {
      t.Fail(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
    }
    EXPECT_THAT(t.events,
                ElementsAre("A:SUCCESS", registered ? "I:SUCCESS" : "I:NETWORK_TRANSPORT_ERROR"));
    EXPECT_FALSE(t.cancelled(1));

    t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P"));
    EXPECT_TRUE(t.cancelled(1));
    EXPECT_EQ(t.events.size(), 2u) << "the purge waits for the connection's end";
    t.End(1, vessa::ds::CANCELLED);
    EXPECT_EQ(t.events.back(), "P:SUCCESS");
    EXPECT_THAT(t.FailedChecks(), ElementsAre("state_ != State::kInitializing"));
  }
}

// As above, with a topic request waiting. The later registration cancels
// it, and the owner queues another from inside that cancel. The operation
// that gave way cancels nothing more: the new request waits for its token
// and goes out.
TEST(TolmTableTest, OperationThatGaveWayCancelsNoLaterTopicRequest) {
  struct Case {
    const char* name;
    std::function<void(TolmHarness&)> ask;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"initialize",
       [](TolmHarness& t) { t.tolm->Initialize(TolmAuthData(), t.Init("I2")); },
       {"S1:CANCELLED"}},
      {"purge",
       [](TolmHarness& t) { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P")); },
       {"S1:CANCELLED", "P:CANCELLED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    t.Make();
    t.tolm->Initialize(TolmAuthData(), t.Init("I1"));
    t.tolm->Subscribe("access", "subscriber", "Vessa", [&t](Status status) {
      t.events.push_back("S1:" + StatusName(status));
      t.tolm->Subscribe("access", "subscriber", "Vessa", t.Done("S2"));
    });
    bool asked = false;
    t.metrics.set_on_assertion([&t, &asked](uint32_t) {
      if (asked) return;
      asked = true;
      t.tolm->Initialize(TolmAuthData(), t.Init("I3"));
    });
    c.ask(t);
    EXPECT_EQ(t.events, c.events);
    ASSERT_EQ(t.requests(), 2u) << "the first registration and the last one only";
    while (t.requests() == 2u && t.executor.RunNext()) {
    }
    ASSERT_EQ(t.requests(), 3u) << "the topic request queued since goes out";
    EXPECT_THAT(t.url(2), ::testing::StartsWith("https://pirou.test/"));
    EXPECT_EQ(t.events, c.events);
  }
}

// The owner asks for a registration again from inside the cancel of a
// waiting topic request, which the operation being asked for makes. The
// later registration is the one that goes out; the one it replaced is
// dropped (a purge ends with CANCELLED).
TEST(TolmTableTest, OperationReplacedFromACancelledTopicRequestGivesWay) {
  struct Case {
    const char* name;
    std::function<void(TolmHarness&)> ask;
    std::vector<std::string> events;  // before the registration's answer
  };
  const std::vector<Case> cases = {
      {"initialize",
       [](TolmHarness& t) { t.tolm->Initialize(TolmAuthData(), t.Init("I1")); },
       {"S:CANCELLED"}},
      {"purge",
       [](TolmHarness& t) { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P")); },
       {"S:CANCELLED", "P:CANCELLED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    t.Make();
    t.tolm->Subscribe("access", "subscriber", "Vessa", [&t](Status status) {
      t.events.push_back("S:" + StatusName(status));
      t.tolm->Initialize(TolmAuthData(), t.Init("I2"));
    });
    c.ask(t);
    EXPECT_EQ(t.events, c.events);
    ASSERT_EQ(t.requests(), 1u) << "one registration";
    EXPECT_EQ(t.url(0), SubscribeUrl());
    t.Register(0);
    std::vector<std::string> events = c.events;
    events.push_back("I2:SUCCESS");
    EXPECT_EQ(t.events, events);
    EXPECT_THAT(t.FailedChecks(), IsEmpty());
  }
}

// The owner asks for a registration or a purge while connected, and the host
// ends the connection inside the cancel of a waiting topic request, which
// the operation makes before it asks the connection to end. What waited for
// that end gives way to the operation: an earlier operation (a purge with
// CANCELLED), and the drained connection's own reconnection. The operation
// runs, and nothing connects again.
TEST(TolmTableTest, EndInsideALaterOperationLetsItRun) {
  struct Earlier {
    const char* name;
    std::function<void(TolmHarness&)> ask;
    std::vector<std::string> events;  // once the connection has ended
  };
  const Earlier earlier_ops[] = {
      {"nothing waits", [](TolmHarness&) {}, {}},
      {"a registration waits",
       [](TolmHarness& t) { t.tolm->Initialize(TolmAuthData(), t.Init("I1")); },
       {}},
      {"a purge waits",
       [](TolmHarness& t) { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P1")); },
       {"P1:CANCELLED"}},
      {"a connection waits", [](TolmHarness& t) { t.Connect(TokenAuth("other"), "B"); }, {}},
  };
  struct Later {
    const char* name;
    std::function<void(TolmHarness&)> ask;
    std::vector<std::string> events;
    std::vector<std::string> urls;  // of the requests it sends
  };
  const Later later_ops[] = {
      {"registration",
       [](TolmHarness& t) { t.tolm->Initialize(TolmAuthData(), t.Init("I2")); },
       {"I2:SUCCESS"},
       {SubscribeUrl()}},
      {"purge",
       [](TolmHarness& t) { t.tolm->PurgeAuthData(TokenAuth("tok"), t.Done("P2")); },
       {"P2:SUCCESS"},
       {}},
  };
  for (const Earlier& earlier : earlier_ops) {
    for (const Later& later : later_ops) {
      for (Status end : {vessa::ds::SUCCESS, vessa::ds::CANCELLED,
                         vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::TIMEOUT_EXCEEDED}) {
        for (bool notice : {false, true}) {
          if (notice && end != vessa::ds::SUCCESS) continue;
          SCOPED_TRACE(std::string(earlier.name) + ", then a " + later.name + ", ended with " +
                       StatusName(end) + (notice ? " after a drain notice" : ""));
          TolmHarness t;
          t.Make();
          const size_t bind = t.Connected();
          earlier.ask(t);
          t.tolm->Subscribe("access", "subscriber", "Vessa", [&](Status status) {
            t.events.push_back("S:" + StatusName(status));
            if (notice) t.Feed(bind, {::kobal::testing::StreamDrainNotice()});
            t.End(bind, end);
          });
          later.ask(t);
          // The service answers a registration.
          if (t.url(t.last()) == SubscribeUrl()) t.Register(t.last());
          std::vector<std::string> events = {"A:SUCCESS", "S:CANCELLED"};
          // An end the client did not ask for is told; a drain is not.
          if (std::string(earlier.name) == "nothing waits" && end != vessa::ds::SUCCESS) {
            events.push_back("A:" + StatusName(end));
          }
          events.insert(events.end(), earlier.events.begin(), earlier.events.end());
          events.insert(events.end(), later.events.begin(), later.events.end());
          EXPECT_EQ(t.events, events);
          std::vector<std::string> urls;
          for (size_t i = bind + 1; i < t.requests(); ++i) {
            if (t.url(i).find("pirou") == std::string::npos) urls.push_back(t.url(i));
          }
          EXPECT_EQ(urls, later.urls);
          EXPECT_THAT(t.FailedChecks(), IsEmpty());
        }
      }
    }
  }
}

TEST_F(TolmClientTest, UnusableAuthDataFailsTheConnectAtOnce) {
  Make();
  Connect(TolmAuthData(), "A");
  EXPECT_THAT(events, ElementsAre("A:AUTH_ERROR"));
  EXPECT_EQ(Logged(kError, "TOLM connect failure: auth data is not valid"), 1);
  EXPECT_EQ(requests(), 0u);
  // The client is left ready for another connection.
  Connect(TokenAuth("tok"), "B");
  EXPECT_EQ(url(0), BindUrl("tok"));
  EXPECT_THAT(FailedChecks(), IsEmpty());
}

TEST_F(TolmClientTest, FailedInitializationLeavesOldAuthDataUsable) {
  Make();
  tolm->Initialize(TolmAuthData(), Init("I"));
  Fail(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_EQ(Logged(kError, "TOLM initialize failure: NETWORK_TRANSPORT_ERROR"), 1);
  EXPECT_THAT(events, ElementsAre("I:NETWORK_TRANSPORT_ERROR"));
  Connect(TokenAuth("tok"), "A");
  EXPECT_EQ(url(1), BindUrl("tok"));
  EXPECT_THAT(FailedChecks(), IsEmpty());
}

TEST_F(TolmClientTest, PurgeEndsWithoutAuthDataWhateverTheOutcome) {
  // The stream registration has nothing to remove.
  Make();
  tolm->PurgeAuthData(TokenAuth("tok"), Done("P"));
  EXPECT_THAT(events, ElementsAre("P:SUCCESS"));
  EXPECT_EQ(Logged(kInfo, "TOLM auth data successfully purged."), 1);

  // A refused unregistration of the connection transport.
  TolmHarness t;
  t.Make(TolmImplementationType::WENDLE_CONNECTION);
  TolmAuthData auth;
  auth.credentials.set_client_id("1");
  auth.credentials.set_security_token("2");
  auth.credentials.set_version_info("3");
  t.tolm->PurgeAuthData(auth, t.Done("P"));
  t.Reply(0, 500, "no");
  EXPECT_THAT(t.events, ElementsAre("P:INVALID_ARGUMENT"));
  EXPECT_EQ(t.Logged(kError, "TOLM auth data purging failure: INVALID_ARGUMENT"), 1);
  // Not left purging: a new initialization passes its checks.
  t.tolm->Initialize(TolmAuthData(), t.Init("I"));
  EXPECT_THAT(t.FailedChecks(), IsEmpty());
}

// The change-log number is the message's "version" plus one; anything that
// is not wholly a 64-bit decimal number gives 0 and an ERROR line.
TEST(TolmTableTest, ChangeLogNumberFromTheVersion) {
  struct Case {
    const char* data;
    int64_t change_log;
  };
  const std::vector<Case> cases = {
      {R"({"version":"41"})", 42},
      {R"({"version":41})", 42},
      {R"({"version":" 7"})", 8},
      {R"({"version":"-5"})", -4},
      {R"({"version":"+5"})", 6},
      {R"({"version":"9223372036854775806"})", 9223372036854775807},
      {R"({"version":9223372036854775806})", 9223372036854775807},
      {R"({"version":"-9223372036854775808"})", -9223372036854775807},
      {R"({"version":"9223372036854775807"})", 0},
      {R"({"version":"99999999999999999999"})", 0},
      {R"({"k":"v"})", 0},
      {R"({"version":""})", 0},
      {R"({"version":"12a"})", 0},
      {R"({"version":"12 "})", 0},
      {R"({"version":"0x10"})", 0},
      {R"({"version":true})", 0},
      {R"({"version":null})", 0},
      {R"({"version":[1]})", 0},
      {R"({"version":{"v":1}})", 0},
      {R"({"version":"1\u00002"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    TolmHarness t;
    t.Make();
    size_t bind = t.Connected();
    t.Feed(bind, {StreamData("m1", "Vessa", c.data)});
    ASSERT_EQ(t.requests(), bind + 2);
    t.Reply(bind + 1, 200, "");
    EXPECT_THAT(t.events, Contains("A:SUCCESS:Vessa:" + std::to_string(c.change_log)));
    EXPECT_EQ(t.Logged(kError, "Notification didn't contain change log, using 0"),
              c.change_log == 0 ? 1 : 0);
  }
}

TEST(TolmTableTest, ComplianceTitleChangesTheTopic) {
  struct Case {
    const char* title;
    const char* topic;
  };
  const std::vector<Case> cases = {
      {R"("SYNC_WITH_EMM")", "/topics/private/compliance"},
      {R"("sync_with_emm")", "Vessa"},
      {R"("SYNC_WITH_EMM ")", "Vessa"},
      {R"(["SYNC_WITH_EMM"])", "Vessa"},
      {"7", "Vessa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TolmHarness t;
    t.Make();
    size_t bind = t.Connected();
    t.Feed(bind,
           {StreamData("m1", "Vessa", std::string(R"({"version":"1","title":)") + c.title + "}")});
    t.Reply(bind + 1, 200, "");
    EXPECT_EQ(t.events.back(), std::string("A:SUCCESS:") + c.topic + ":2");
  }
}

TEST(TolmTableTest, IncompleteMessagesAreStillAcknowledgedAndDelivered) {
  struct Case {
    const char* members;
    std::vector<std::string> checks;
    std::string delivered;
  };
  const std::vector<Case> cases = {
      {R"("message_id":"m1","from":"t","data":{"version":"3"})", {}, "A:SUCCESS:t:4"},
      {R"("message_id":"m1","from":"t")", {"!data.empty()"}, "A:SUCCESS:t:0"},
      {R"("message_id":"m1","from":"t","data":{})", {"!data.empty()"}, "A:SUCCESS:t:0"},
      {R"("message_id":"m1","data":{"version":"3"})", {"!topic.empty()"}, "A:SUCCESS::4"},
      // Data of another shape arrives as null.
      {R"("message_id":"m1","from":"t","data":"text")", {"!data.empty()"}, "A:SUCCESS:t:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    TolmHarness t;
    t.Make();
    size_t bind = t.Connected();
    t.Feed(bind, {StreamMessage(c.members)});
    ASSERT_EQ(t.requests(), bind + 2);
    EXPECT_EQ(t.body(bind + 1), "{'token': 'tok',message_id: 'm1'}");
    t.Reply(bind + 1, 200, "");
    EXPECT_EQ(t.FailedChecks(), c.checks);
    EXPECT_EQ(t.events.back(), c.delivered);
  }
}

std::string Data(const std::string& id) {
  return StreamData(id, "t", R"({"version":")" + id.substr(1) + R"("})");
}

TEST_F(TolmClientTest, AcknowledgementsGoOneAtATimeNewestWaitingFirst) {
  Make();
  size_t bind = Connected();
  Feed(bind, {Data("m1") + Data("m2") + Data("m3")});
  ASSERT_EQ(requests(), bind + 2);
  EXPECT_EQ(body(bind + 1), "{'token': 'tok',message_id: 'm1'}");
  Reply(bind + 1, 200, "");
  ASSERT_EQ(requests(), bind + 3);
  EXPECT_EQ(body(bind + 2), "{'token': 'tok',message_id: 'm3'}");
  Reply(bind + 2, 200, "");
  ASSERT_EQ(requests(), bind + 4);
  EXPECT_EQ(body(bind + 3), "{'token': 'tok',message_id: 'm2'}");
  Reply(bind + 3, 200, "");
  EXPECT_THAT(events, ElementsAre("A:SUCCESS", "A:SUCCESS:t:2", "A:SUCCESS:t:4", "A:SUCCESS:t:3"));
}

TEST(TolmTableTest, WaitingAcknowledgementsAreDropped) {
  struct Case {
    const char* name;
    std::function<void(TolmHarness&, size_t bind)> drop;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"when the acknowledgement in flight fails",
       [](TolmHarness& t, size_t bind) { t.Reply(bind + 1, 500, ""); },
       {"A:SUCCESS", "A:TEMPORARILY_UNAVAILABLE:t:2"}},
      {"when the connection ends",
       [](TolmHarness& t, size_t bind) {
         t.End(bind, vessa::ds::NETWORK_TRANSPORT_ERROR);
         t.Reply(bind + 1, 200, "");
       },
       {"A:SUCCESS", "A:NETWORK_TRANSPORT_ERROR", "A:SUCCESS:t:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TolmHarness t;
    t.Make();
    size_t bind = t.Connected();
    t.Feed(bind, {Data("m1") + Data("m2") + Data("m3")});
    c.drop(t, bind);
    EXPECT_EQ(t.requests(), bind + 2) << "no other acknowledgement goes out";
    EXPECT_EQ(t.events, c.events);
    // The next message is acknowledged at once: nothing is left in flight.
    if (t.events.size() == 2) {
      t.Feed(bind, {Data("m4")});
      EXPECT_EQ(t.requests(), bind + 3);
    }
  }
}

TEST_F(TolmClientTest, LateCallbacksAfterTheClientIsGoneDoNothing) {
  Make();
  size_t bind = Connected();
  Feed(bind, {Data("m1")});
  tolm->Initialize(TolmAuthData(), Init("I"));
  tolm.reset();
  Reply(bind + 1, 200, "");
  Feed(bind, {Data("m2")});
  End(bind, vessa::ds::TIMEOUT_EXCEEDED);
  EXPECT_THAT(events, ElementsAre("A:SUCCESS"));
  EXPECT_EQ(requests(), bind + 2);
  EXPECT_THAT(network.timeouts, IsEmpty());
  EXPECT_THAT(Messages(kError), Not(Contains("TOLM connection error: TIMEOUT_EXCEEDED")));
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
