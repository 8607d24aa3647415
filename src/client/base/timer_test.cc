/*
 * Drives both timers with a fake executor whose now_ms() follows the tasks it runs. The tests
 * check dropped schedules, re-arming, cancellation on destruction, clamped delays and the firing
 * times of repeating chains.
 */
#include "client/base/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/base/location.h"
#include "testing/fake_task_executor.h"

namespace kobal {
namespace {

using testing::FakeTaskExecutor;

TEST(OneShotTimerTest, SecondScheduleWhilePendingIsDropped) {
  FakeTaskExecutor executor;
  OneShotTimer timer(&executor);
  std::vector<int> fired;
  timer.ScheduleOnce(100, KOBAL_FROM_HERE, [&] { fired.push_back(1); });
  // Dropped: the first call left the pending flag set, so only the 100 ms task is queued.
  timer.ScheduleOnce(10, KOBAL_FROM_HERE, [&] { fired.push_back(2); });
  EXPECT_EQ(executor.pending_count(), 1u);
  EXPECT_EQ(executor.last_posted().delay_ms, 100u);
  executor.RunAll();
  EXPECT_EQ(fired, (std::vector<int>{1}));
  EXPECT_EQ(executor.now_ms(), 100);
}

TEST(OneShotTimerTest, CallbackCanRearmTheTimer) {
  FakeTaskExecutor executor;
  OneShotTimer timer(&executor);
  int fired = 0;
  std::function<void()> again = [&] {
    // Fires at 50, 100 and 150 ms; on the third call ++fired reaches 3, so nothing is re-armed and
    // RunAll stops.
    if (++fired < 3) timer.ScheduleOnce(50, KOBAL_FROM_HERE, again);
  };
  timer.ScheduleOnce(50, KOBAL_FROM_HERE, again);
  executor.RunAll();
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(executor.now_ms(), 150);
}

TEST(OneShotTimerTest, DestroyedTimerDoesNotFire) {
  FakeTaskExecutor executor;
  bool fired = false;
  {
    OneShotTimer timer(&executor);
    timer.ScheduleOnce(10, KOBAL_FROM_HERE, [&] { fired = true; });
  }
  executor.RunAll();
  EXPECT_FALSE(fired);
}

TEST(OneShotTimerTest, NegativeDelayRunsNowInsteadOfInCenturies) {
  FakeTaskExecutor executor;
  OneShotTimer timer(&executor);
  // TimerDelay turns -5 into 0; cast straight to uint64_t, -5 would wrap to nearly 2^64 ms.
  timer.ScheduleOnce(-5, KOBAL_FROM_HERE, [] {});
  EXPECT_EQ(executor.last_posted().delay_ms, 0u);
}

TEST(RepeatingTimerTest, StartAndStartNowTimes) {
  struct Case {
    bool now;
    std::vector<int64_t> want;
  } cases[] = {{false, {500, 1000, 1500}}, {true, {0, 500, 1000, 1500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now ? "StartNow" : "Start");
    FakeTaskExecutor executor;
    std::vector<int64_t> times;
    auto timer = std::make_unique<RepeatingTimer>(&executor);
    auto record = [&] { times.push_back(executor.now_ms()); };
    if (c.now) {
      timer->StartNow(500, KOBAL_FROM_HERE, record);
    } else {
      timer->Start(500, KOBAL_FROM_HERE, record);
    }
    EXPECT_TRUE(timer->running());
    // Runs the tasks due by 1500 ms, leaving only the chain's 2000 ms task queued.
    executor.AdvanceMs(1500);
    EXPECT_EQ(times, c.want);
    // Each firing has posted the next one before running the callback.
    EXPECT_EQ(executor.pending_count(), 1u);
  }
}

TEST(RepeatingTimerTest, PendingTaskNeverTouchesADestroyedTimer) {
  FakeTaskExecutor executor;
  int fired = 0;
  auto timer = std::make_unique<RepeatingTimer>(&executor);
  timer->Start(100, KOBAL_FROM_HERE, [&] { ++fired; });
  executor.AdvanceMs(250);
  EXPECT_EQ(fired, 2);
  timer.reset();  // a task is still pending; under ASan a touch would be caught
  // The 300 ms task runs as a no-op: the cancel check stops it before Fire, so nothing is
  // re-posted and the queue empties.
  executor.RunAll();
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(executor.pending_count(), 0u);
}

TEST(RepeatingTimerTest, CallbackMayDestroyItsTimer) {
  FakeTaskExecutor executor;
  int fired = 0;
  auto timer = std::make_unique<RepeatingTimer>(&executor);
  timer->Start(100, KOBAL_FROM_HERE, [&] {
    ++fired;
    // Fire has already posted the 200 ms task; this reset sets the cancel flag, so that task does
    // nothing and fired stays 1.
    timer.reset();
  });
  executor.RunAll();
  EXPECT_EQ(fired, 1);
}

TEST(RepeatingTimerTest, SecondStartRunsASecondChain) {
  FakeTaskExecutor executor;
  RepeatingTimer timer(&executor);
  int fired = 0;
  timer.Start(100, KOBAL_FROM_HERE, [&] { ++fired; });
  // A second Start adds another chain rather than replacing the first: two chains firing at 100,
  // 200 and 300 ms give 6.
  timer.Start(100, KOBAL_FROM_HERE, [&] { ++fired; });
  executor.AdvanceMs(300);
  EXPECT_EQ(fired, 6);
}

}  // namespace
}  // namespace kobal
