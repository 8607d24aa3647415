/*
 * Tests CallOnce and CallOnceImpl: racing threads run the function once and all return after it
 * finishes, a word already done skips the function, and the general form passes its argument.
 */
#include "base/once.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace {

std::atomic<int> runs{0};
std::atomic<bool> finished{false};

// The 50 ms sleep keeps the function running while the other thread arrives, so that thread
// usually waits on the word instead of finding it done.
void SlowCount() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runs.fetch_add(1);
  finished.store(true);
}

TEST(CallOnceTest, RacingThreadsRunTheFunctionOnceAndWaitForIt) {
  static base::OnceType once{0};
  bool saw_finished[2] = {false, false};
  std::thread first([&] {
    base::CallOnce(&once, &SlowCount);
    saw_finished[0] = finished.load();
  });
  std::thread second([&] {
    base::CallOnce(&once, &SlowCount);
    saw_finished[1] = finished.load();
  });
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(saw_finished[0]);
  EXPECT_TRUE(saw_finished[1]);
  EXPECT_EQ(once.load(), base::kOnceDone);
  EXPECT_EQ(once.load(), 221u);
}

void Fail() { FAIL() << "must not run"; }

TEST(CallOnceTest, DoneWordSkipsTheFunction) {
  // 221 equals kOnceDone, so CallOnce skips on its load, and CallOnceImpl fails its
  // compare-exchange and gets kOnceDone, not kOnceInit, from SpinLockWait, so Fail never runs.
  static base::OnceType once{221};
  base::CallOnce(&once, &Fail);
  base::CallOnceImpl(&once, &Fail, nullptr, nullptr,
                     absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL);
  EXPECT_EQ(once.load(), 221u);
}

TEST(CallOnceTest, GeneralFormPassesTheArgument) {
  static base::OnceType once{0};
  int value = 0;
  auto add = [](void* arg) { ++*static_cast<int*>(arg); };
  base::CallOnceImpl(&once, nullptr, add, &value, absl::base_internal::SCHEDULE_KERNEL_ONLY);
  // The word is now kOnceDone, so this call returns without running add and value stays 1.
  base::CallOnceImpl(&once, nullptr, add, &value, absl::base_internal::SCHEDULE_KERNEL_ONLY);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(once.load(), base::kOnceDone);
}

TEST(CallOnceTest, ManyThreadsSeeOneRun) {
  static base::OnceType once{0};
  static std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([] {
      base::CallOnce(&once, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count.fetch_add(1);
      });
      // Each thread sees 1 because CallOnce returns only after the single run has finished.
      EXPECT_EQ(count.load(), 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.load(), 1);
}

}  // namespace
