/*
 * Tests ExecutorThread end to end with real threads. Tasks report into a Journal, a mutex-guarded
 * list with a condition variable, so the test thread can block until enough entries arrive or ten
 * seconds pass. The cases cover immediate ordering across bursts above and below the retained
 * queue capacity, due-time ordering of delayed tasks, waking a thread out of a long timed wait,
 * what Stop keeps and drops, naming and identity, the order of pool teardown and the exit
 * callback, and how Stop behaves when called from the thread's own task.
 */
#include "client/base/thread_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/base/execution_context.h"
#include "client/base/location.h"

namespace kobal {
namespace {

// Collects what tasks report, from any thread, and lets the test wait for it.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    // Each added entry wakes the waiter, which then checks its count again.
    changed_.notify_all();
  }
  // Waits until `n` entries are in (at most 10 s); returns them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout it returns whatever has arrived, so callers check the size rather than hang.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= n; });
    return entries_;
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

TEST(ThreadExecutorTest, ImmediateTasksRunInPostingOrder) {
  ExecutorThread thread("order", nullptr);
  Journal journal;
  // Bursts smaller and larger than the queue memory kept between drains,
  // posted while the thread drains the ones before.
  size_t posted = 0;
  // 5000 is well above kRetainedQueueCapacity of 1024, so the big burst makes the running queue
  // grow and then be released after its drain.
  for (int burst : {50, 5000, 50}) {
    for (int i = 0; i < burst; ++i, ++posted) {
      // posted is captured by value, so each task logs its own sequence number, 0 to 5099.
      thread.PostTask(KOBAL_FROM_HERE, [&journal, posted] { journal.Add(std::to_string(posted)); });
    }
  }
  std::vector<std::string> got = journal.WaitFor(posted);
  ASSERT_EQ(got.size(), posted);
  for (size_t i = 0; i < posted; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST(ThreadExecutorTest, DelayedTasksRunByDueTime) {
  ExecutorThread thread("delays", nullptr);
  Journal journal;
  const auto start = std::chrono::steady_clock::now();
  // Posted out of order: the heap puts the 100 ms task ahead of the 300 ms one, and the immediate
  // task runs before both.
  thread.PostDelayedTask(300, KOBAL_FROM_HERE, [&] { journal.Add("300"); });
  thread.PostDelayedTask(100, KOBAL_FROM_HERE, [&] { journal.Add("100"); });
  thread.PostTask(KOBAL_FROM_HERE, [&] { journal.Add("0"); });
  EXPECT_EQ(journal.WaitFor(3), (std::vector<std::string>{"0", "100", "300"}));
  // The last entry cannot arrive before its 300 ms due time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(ThreadExecutorTest, NewShorterDelayWakesAWaitingThread) {
  ExecutorThread thread("wake", nullptr);
  Journal journal;
  thread.PostDelayedTask(60 * 60 * 1000, KOBAL_FROM_HERE, [&] { journal.Add("hour"); });
  // Let the thread settle into its hour-long wait first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  // The wait predicate sees the delayed queue grow and returns; after a drain that runs nothing,
  // the thread waits again on the new earliest due time, 50 ms, instead of the hour.
  thread.PostDelayedTask(50, KOBAL_FROM_HERE, [&] { journal.Add("short"); });
  EXPECT_EQ(journal.WaitFor(1), (std::vector<std::string>{"short"}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  // An upper bound far below the hour shows the post cut the long wait short.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(ThreadExecutorTest, StopRunsQueuedImmediateTasksAndDropsTheRest) {
  Journal journal;
  // Threads left by earlier tests may still count, so only the difference is checked.
  int32_t live_before = ExecutorThread::LiveCount();
  {
    ExecutorThread thread("stop", nullptr);
    EXPECT_EQ(ExecutorThread::LiveCount(), live_before + 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Hold the thread so that the next posts queue up behind this task.
    thread.PostTask(KOBAL_FROM_HERE, [&journal, released] {
      released.wait();
      journal.Add("first");
    });
    thread.PostTask(KOBAL_FROM_HERE, [&] { journal.Add("queued"); });
    thread.PostDelayedTask(60 * 60 * 1000, KOBAL_FROM_HERE, [&] { journal.Add("hour"); });
    // Stop joins the thread, so it runs on a helper; the test thread must stay free to release the
    // held task.
    std::thread stopper([&] { thread.Stop(); });
    // Stop has to be requested before the held task ends; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After release, the drain also runs "queued", then Main sees the stop with an empty immediate
    // queue and exits, dropping the hour-long task.
    release.set_value();
    stopper.join();
    EXPECT_EQ(thread.thread_id(), 0u);
    EXPECT_EQ(ExecutorThread::LiveCount(), live_before);

    thread.PostTask(KOBAL_FROM_HERE, [&] { journal.Add("after stop"); });  // accepted, dropped
    thread.Stop();                                                         // nothing more
    EXPECT_EQ(ExecutorThread::LiveCount(), live_before);
  }
  // The destructor's Stop returns at once, since the thread was already stopped.
  EXPECT_EQ(ExecutorThread::LiveCount(), live_before);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first", "queued"}));
}

TEST(ThreadExecutorTest, NamesAndIdentity) {
  // The test thread has the default name and belongs to no executor.
  EXPECT_EQ(CurrentThreadName(), "NonKobalThread");
  EXPECT_EQ(ExecutorThread::Current(), nullptr);
  ExecutorThread thread("named-executor", nullptr);
  EXPECT_EQ(thread.name(), "named-executor");
  EXPECT_NE(thread.thread_id(), 0u);
  EXPECT_NE(thread.thread_id(), CurrentThreadId());
  std::promise<std::string> name;
  std::promise<ExecutorThread*> current;
  std::promise<uint64_t> id;
  thread.PostTask(KOBAL_FROM_HERE, [&] {
    name.set_value(CurrentThreadName());
    current.set_value(ExecutorThread::Current());
    id.set_value(CurrentThreadId());
  });
  EXPECT_EQ(name.get_future().get(), "named-executor");
  // Current goes through the thread-local executor to the owner it still records.
  EXPECT_EQ(current.get_future().get(), &thread);
  EXPECT_EQ(id.get_future().get(), thread.thread_id());
}

TEST(ThreadExecutorTest, OnExitCallbackRunsLastOnTheThreadAfterThePool) {
  Journal journal;
  uint64_t thread_id;
  {
    ExecutorThread thread("exit", nullptr);
    thread_id = thread.thread_id();
    std::shared_ptr<TaskExecutor> executor = thread.executor();
    // A suspended context lives in the pool until the pool ends.
    auto token = std::make_shared<ResumeToken>();
    // The context yields on a token nobody resumes, so it stays suspended until Main resets the
    // pool at exit; the expected order shows that teardown ends it as interrupted.
    executor->RunInContext(KOBAL_FROM_HERE, [&journal, token](ExecutionContext* context) {
      vessa::ds::Status status = context->Yield(KOBAL_FROM_HERE, token.get(), nullptr);
      journal.Add(status == vessa::ds::INTERRUPTED ? "context interrupted" : "context resumed");
    });
    thread.PostTask(KOBAL_FROM_HERE, [&] { journal.Add("task"); });
    thread.SetOnExitCallback([&journal, thread_id] {
      journal.Add(CurrentThreadId() == thread_id ? "exit on thread" : "exit elsewhere");
    });
    // Waiting for "task" makes sure the thread is running before the destructor stops it.
    journal.WaitFor(1);
  }
  // The pool ends before the exit callback, and both happen after the queued task.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"task", "context interrupted", "exit on thread"}));
}

TEST(ThreadExecutorTest, DetachedStopFromATaskOfTheThread) {
  auto executor_thread = std::make_unique<ExecutorThread>("detach", nullptr);
  std::promise<void> exited;
  executor_thread->SetOnExitCallback([&] { exited.set_value(); });
  std::shared_ptr<TaskExecutor> executor = executor_thread->executor();
  // Without this, Stop from the thread's own task would throw instead of detaching.
  executor_thread->DetachOnStop();
  std::promise<void> stopped;
  executor_thread->PostTask(KOBAL_FROM_HERE, [&] {
    executor_thread->Stop();  // detaches: no self-join
    stopped.set_value();
  });
  // Stop returned on the thread, so the stop is requested and Main exits after this drain.
  stopped.get_future().wait();
  EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The detached thread may still hold its executor; the owner's destructor finds Stop already
  // done.
  executor_thread.reset();
}

TEST(ThreadExecutorTest, JoiningStopFromTheThreadItselfFails) {
  ExecutorThread thread("self-join", nullptr);
  std::promise<std::error_code> error;
  thread.PostTask(KOBAL_FROM_HERE, [&] {
    try {
      // Stop throws before marking the thread stopped, so the destructor's Stop from the test
      // thread still joins it.
      thread.Stop();
      error.set_value(std::error_code());
    } catch (const std::system_error& e) {
      error.set_value(e.code());
    }
  });
  EXPECT_EQ(error.get_future().get(), std::errc::resource_deadlock_would_occur);
}

}  // namespace
}  // namespace kobal
