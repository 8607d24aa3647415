// Host code may raise from any call the push client makes into it. The
// exception comes out of the host's own call into the client, and then: no
// live downstream request is forgotten (it stays held, or is asked to end),
// every purge and topic operation calls back exactly once (CANCELLED when the
// raise ended it, from a posted task), and the manager goes on or stops with
// its failure callback. Each case runs on both transports.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "testing/manager_options.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::AnsweringHttpClient;
using ::kobal::testing::ConnectionAuth;
using ::kobal::testing::Options;
using ::kobal::testing::TokenAuth;
using ::testing::ElementsAre;

struct HostError : std::runtime_error {
  HostError() : std::runtime_error("host code failed") {}
};

class RaiseHost : public ::kobal::testing::PushTestHost {
 public:
  explicit RaiseHost(TolmImplementationType type) : type_(type) {
    manager = std::make_unique<PushNotificationManager>(Options(type), &network, &metrics,
                                                        &executor, &client);
  }

  // Auth data the transport connects with at once.
  TolmAuthData Reusable() const {
    return type_ == TolmImplementationType::WENDLE_STREAM ? TokenAuth("tok") : ConnectionAuth();
  }
  bool IsDownstream(size_t i) {
    const std::string& u = url(i);
    return u.find("/wendle/connect/bind") != std::string::npos ||
           u.find("connectDownstream") != std::string::npos;
  }
  bool IsPirou(size_t i) { return url(i).find("perusertopics") != std::string::npos; }
  // Downstream requests that are live and not asked to end.
  int LiveDownstream() {
    int n = 0;
    for (size_t i = 0; i < requests(); ++i) {
      if (IsDownstream(i) && !ended.count(i) && !cancelled(i)) ++n;
    }
    return n;
  }
  void EndRequest(size_t i, Status status) {
    ended.insert(i);
    End(i, status);
  }
  // Topic requests not ended yet.
  std::vector<size_t> OpenPirou() {
    std::vector<size_t> open;
    for (size_t i = 0; i < requests(); ++i) {
      if (IsPirou(i) && !ended.count(i)) open.push_back(i);
    }
    return open;
  }

  void Start(const TolmAuthData& auth) {
    manager->Start(
        auth, -1,
        [this](Status status, const TolmAuthData&) {
          connections.push_back(status);
          if (raise_on_connection) throw HostError();
        },
        [](const std::string&, int64_t) {}, [this](Status status) { failures.push_back(status); });
  }
  void Purge() {
    manager->PurgeAuthData(Reusable(), -1, [this](Status status) { purges.push_back(status); });
  }
  void Subscribe(const std::string& access_token, std::vector<Status>* calls, bool raise = false) {
    manager->SubscribeToMyVessa(access_token, "subscriber", [calls, raise](Status status) {
      calls->push_back(status);
      if (raise) throw HostError();
    });
  }
  // Runs what is due, then what the next seconds bring.
  void Settle(int64_t ms = 0) {
    executor.RunUntilIdle();
    if (ms > 0) executor.AdvanceMs(ms);
  }

  AnsweringHttpClient client{&http};
  std::unique_ptr<PushNotificationManager> manager;
  bool raise_on_connection = false;
  std::vector<Status> connections;
  std::vector<Status> failures;
  std::vector<Status> purges;
  std::set<size_t> ended;

 private:
  TolmImplementationType type_;
};

const TolmImplementationType kTransports[] = {TolmImplementationType::WENDLE_STREAM,
                                              TolmImplementationType::WENDLE_CONNECTION};

TEST(HostRaiseTest, EachRaiseLeavesNothingForgotten) {
  struct Case {
    const char* name;
    std::function<void(RaiseHost&)> run;  // raises once, then checks
  };
  const std::vector<Case> cases = {
      {"the connection callback raises when the service accepts inside Execute",
       [](RaiseHost& h) {
         h.client.answer_next = [&h](size_t i) { h.Open(i, 200); };
         h.raise_on_connection = true;
         EXPECT_THROW(h.Start(h.Reusable()), HostError);
         h.raise_on_connection = false;
         h.Settle();
         // The accepted connection is held: it goes on, and a restart asks
         // it to end before anything else connects.
         EXPECT_EQ(h.LiveDownstream(), 1);
         EXPECT_THAT(h.failures, ::testing::IsEmpty());
         h.manager->Restart();
         EXPECT_TRUE(h.cancelled(0));
         EXPECT_EQ(h.LiveDownstream(), 0);
       }},
      {"the timeout report raises while a purge waits for the disconnect",
       [](RaiseHost& h) {
         h.Start(h.Reusable());
         h.Open(0, 200);
         h.Purge();
         EXPECT_TRUE(h.cancelled(0));
         h.network.on_timeout = [] { throw HostError(); };
         EXPECT_THROW(h.EndRequest(0, vessa::ds::TIMEOUT_EXCEEDED), HostError);
         h.network.on_timeout = nullptr;
         EXPECT_THAT(h.purges, ::testing::IsEmpty()) << "not while the exception unwinds";
         h.Settle();
         EXPECT_THAT(h.purges, ElementsAre(vessa::ds::CANCELLED));
         // A later start and purge work as usual; the purge ends once.
         h.Start(h.Reusable());
         h.Purge();
         h.Settle();
         EXPECT_THAT(h.purges, ElementsAre(vessa::ds::CANCELLED));
       }},
      {"the timeout report raises at a plain connection end",
       [](RaiseHost& h) {
         h.Start(h.Reusable());
         h.Open(0, 200);
         h.network.on_timeout = [] { throw HostError(); };
         EXPECT_THROW(h.EndRequest(0, vessa::ds::TIMEOUT_EXCEEDED), HostError);
         h.network.on_timeout = nullptr;
         h.Settle(60000);
         // The end still reaches the host, and the manager reconnects.
         EXPECT_THAT(h.connections, ElementsAre(vessa::ds::SUCCESS, vessa::ds::TIMEOUT_EXCEEDED));
         ASSERT_EQ(h.requests(), 2u);
         EXPECT_TRUE(h.IsDownstream(1));
         EXPECT_EQ(h.LiveDownstream(), 1);
       }},
      {"a cancelled subscription's callback raises inside a purge",
       [](RaiseHost& h) {
         std::vector<Status> first, second;
         h.Subscribe("access", &first);
         h.Subscribe("access", &second, /*raise=*/true);
         EXPECT_THROW(h.Purge(), HostError);
         EXPECT_THAT(second, ElementsAre(vessa::ds::CANCELLED));
         h.Settle();
         EXPECT_THAT(h.purges, ElementsAre(vessa::ds::CANCELLED));
         EXPECT_THAT(first, ::testing::IsEmpty()) << "its request is under way";
       }},
      {"the client raises on a topic request before taking it",
       [](RaiseHost& h) {
         std::vector<Status> first, second;
         h.http.raise_count = 1;
         h.Subscribe("access", &first);
         for (int round = 0; round < 5 && h.http.raise_count > 0; ++round) {
           try {
             h.Settle(20000);
           } catch (const std::runtime_error&) {
           }
         }
         ASSERT_EQ(h.http.raise_count, 0);
         h.Settle();
         EXPECT_THAT(first, ElementsAre(vessa::ds::CANCELLED));
         // The next one goes out as usual.
         h.Subscribe("access", &second);
         h.Settle(20000);
         ASSERT_EQ(h.OpenPirou().size(), 1u);
         h.Reply(h.OpenPirou()[0], 200, "{}");
         EXPECT_THAT(second, ElementsAre(vessa::ds::SUCCESS));
       }},
      {"a check's report raises in the drain of callbacks waiting for the network",
       [](RaiseHost& h) {
         // Three subscriptions fail while offline and wait for the network:
         // the one with an empty access token first.
         h.network.SetOnline(false);
         std::vector<Status> empty, a, b;
         h.Subscribe("", &empty);
         h.Subscribe("access", &a);
         h.Subscribe("access", &b);
         size_t failed = 0;
         for (int round = 0; round < 20 && failed < 3; ++round) {
           h.Settle(20000);
           for (size_t i : h.OpenPirou()) {
             h.EndRequest(i, vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
             ++failed;
           }
         }
         ASSERT_EQ(failed, 3u);
         h.metrics.set_on_assertion([](uint32_t) { throw HostError(); });
         EXPECT_THROW(h.network.SetOnline(true), HostError);
         h.metrics.set_on_assertion(nullptr);
         // The two that did not run still do; the one that raised ends.
         for (int round = 0; round < 20; ++round) {
           h.Settle(20000);
           for (size_t i : h.OpenPirou()) {
             h.ended.insert(i);
             h.Reply(i, 200, "{}");
           }
         }
         EXPECT_THAT(empty, ElementsAre(vessa::ds::CANCELLED));
         EXPECT_THAT(a, ElementsAre(vessa::ds::SUCCESS));
         EXPECT_THAT(b, ElementsAre(vessa::ds::SUCCESS));
       }},
  };
  for (TolmImplementationType type : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (type == TolmImplementationType::WENDLE_STREAM ? " (stream)" : " (connection)"));
      RaiseHost h(type);
      c.run(h);
      EXPECT_LE(h.LiveDownstream(), 1);
      EXPECT_LE(h.failures.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
