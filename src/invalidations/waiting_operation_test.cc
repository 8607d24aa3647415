// An operation the host asks for while an earlier one waits for the end of the
// connection (a Restart, a Start, a purge) calls the host: a waiting topic
// request's CANCELLED and a failed check's report before it asks the
// connection to end, a superseded purge's callback after. The host may end
// the connection's request inside any of them, as its HTTP layer may at any
// time. Whenever it does, the later operation is the one that runs: the
// earlier one's continuation never runs in its place, a purge it supersedes
// calls back CANCELLED once, the later purge never does because of the
// earlier one, no connection goes live that the host was not told of, and
// once the service answers, the manager is connected (or, after a purge,
// holds nothing).
//
// The table finds its rows itself: for each earlier state, later operation
// and transport, a life without the end shows which calls the host receives
// inside the later operation, and a row ends the request inside each of
// them, and right after the operation returns, in each way a host ends one.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_status.h"
#include "testing/operation_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::Kind;

// How the host ends the downstream request: with each status its HTTP layer
// ends a request with (SUCCESS: the service ended the stream, a drain), and
// with a drain the service announced first (the stream transport's notice).
struct Ending {
  const char* name;
  Status status;
  bool announced;
};
const Ending kEndings[] = {
    {"SUCCESS", vessa::ds::SUCCESS, false},
    {"CANCELLED", vessa::ds::CANCELLED, false},
    {"TIMEOUT_EXCEEDED", vessa::ds::TIMEOUT_EXCEEDED, false},
    {"NETWORK_TRANSPORT_ERROR", vessa::ds::NETWORK_TRANSPORT_ERROR, false},
    {"UNAVAILABLE_WHILE_OFFLINE", vessa::ds::UNAVAILABLE_WHILE_OFFLINE, false},
    {"an announced drain", vessa::ds::SUCCESS, true},
};

using Host = ::kobal::testing::OperationHost;

void EndDownstream(Host& h, const Ending& ending) {
  if (h.Ended(h.downstream)) return;
  if (ending.announced && h.type == WENDLE_STREAM) {
    h.Feed(h.downstream, {::kobal::testing::StreamDrainNotice()});
  }
  h.EndRequest(h.downstream, ending.status);
}

// What waits for the first connection's end when the later operation comes.
struct Earlier {
  const char* name;
  std::function<void(Host&)> ask;  // once connected
};
const Earlier kEarlier[] = {
    {"nothing", [](Host&) {}},
    {"an earlier Restart", [](Host& h) { h.Restart(); }},
    {"an earlier purge", [](Host& h) { h.Purge("P1"); }},
    {"an earlier Start with saved auth data", [](Host& h) { h.Start(h.Saved()); }},
};

enum class Outcome { kRegisters, kConnects, kPurges };
struct Later {
  const char* name;
  std::function<void(Host&)> ask;
  Outcome outcome;
  std::vector<std::string> checks;  // the failed checks it reports itself
};
const Later kLater[] = {
    {"Restart", [](Host& h) { h.Restart(); }, Outcome::kRegisters, {}},
    {"a second Start",
     [](Host& h) { h.Start(TolmAuthData()); },
     Outcome::kRegisters,
     {"!on_connection_callback_", "!notification_callback_"}},
    {"a Start with saved auth data",
     [](Host& h) { h.Start(h.Saved()); },
     Outcome::kConnects,
     {"!on_connection_callback_", "!notification_callback_"}},
    {"PurgeAuthData", [](Host& h) { h.Purge("P2"); }, Outcome::kPurges, {}},
};

// The life up to the later operation: connected, the earlier operation
// waiting, one topic operation waiting for its retry (S0) and two for their
// token (S1, S2).
void Prepare(Host& h, TolmImplementationType type, const Earlier& earlier) {
  h.Make(type);
  h.StartConnected();
  earlier.ask(h);
  h.Subscribe("S0");
  while (h.Count(Kind::kTopicSubscribe) == 0 && h.hit_executor.RunNext()) {
  }
  const size_t topic = h.Latest(Kind::kTopicSubscribe);
  h.EndRequest(topic, vessa::ds::NETWORK_TRANSPORT_ERROR);
  h.Subscribe("S1");
  h.Subscribe("S2");
}

// What the row broke, in words; empty when it held.
std::vector<std::string> Broken(Host& h, const Earlier& earlier, const Later& later) {
  std::vector<std::string> broken;
  auto expect = [&broken](bool held, const std::string& what) {
    if (!held) broken.push_back(what);
  };
  const bool connection = h.type == WENDLE_CONNECTION;
  const int registrations = later.outcome == Outcome::kRegisters ? 1 : 0;
  std::ostringstream sent;
  sent << h.SentSince(Kind::kCheckin) << " checkins, " << h.SentSince(Kind::kRegistration)
       << " registrations, " << h.SentSince(Kind::kDownstream) << " connections, "
       << h.SentSince(Kind::kPurge) << " removals";
  expect(h.SentSince(Kind::kCheckin) == (connection ? registrations : 0) &&
             h.SentSince(Kind::kRegistration) == registrations &&
             h.SentSince(Kind::kDownstream) == (later.outcome == Outcome::kPurges ? 0 : 1) &&
             h.SentSince(Kind::kPurge) == (later.outcome == Outcome::kPurges && connection ? 1 : 0),
         "the later operation's requests, and only them, went out; sent: " + sent.str());
  const std::vector<size_t> live = h.LiveDownstream();
  expect(live.size() == (later.outcome == Outcome::kPurges ? 0u : 1u),
         "live connections: " + std::to_string(live.size()));
  for (size_t i : live) {
    expect(h.told_at_open.count(i) != 0 && h.told_at_open[i],
           "a connection went live without on_connection");
  }
  expect(h.failures == 0, "on_failure was called");
  if (std::string(earlier.name) == "an earlier purge") {
    expect(h.outcomes["P1"] == std::vector<Status>{vessa::ds::CANCELLED},
           "the superseded purge called back other than CANCELLED once");
  }
  if (later.outcome == Outcome::kPurges) {
    expect(h.outcomes["P2"] == std::vector<Status>{vessa::ds::SUCCESS},
           "the later purge called back other than SUCCESS once");
  }
  for (const char* topic : {"S0", "S1", "S2"}) {
    expect(
        h.outcomes[topic] == std::vector<Status>{vessa::ds::CANCELLED} && h.inside_operation[topic],
        std::string(topic) + " was not called back CANCELLED once, inside the operation");
  }
  // The waiting topic requests are cancelled before the connection is asked
  // to end, as the registration or the purge orders it.
  if (std::string(earlier.name) == "nothing") {
    expect(!h.flagged_then["S1"] && !h.flagged_then["S2"],
           "the topic requests were cancelled after the connection was asked to end");
  }
  const std::vector<std::string> checks = h.ChecksSince();
  std::string texts;
  for (const std::string& check : checks) texts += " [" + check + "]";
  expect(checks == later.checks, "failed checks:" + texts);
  return broken;
}

TEST(WaitingOperationTableTest, EndOfTheConnectionInsideALaterOperationLetsItRun) {
  int rows = 0;
  int failing = 0;
  for (TolmImplementationType type : {WENDLE_STREAM, WENDLE_CONNECTION}) {
    for (const Earlier& earlier : kEarlier) {
      for (const Later& later : kLater) {
        const std::string combination =
            std::string(type == WENDLE_STREAM ? "stream" : "connection") + ", " + earlier.name +
            " waits, then " + later.name;
        // The calls the host receives inside the later operation.
        std::vector<std::string> points;
        {
          Host h;
          Prepare(h, type, earlier);
          h.Operate([&h, &later] { later.ask(h); }, "", nullptr);
          points = h.seen;
          // The life reaches what it means to: the topic requests' cancels,
          // the superseded purge's callback and the reports of the checks
          // the operation fails.
          std::vector<std::string> meant = {"S1 #1", "S2 #1"};
          if (std::string(earlier.name) == "an earlier purge") meant.push_back("P1 #1");
          for (size_t i = 1; i <= later.checks.size(); ++i) {
            meant.push_back("RecordAssertionId #" + std::to_string(i));
          }
          for (const std::string& name : meant) {
            EXPECT_THAT(points, ::testing::Contains(name)) << combination;
          }
          h.Finish();
          const std::vector<std::string> broken = Broken(h, earlier, later);
          EXPECT_THAT(broken, ::testing::IsEmpty()) << combination << ", the host ending nothing";
        }
        points.push_back("after");
        for (const std::string& point : points) {
          for (const Ending& ending : kEndings) {
            if (ending.announced && type != WENDLE_STREAM) continue;
            const std::string row = combination + ", ended with " + ending.name +
                                    (point == "after" ? " once it returned" : " inside " + point);
            Host h;
            Prepare(h, type, earlier);
            h.Operate([&h, &later] { later.ask(h); }, point,
                      [&h, &ending] { EndDownstream(h, ending); });
            h.Finish();
            ++rows;
            const std::vector<std::string> broken = Broken(h, earlier, later);
            if (broken.empty()) continue;
            ++failing;
            std::string why;
            for (const std::string& b : broken) why += "\n    " + b;
            ADD_FAILURE() << row << ":" << why;
          }
        }
      }
    }
  }
  EXPECT_EQ(failing, 0) << failing << " of " << rows << " rows failed";
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
