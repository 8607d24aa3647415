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
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_status.h"
#include "testing/manager_options.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::ConnectionAuth;
using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::FakeNetworkDelegate;
using ::kobal::testing::FakeTaskExecutor;
using ::kobal::testing::Kind;
using ::kobal::testing::KindName;
using ::kobal::testing::Options;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::StreamDrainNotice;
using ::kobal::testing::TokenAuth;

const char kCheckedIn[] = R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})";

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

// A host whose every delegate method and callback is named when kobal calls
// it. While it watches, it numbers the calls by name ("S1 #1"), and runs its
// act inside the one it was told to.
class Host : public PushTestHost {
 public:
  class Network : public FakeNetworkDelegate {
   public:
    explicit Network(Host* host) : host_(host) {}
    bool IsOnline() override {
      bool online = FakeNetworkDelegate::IsOnline();
      host_->Hit("IsOnline");
      return online;
    }
    void RecordBrascoHttpError(TolmImplementationType type, int http_code) override {
      FakeNetworkDelegate::RecordBrascoHttpError(type, http_code);
      host_->Hit("RecordBrascoHttpError");
    }
    void RecordBrascoConnectionTimeout(TolmImplementationType type) override {
      FakeNetworkDelegate::RecordBrascoConnectionTimeout(type);
      host_->Hit("RecordBrascoConnectionTimeout");
    }
    void ListenForNetworkStatusChange(std::function<void(bool)> callback) override {
      FakeNetworkDelegate::ListenForNetworkStatusChange(std::move(callback));
      host_->Hit("ListenForNetworkStatusChange");
    }

   private:
    Host* host_;
  };

  // Keeps every request in the host's `http`, for the host to answer.
  class Http : public HttpClient {
   public:
    explicit Http(Host* host) : host_(host) {}
    void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
      host_->http.Execute(std::move(request_context), std::move(delegate));
      host_->Hit(std::string("Execute of a ") + KindName(host_->KindOf(host_->last())));
    }

   private:
    Host* host_;
  };

  Network hit_network{this};
  FakeTaskExecutor hit_executor{&clock};
  Http hit_http{this};
  std::unique_ptr<PushNotificationManager> manager;
  TolmImplementationType type = WENDLE_STREAM;

  void Make(TolmImplementationType transport) {
    type = transport;
    metrics.set_on_assertion([this](uint32_t) { Hit("RecordAssertionId"); });
    hit_executor.on_schedule = [this] { Hit("ScheduleWork"); };
    manager = std::make_unique<PushNotificationManager>(Options(type), &hit_network, &metrics,
                                                        &hit_executor, &hit_http);
  }

  // Auth data the transport connects with at once.
  TolmAuthData Saved() const {
    return type == WENDLE_STREAM ? TokenAuth("stored") : ConnectionAuth();
  }

  void Start(const TolmAuthData& auth) {
    manager->Start(
        auth, -1,
        [this](Status status, const TolmAuthData&) {
          if (status == vessa::ds::SUCCESS) told_ = true;
          Hit("on_connection");
        },
        [this](const std::string&, int64_t) { Hit("on_notification"); },
        [this](Status) {
          ++failures;
          Hit("on_failure");
        });
  }
  // A topic operation or a purge, called back under `name`.
  PushNotificationManager::StatusCallback Called(const std::string& name) {
    return [this, name](Status status) {
      outcomes[name].push_back(status);
      inside_operation[name] = operating_;
      flagged_then[name] = ended_.count(downstream) == 0 && cancelled(downstream);
      Hit(name);
    };
  }
  void Subscribe(const std::string& name) {
    manager->SubscribeToMyVessa("access", "subscriber", Called(name));
  }
  void Purge(const std::string& name) { manager->PurgeAuthData(Saved(), -1, Called(name)); }

  // The host's side of a downstream request.
  void Accept(size_t i) {
    opened_.insert(i);
    told_ = false;
    Open(i, 200);
    told_at_open[i] = told_;
  }
  void EndRequest(size_t i, Status status) {
    if (!ended_.insert(i).second) return;
    End(i, status);
  }
  void EndDownstream(const Ending& ending) {
    if (ended_.count(downstream) != 0) return;
    if (ending.announced && type == WENDLE_STREAM) Feed(downstream, {StreamDrainNotice()});
    EndRequest(downstream, ending.status);
  }

  // A connection accepted with saved auth data; `downstream` is its request.
  void StartConnected() {
    Start(Saved());
    downstream = Latest(Kind::kDownstream);
    Accept(downstream);
  }

  // Runs `operation` watching the calls kobal makes into the host, and
  // `act` inside the one named `act_at` ("after": once it has returned).
  void Operate(const std::function<void()>& operation, const std::string& act_at,
               std::function<void()> act) {
    first_request = requests();
    first_check = FailedChecks().size();
    act_at_ = act_at;
    act_ = std::move(act);
    watching_ = operating_ = true;
    operation();
    watching_ = operating_ = false;
    if (act_ && act_at_ == "after") Fire();
  }

  // The host and the service behave from here on: every request kobal asked
  // to cancel ends CANCELLED, every other is answered with success (a
  // downstream request accepted and left open), and the executor runs what
  // is due, until nothing moves.
  void Finish() {
    for (int round = 0; round < 200; ++round) {
      bool moved = false;
      for (size_t i = 0; i < requests(); ++i) {
        if (ended_.count(i) != 0) continue;
        if (cancelled(i)) {
          EndRequest(i, vessa::ds::CANCELLED);
          moved = true;
          continue;
        }
        const Kind kind = KindOf(i);
        if (kind == Kind::kDownstream) {
          if (opened_.count(i) == 0) {
            Accept(i);
            moved = true;
          }
          continue;
        }
        ended_.insert(i);
        moved = true;
        if (kind == Kind::kRegistration) {
          Reply(i, 200, type == WENDLE_STREAM ? R"({"token": "fresh"})" : "token=fresh");
        } else if (kind == Kind::kCheckin) {
          Reply(i, 200, kCheckedIn);
        } else if (kind == Kind::kPurge) {
          Reply(i, 200, "token=gone");
        } else {
          Reply(i, 200, "{}");
        }
      }
      if (!moved && !hit_executor.RunNext()) return;
    }
    ADD_FAILURE() << "the life does not settle";
  }

  // The requests of `kind` sent since the operation began.
  int SentSince(Kind kind) {
    int n = 0;
    for (size_t i = first_request; i < requests(); ++i) n += KindOf(i) == kind ? 1 : 0;
    return n;
  }
  // Downstream requests neither ended nor asked to end.
  std::vector<size_t> LiveDownstream() {
    std::vector<size_t> live;
    for (size_t i = 0; i < requests(); ++i) {
      if (KindOf(i) == Kind::kDownstream && ended_.count(i) == 0 && !cancelled(i)) {
        live.push_back(i);
      }
    }
    return live;
  }
  std::vector<std::string> ChecksSince() {
    std::vector<std::string> checks = FailedChecks();
    return std::vector<std::string>(checks.begin() + static_cast<std::ptrdiff_t>(first_check),
                                    checks.end());
  }

  size_t downstream = 0;          // the request of the connection the life began with
  std::vector<std::string> seen;  // the calls of the operation, numbered by name
  std::map<std::string, std::vector<Status>> outcomes;
  std::map<std::string, bool> inside_operation;  // the last callback came inside it
  std::map<std::string, bool> flagged_then;      // the first connection was asked to end then
  std::map<size_t, bool> told_at_open;           // on_connection(SUCCESS) inside the acceptance
  int failures = 0;
  size_t first_request = 0;
  size_t first_check = 0;

 private:
  void Hit(const std::string& name) {
    if (!watching_) return;
    const std::string at = name + " #" + std::to_string(++counts_[name]);
    seen.push_back(at);
    if (act_ && at == act_at_) Fire();
  }
  void Fire() {
    std::function<void()> act = std::move(act_);
    act_ = nullptr;
    act();
  }

  bool told_ = false;
  bool watching_ = false;
  bool operating_ = false;
  std::string act_at_;
  std::function<void()> act_;
  std::map<std::string, int> counts_;
  std::set<size_t> ended_;
  std::set<size_t> opened_;
};

// What waits for the first connection's end when the later operation comes.
struct Earlier {
  const char* name;
  std::function<void(Host&)> ask;  // once connected
};
const Earlier kEarlier[] = {
    {"nothing", [](Host&) {}},
    {"an earlier Restart", [](Host& h) { h.manager->Restart(); }},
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
    {"Restart", [](Host& h) { h.manager->Restart(); }, Outcome::kRegisters, {}},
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
                      [&h, &ending] { h.EndDownstream(ending); });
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
