#include "client/base/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "client/base/location.h"
#include "testing/fake_clock.h"
#include "testing/fake_task_executor.h"
#include "testing/fresh_process.h"
#include "testing/log_recorder.h"

namespace kobal {
namespace {

struct Step {
  enum Kind { kAdvance, kReset } kind;
  int64_t wait_ms;  // time passed before the step
  int64_t want_ms;  // current delay after it
};

struct Sequence {
  const char* name;
  int64_t start_ms, limit_ms, multiplier;
  std::vector<Step> steps;
};

void PrintTo(const Sequence& sequence, std::ostream* os) { *os << sequence.name; }

class BackoffSequenceTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(BackoffSequenceTest, DelaysFollowTheTable) {
  testing::FakeClock clock;
  testing::FakeTaskExecutor executor(&clock);
  const Sequence& s = GetParam();
  ExponentialBackoff backoff(s.start_ms, s.limit_ms, s.multiplier, &executor);
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    clock.AdvanceMs(step.wait_ms);
    if (step.kind == Step::kAdvance) {
      backoff.Advance();
    } else {
      backoff.Reset();
    }
    EXPECT_EQ(backoff.current_delay_ms(), step.want_ms);
    backoff.Schedule(KOBAL_FROM_HERE, [] {});
    EXPECT_EQ(executor.last_posted().delay_ms, static_cast<uint64_t>(step.want_ms));
  }
}

constexpr auto A = Step::kAdvance;
constexpr auto R = Step::kReset;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Tables, BackoffSequenceTest,
    ::testing::Values(
        // The worked sequence: doubling a second or more apart, then the limit, then
        // advances in quick succession growing by a fraction of the increment.
        Sequence{"worked",
                 1000,
                 60000,
                 2,
                 {{A, 0, 1000},
                  {A, 1000, 2000},
                  {A, 2000, 4000},
                  {A, 4000, 8000},
                  {A, 8000, 16000},
                  {A, 16000, 32000},
                  {A, 32000, 60000},
                  {A, 60000, 60000},
                  {R, 5, 0},
                  {A, 7, 1000},
                  {A, 100, 1100},
                  {A, 600, 1650},
                  {A, 0, 1651}}},
        Sequence{"divisor edges", 1000, 100000, 2, {{A, 0, 1000}, {A, 999, 1500}, {A, 1000, 3000}}},
        // start above the limit: the first advance is not compared with it.
        Sequence{"start over limit", 5000, 3000, 2, {{A, 0, 5000}, {A, 2000, 3000}}},
        Sequence{"multiplier one", 100, 1000, 1, {{A, 0, 100}, {A, 5000, 101}, {A, 5000, 102}}},
        Sequence{"zero start", 0, 1000, 2, {{A, 0, 0}, {A, 2000, 0}}},
        // Faults: negative settings never turn into a negative (or, as an
        // unsigned delay, a centuries-long) wait.
        Sequence{"negative start", -500, 1000, 2, {{A, 0, 0}, {A, 2000, 0}}},
        Sequence{"negative limit", 100, -1, 2, {{A, 0, 100}, {A, 2000, 0}, {A, 2000, 100}}},
        Sequence{"negative multiplier", 100, 1000, -3, {{A, 0, 100}, {A, 2000, 101}}},
        // Extreme multipliers saturate instead of wrapping around.
        Sequence{
            "huge multiplier", 100, kMax, kMax, {{A, 0, 100}, {A, 2000, kMax}, {A, 2000, kMax}}},
        Sequence{"lowest multiplier",
                 100,
                 1000,
                 std::numeric_limits<int64_t>::min(),
                 {{A, 0, 100}, {A, 2000, 101}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

TEST(BackoffTest, ScheduleBeforeAdvanceLogsCallerAndZeroDelay) {
  if (!testing::InFreshProcess()) return;  // Schedule's log site must first run at FINE
  auto log = testing::LogRecorder::Install(kFine);
  testing::FakeTaskExecutor executor;
  ExponentialBackoff backoff(1000, 60000, 2, &executor);
  bool ran = false;
  backoff.Schedule(KOBAL_FROM_HERE, [&] { ran = true; });
  EXPECT_EQ(executor.last_posted().delay_ms, 0u);
  EXPECT_EQ(executor.last_posted().function, "TestBody");
  EXPECT_EQ(log->CountEndingWith(kFine, "Scheduling TestBody with delay 0 (ms)"), 1);
  EXPECT_EQ(log->CountContaining(kFine, ":Schedule Scheduling"), 1);  // the log site's own name
  // The posted task is not guarded: it runs after a Reset, too.
  backoff.Advance();
  backoff.Reset();
  executor.RunAll();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kobal
