// A host's executor may refuse a closure the push client asks it to run (a
// Python host's ScheduleWork that raises): the closure is destroyed unrun.
// That costs only the work the closure would have done. A later Restart,
// Start or PurgeAuthData ends whatever still waits for it: every operation
// calls back exactly once, later ones go out, and the manager connects again.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/task_executor.h"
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

using ::kobal::testing::FakeTaskExecutor;
using ::kobal::testing::Kind;
using ::kobal::testing::Options;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::StreamData;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace v1alpha1 = ::orvane::brasco::wendle::connection::v1alpha1;

// The host's executor as the manager reaches it: it passes each closure on
// to the fake executor, but destroys the one asked for `refuse`-th (from 0)
// without running it. It notes where each closure was asked for.
class RefusingExecutor : public TaskExecutor {
 public:
  RefusingExecutor(FakeTaskExecutor* host, int64_t refuse) : host_(host), refuse_(refuse) {}

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    std::function<void()> closure) override {
    sites.push_back(location.function != nullptr ? location.function : "");
    if (static_cast<int64_t>(sites.size()) - 1 == refuse_) return;
    host_->ScheduleWork(delay_ms, location, std::move(closure));
  }

  std::vector<std::string> sites;  // of every closure asked for, in order

 private:
  FakeTaskExecutor* host_;
  int64_t refuse_;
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

// A manager on the fake host, behind a service that answers each request as
// it comes: the first registration, topic request and purge fail and are
// retried; the first connection delivers a message and then breaks; the
// others stay up until the manager asks them to end.
class Life : public PushTestHost {
 public:
  Life(TolmImplementationType type, int64_t refuse) : type_(type), refusing_(&executor, refuse) {
    manager = std::make_unique<PushNotificationManager>(Options(type), &network, &metrics,
                                                        &refusing_, &http);
  }

  void Start(const TolmAuthData& auth = TolmAuthData()) {
    manager->Start(
        auth, -1, [this](Status s, const TolmAuthData&) { connections.push_back(StatusName(s)); },
        [](const std::string&, int64_t) {}, [this](Status s) { failures.push_back(s); });
  }
  void Subscribe(const std::string& name) {
    manager->SubscribeToMyVessa("acc", "sub-" + name, Done(name));
  }
  void Purge(const std::string& name) {
    TolmAuthData auth = ::kobal::testing::ConnectionAuth();
    manager->PurgeAuthData(auth, -1, Done(name));
  }
  std::function<void(Status)> Done(const std::string& name) {
    return [this, name](Status s) { callbacks[name].push_back(StatusName(s)); };
  }

  // Runs the manager's tasks and serves what they ask for, for `ms` of
  // virtual time.
  void RunFor(int64_t ms) {
    const int64_t end = executor.now_ms() + ms;
    Serve();
    while (executor.next_due_ms() >= 0 && executor.next_due_ms() <= end) {
      executor.RunNext();
      Serve();
    }
    executor.AdvanceMs(end - executor.now_ms());
  }

  std::unique_ptr<PushNotificationManager> manager;
  std::vector<std::string> connections;
  std::vector<Status> failures;
  std::map<std::string, std::vector<std::string>> callbacks;
  const std::vector<std::string>& sites() const { return refusing_.sites; }

 private:
  void Serve() {
    for (bool served = true; served;) {
      served = false;
      for (size_t i = 0; i < requests(); ++i) {
        if (ended_.count(i) != 0) continue;
        if (answered_.count(i) == 0) {
          answered_.insert(i);
          Answer(i);
          served = true;
        } else if (cancelled(i)) {
          ended_.insert(i);
          End(i, vessa::ds::CANCELLED);
          served = true;
        }
      }
    }
  }

  void Answer(size_t i) {
    const Kind kind = KindOf(i);
    const int n = seen_[kind]++;
    switch (kind) {
      case Kind::kRegistration:
        ended_.insert(i);
        if (n == 0) {
          Fail(i, vessa::ds::NETWORK_TRANSPORT_ERROR);
        } else if (type_ == WENDLE_STREAM) {
          Reply(i, 200, R"({"token": "tok"})");
        } else {
          Reply(i, 200, "token=abc");
        }
        break;
      case Kind::kCheckin:
        ended_.insert(i);
        Reply(i, 200, R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})");
        break;
      case Kind::kDownstream:
        Open(i, 200);
        if (n != 0) break;
        Feed(i, {type_ == WENDLE_STREAM ? StreamData("m1", "Vessa", R"({"version":"1"})")
                                        : DownstreamRecord("m1")});
        ended_.insert(i);
        End(i, vessa::ds::NETWORK_TRANSPORT_ERROR);
        break;
      case Kind::kAck:
        ended_.insert(i);
        Reply(i, 200, "");
        break;
      case Kind::kPurge:
        ended_.insert(i);
        Reply(i, n == 0 ? 500 : 200, n == 0 ? "" : "token=abc");
        break;
      case Kind::kTopicSubscribe:
      case Kind::kTopicUnsubscribe:
        ended_.insert(i);
        if (n == 0) {
          Fail(i, vessa::ds::NETWORK_TRANSPORT_ERROR);
        } else {
          Reply(i, 200, "{}");
        }
        break;
      case Kind::kOther:
        break;
    }
  }

  TolmImplementationType type_;
  RefusingExecutor refusing_;
  std::set<size_t> answered_;
  std::set<size_t> ended_;
  std::map<Kind, int> seen_;
};

// The scripted life before the host takes the manager up again: a start
// whose first registration fails and is retried, a connection that breaks and
// is retried, a purge that fails once and is retried, and two subscriptions
// waiting for the token bucket, the first to go out failing once and
// retried.
void Live(Life& t) {
  t.Start();
  t.RunFor(30000);
  t.Purge("P");
  t.RunFor(30000);
  t.Subscribe("S1");
  t.Subscribe("S2");
  t.RunFor(90000);
}

// How the host takes the manager up again: each ends every wait of the run
// before it.
struct Recovery {
  const char* name;
  std::function<void(Life&, TolmImplementationType)> act;
  bool connects;  // the manager connects again afterwards
};

const std::vector<Recovery>& Recoveries() {
  static const std::vector<Recovery> recoveries = {
      {"Restart", [](Life& t, TolmImplementationType) { t.manager->Restart(); }, true},
      {"Start with stored auth data",
       [](Life& t, TolmImplementationType type) {
         t.Start(type == WENDLE_STREAM ? ::kobal::testing::TokenAuth("tok")
                                       : ::kobal::testing::ConnectionAuth());
       },
       true},
      {"PurgeAuthData", [](Life& t, TolmImplementationType) { t.Purge("P2"); }, false},
  };
  return recoveries;
}

// Every closure the manager asks for in the life is refused in turn, one per
// row; the rows are found by counting the closures of a life where none is
// refused. After the life the host takes the manager up again: every
// operation has called back once, a subscription asked for then goes out,
// and the manager connects again.
TEST(RefusedClosureTest, StartingOverRecoversFromAnyOneRefusedClosure) {
  for (TolmImplementationType type : {WENDLE_STREAM, WENDLE_CONNECTION}) {
    const char* transport = type == WENDLE_STREAM ? "stream" : "connection";
    size_t closures = 0;
    {
      Life baseline(type, -1);
      Live(baseline);
      closures = baseline.sites().size();
      std::map<std::string, int> by_site;
      for (const std::string& site : baseline.sites()) ++by_site[site];
      // Registration, connection, topic and (with a request) purge retries.
      EXPECT_EQ(by_site["HandleStatus"], type == WENDLE_STREAM ? 3 : 4);
      EXPECT_GT(by_site["GetTokenInternal"], 0);
      EXPECT_EQ(by_site.size(), 2u);
      EXPECT_THAT(baseline.callbacks["S1"], ElementsAre("SUCCESS"));
      EXPECT_THAT(baseline.callbacks["S2"], ElementsAre("SUCCESS"));
      EXPECT_THAT(baseline.callbacks["P"], ElementsAre("SUCCESS"));
    }
    for (const Recovery& recovery : Recoveries()) {
      for (size_t refuse = 0; refuse < closures; ++refuse) {
        Life t(type, static_cast<int64_t>(refuse));
        Live(t);
        SCOPED_TRACE(std::string(transport) + ", " + recovery.name + ": closure " +
                     std::to_string(refuse) + " of " + std::to_string(closures) +
                     ", asked for in " + t.sites().at(refuse));
        const size_t connections_before = t.connections.size();
        recovery.act(t, type);
        t.Subscribe("S3");
        t.RunFor(120000);
        for (const char* op : {"S1", "S2", "P"}) {
          EXPECT_EQ(t.callbacks[op].size(), 1u) << op << " calls back once";
        }
        EXPECT_THAT(t.callbacks["S3"], ElementsAre("SUCCESS")) << "a later one goes out";
        if (recovery.connects) {
          ASSERT_GT(t.connections.size(), connections_before) << "connects again";
          EXPECT_EQ(t.connections.back(), "SUCCESS");
        } else {
          EXPECT_THAT(t.callbacks["P2"], ElementsAre("SUCCESS"));
        }
        EXPECT_THAT(t.failures, IsEmpty());
      }
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
