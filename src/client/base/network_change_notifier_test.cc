/*
 * Tests NetworkChangeNotifier through its public calls: each test drives reports, queued callbacks
 * and observers, then checks the order they leave in a log. The last test makes callbacks destroy
 * the notifier mid-report, so it owns its own notifier instead of the fixture's.
 */
#include "client/base/network_change_notifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kobal {
namespace {

class NetworkChangeNotifierTest : public ::testing::Test {
 protected:
  // Returns a callback that appends `what` to log_, so a test can read back which callbacks ran
  // and in what order.
  std::function<void()> Note(const std::string& what) {
    return [this, what] { log_.push_back(what); };
  }

  NetworkChangeNotifier notifier_;
  std::vector<std::string> log_;
};

// No report has come yet, so the state is kUnknown, which IsOnline counts as online and
// RunWhenOnline runs at once.
TEST_F(NetworkChangeNotifierTest, UnknownStateCountsAsOnline) {
  EXPECT_TRUE(notifier_.IsOnline());
  notifier_.RunWhenOnline(Note("now"));
  EXPECT_EQ(log_, (std::vector<std::string>{"now"}));
}

TEST_F(NetworkChangeNotifierTest, OfflineQueuesUntilTheNextOnlineReport) {
  notifier_.AddObserver([this](bool online) { log_.push_back(online ? "obs:on" : "obs:off"); });
  notifier_.OnNetworkChange(false);
  EXPECT_FALSE(notifier_.IsOnline());
  notifier_.RunWhenOnline(Note("a"));
  notifier_.RunWhenOnline(Note("b"));
  notifier_.RunWhenOnline(Note("c"));
  // A second offline report leaves the three callbacks queued but still reaches the observer, so
  // observers hear every report, not only changes.
  notifier_.OnNetworkChange(false);
  EXPECT_EQ(log_, (std::vector<std::string>{"obs:off", "obs:off"}));
  log_.clear();
  notifier_.OnNetworkChange(true);
  EXPECT_TRUE(notifier_.IsOnline());
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c", "obs:on"}));
  log_.clear();
  notifier_.OnNetworkChange(true);  // the queue was drained
  EXPECT_EQ(log_, (std::vector<std::string>{"obs:on"}));
}

// Trace: the report takes [first, second]; first sees the device online, so nested runs inline,
// then first's offline report flips the state; second then queues into the fresh queue, and the
// state ends offline although the outer report was online.
TEST_F(NetworkChangeNotifierTest, DrainRunsEveryTakenCallbackWhateverTheyDo) {
  notifier_.OnNetworkChange(false);
  notifier_.RunWhenOnline([this] {
    log_.push_back("first");
    notifier_.RunWhenOnline(Note("nested"));  // online: runs at once
    notifier_.OnNetworkChange(false);         // does not stop the drain
  });
  notifier_.RunWhenOnline([this] {
    log_.push_back("second");
    notifier_.RunWhenOnline(Note("queued again"));  // offline now: waits
  });
  notifier_.OnNetworkChange(true);
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "nested", "second"}));
  EXPECT_FALSE(notifier_.IsOnline());
  log_.clear();
  notifier_.OnNetworkChange(true);
  EXPECT_EQ(log_, (std::vector<std::string>{"queued again"}));
}

// The first report moves the observers out, so the one added inside it lands in the empty list and
// old is appended after it: the next report runs new, then old.
TEST_F(NetworkChangeNotifierTest, ObserverAddedDuringAReportWaitsAndGoesFirst) {
  bool added = false;
  notifier_.AddObserver([this, &added](bool) {
    log_.push_back("old");
    if (!added) {
      added = true;
      notifier_.AddObserver([this](bool) { log_.push_back("new"); });
    }
  });
  notifier_.OnNetworkChange(true);
  EXPECT_EQ(log_, (std::vector<std::string>{"old"}));
  log_.clear();
  notifier_.OnNetworkChange(true);
  EXPECT_EQ(log_, (std::vector<std::string>{"new", "old"}));
}

// Clear empties both lists, so the later online report finds nothing to call.
TEST_F(NetworkChangeNotifierTest, ClearDropsWithoutCalling) {
  notifier_.OnNetworkChange(false);
  notifier_.RunWhenOnline(Note("waiting"));
  notifier_.AddObserver([this](bool) { log_.push_back("observer"); });
  notifier_.Clear();
  notifier_.OnNetworkChange(true);
  EXPECT_TRUE(log_.empty());
}

// The callbacks a report runs belong to the notifier's owner, which may go
// away inside one of them, taking the notifier along: the report then stops.
TEST(NetworkChangeNotifierOwnerTest, CallbackMayDestroyTheNotifier) {
  // In both branches the first callback resets the owning pointer mid-report; the destructor
  // clears the alive flag, the report returns, and no later callback or observer runs.
  for (bool in_observer : {false, true}) {
    SCOPED_TRACE(in_observer ? "observer" : "waiting callback");
    auto notifier = std::make_unique<NetworkChangeNotifier>();
    std::vector<std::string> log;
    notifier->OnNetworkChange(false);
    if (in_observer) {
      notifier->AddObserver([&](bool) {
        log.push_back("destroying");
        notifier.reset();
      });
      notifier->AddObserver([&](bool) { log.push_back("later observer"); });
    } else {
      notifier->RunWhenOnline([&] {
        log.push_back("destroying");
        notifier.reset();
      });
      notifier->RunWhenOnline([&] { log.push_back("later callback"); });
      notifier->AddObserver([&](bool) { log.push_back("observer"); });
    }
    notifier->OnNetworkChange(true);
    EXPECT_EQ(notifier, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"destroying"}));
  }
}

}  // namespace
}  // namespace kobal
