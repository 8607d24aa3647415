/*
 * Tests the thread checker and the KOBAL_ASSERT macros against a recording instrumentation
 * provider that captures each log line with its level. CheckTest installs a fresh provider before
 * every test and cleans Instrumentation up afterwards, so provider_->lines() holds only that
 * test's output. Tests that set the never-cleared trap flag, or that need a log site's first run
 * to happen filtered, either run in a death-test child or return early unless the process is
 * fresh. The assertion tests show that a failed check records its id with the metrics delegate
 * before logging, and that execution continues past it.
 */
#include "client/base/thread_checker.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/assertions.h"
#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "client/common/metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fresh_process.h"
#include "testing/logger_state.h"
#include "testing/recording_instrumentation_provider.h"
#include "testing/recording_metrics_delegate.h"

namespace kobal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RecordingInstrumentationProvider;
using testing::RecordingMetricsDelegate;

class CheckTest : public testing::LoggerStateTest {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<RecordingInstrumentationProvider>();
    Instrumentation::Initialize(provider_);
  }
  void TearDown() override { Instrumentation::Cleanup(); }

  std::shared_ptr<RecordingInstrumentationProvider> provider_;
};

TEST_F(CheckTest, ConstructionThreadPasses) {
  ThreadChecker checker;
  EXPECT_EQ(checker.thread_id(), CurrentThreadId());
  // A thread that never set a name record reports the default name NonKobalThread.
  EXPECT_EQ(checker.thread_name(), "NonKobalThread");
  checker.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST_F(CheckTest, OtherThreadLogsOneErrorLineAndReturns) {
  std::unique_ptr<ThreadChecker> checker;
  uint64_t owner_id = 0;
  // The checker is built on a joined helper thread named Owner, so the test thread is the wrong
  // thread for every later check.
  std::thread([&] {
    internal::SetCurrentThreadNameRecord(std::make_shared<const std::string>("Owner"));
    checker = std::make_unique<ThreadChecker>();
    owner_id = CurrentThreadId();
  }).join();
  EXPECT_EQ(checker->thread_name(), "Owner");

  // The report comes out at kError whatever level this location carries, because ReportWrongThread
  // logs through its own static site.
  const Location entry("Connect", "tolm_client.cc", 321, kInfo);
  checker->AssertCalledOnConstructionThread(entry);
  const std::string tid = std::to_string(CurrentThreadId());
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kError);
  // The prefix holds the logging thread's id in brackets, then the checker's own file and the
  // AssertCalledOnConstructionThread site, not the caller's location.
  EXPECT_THAT(lines[0].text, MatchesRegex("\\[" + tid +
                                          "\\] thread_checker\\.cc:[0-9]+:"
                                          "AssertCalledOnConstructionThread .*"));
  EXPECT_THAT(lines[0].text,
              ::testing::EndsWith(
                  " Location: tolm_client.cc:321 - Current thread: NonKobalThread "
                  "(ID: " +
                  tid + ") vs specified thread: Owner (ID: " + std::to_string(owner_id) + ")"));
}

TEST_F(CheckTest, DisabledCheckerPassesEverywhere) {
  ThreadChecker checker;
  checker.Disable();
  // Disable makes the check return before thread ids are compared, so the other thread logs
  // nothing.
  std::thread([&] { checker.AssertCalledOnConstructionThread(KOBAL_FROM_HERE); }).join();
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST(TrapFlagTest, EnableReturnsThePreviousValueAndStaysSet) {
  // The flag is process-wide and never cleared: look at it in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool first = EnableTrapOnThreadCheckFailure();
        const bool second = EnableTrapOnThreadCheckFailure();
        // Without a debugger attached the trap is not taken, so the process lives.
        MaybeTrapOnThreadCheckFailure();
        std::exit(!first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CheckTest, TrapFlagDoesNotStopAViolationWithoutADebugger) {
  // The flag set here would leak into every later test in a shared process.
  if (!testing::InFreshProcess()) return;  // the trap flag is never cleared
  EnableTrapOnThreadCheckFailure();
  ThreadChecker checker;
  std::thread([&] { checker.AssertCalledOnConstructionThread(KOBAL_FROM_HERE); }).join();
  // Still exactly one line: the violation is logged and the check returns.
  EXPECT_EQ(provider_->lines().size(), 1u);
}

// A check in the style of the push client's objects.
bool CheckedStep(MetricsDelegate* metrics, bool condition, int* after) {
  // The local takes a member-style name so that the logged expression text reads like the push
  // client's check.
  bool on_connection_callback_ = !condition;
  // On failure the macro records the id, logs, and falls through; `after` counts the steps reached
  // either way.
  KOBAL_ASSERT_WITH_METRICS(metrics, !on_connection_callback_, 0x5eed0001);
  ++*after;
  return true;
}

TEST_F(CheckTest, FailedAssertionRecordsIdThenLogsThenContinues) {
  RecordingMetricsDelegate metrics;
  std::vector<size_t> lines_at_record;
  // The callback snapshots the line count at record time, which is how the test proves the id
  // comes before the log line.
  metrics.set_on_assertion([&](uint32_t) { lines_at_record.push_back(provider_->lines().size()); });
  int after = 0;
  // A true condition makes on_connection_callback_ false, so this check passes and records
  // nothing.
  EXPECT_TRUE(CheckedStep(&metrics, true, &after));
  EXPECT_THAT(metrics.assertion_ids(), IsEmpty());
  EXPECT_TRUE(CheckedStep(&metrics, false, &after));
  EXPECT_EQ(after, 2) << "the statement after a failed check runs";
  EXPECT_THAT(metrics.assertion_ids(), ElementsAre(0x5eed0001u));
  EXPECT_THAT(lines_at_record, ElementsAre(0u)) << "the id is recorded before the line";
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kError);
  EXPECT_THAT(lines[0].text,
              MatchesRegex("\\[[0-9]+\\] thread_checker_test\\.cc:[0-9]+:CheckedStep "
                           "Assertion failed: !on_connection_callback_"));
}

bool FilteredCheck(MetricsDelegate* metrics) {
  KOBAL_ASSERT_WITH_METRICS(metrics, 1 + 1 == 3, 77);
  return true;
}

TEST_F(CheckTest, FailedAssertionIsRecordedEvenWhenItsLineIsFiltered) {
  if (!testing::InFreshProcess()) return;  // the check's site must first run filtered
  // kNone filters every line, yet the id must still reach the delegate.
  Logger::SetSeverity(kNone);
  RecordingMetricsDelegate metrics;
  EXPECT_TRUE(FilteredCheck(&metrics));
  EXPECT_THAT(metrics.assertion_ids(), ElementsAre(77u));
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST_F(CheckTest, TrapOnAssertionDoesNotStopWithoutADebugger) {
  RecordingMetricsDelegate metrics;
  // With trap_on_assertion set and no debugger attached, the check still returns and records.
  metrics.set_trap_on_assertion(true);
  EXPECT_TRUE(FilteredCheck(&metrics));
  EXPECT_THAT(metrics.assertion_ids(), ElementsAre(77u));
}

bool FailingCheck(MetricsDelegate* metrics) {
  KOBAL_ASSERT_WITH_METRICS(metrics, false, 78);
  return true;
}

TEST_F(CheckTest, BaseMetricsDelegateAcceptsAssertionsAndDoesNothing) {
  // The base delegate has the trap off and ignores RecordAssertion, but the failed check still
  // logs its own line.
  MetricsDelegate metrics;
  EXPECT_FALSE(metrics.trap_on_assertion());
  EXPECT_TRUE(FailingCheck(&metrics));
  metrics.RecordAssertion(KOBAL_FROM_HERE);
  EXPECT_EQ(provider_->lines().size(), 1u);
}

TEST_F(CheckTest, PlainAssertionLogsTheExpression) {
  const int expected = 3;
  // Only the false assertion logs; its text names the enclosing function, which gtest calls
  // TestBody.
  KOBAL_ASSERT(expected == 4);
  KOBAL_ASSERT(expected == 3);
  EXPECT_THAT(provider_->texts(),
              ElementsAre(::testing::EndsWith(":TestBody Assertion failed: expected == 4")));
}

}  // namespace
}  // namespace kobal
