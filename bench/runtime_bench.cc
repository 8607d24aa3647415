// The runtime's scheduling and switching costs, each beside a peer doing the
// same work: PostTask + RunTask and the thread executor against Boost.Asio's
// io_context::post, an execution-context switch against a raw Boost.Context
// switch. The token bucket's grant has no peer. PostTask is shown in two
// pairings, since a queue that locks costs more than one that does not: a
// queue without a lock beside an io_context told it runs on one thread
// (BOOST_ASIO_CONCURRENCY_HINT_UNSAFE), and a queue behind a mutex beside the
// default, locking io_context.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/base/execution_context.h"
#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"
#include "client/base/thread_executor.h"
#include "client/common/token_bucket.h"
#include "client/proto/options.pb.h"

namespace {

// Queues posted closures and runs them when asked: the cost of PostTask and
// RunTask without any thread in between.
class QueueExecutor : public kobal::TaskExecutor {
 public:
  void ScheduleWork(uint64_t, const kobal::Location&, std::function<void()> closure) override {
    queue_.push_back(std::move(closure));
  }
  void RunAll() {
    for (auto& task : queue_) task();
    queue_.clear();
  }

 private:
  std::vector<std::function<void()>> queue_;
};

// The same behind a mutex, as an executor fed from other threads needs:
// each post locks, and a drain takes the queue whole under the lock.
class LockingQueueExecutor : public kobal::TaskExecutor {
 public:
  void ScheduleWork(uint64_t, const kobal::Location&, std::function<void()> closure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(closure));
  }
  void RunAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.swap(queue_);
    }
    for (auto& task : running_) task();
    running_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  std::vector<std::function<void()>> running_;
};

constexpr int kBatch = 1000;

template <typename Executor>
void PostAndRun(benchmark::State& state, const char* label) {
  state.SetLabel(label);
  Executor executor;
  int64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      kobal::PostTask(&executor, 0, KOBAL_FROM_HERE, [&counter] { ++counter; });
    }
    executor.RunAll();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void AsioPostAndPoll(benchmark::State& state, int concurrency_hint, const char* label) {
  state.SetLabel(label);
  boost::asio::io_context io(concurrency_hint);
  int64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) boost::asio::post(io, [&counter] { ++counter; });
    io.poll();
    io.restart();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr char kNoLock[] = "no lock on either side";
constexpr char kLocked[] = "a mutex on either side";

void BM_PostTaskRunTask(benchmark::State& state) { PostAndRun<QueueExecutor>(state, kNoLock); }
BENCHMARK(BM_PostTaskRunTask);

void BM_Peer_AsioPostPollUnlocked(benchmark::State& state) {
  AsioPostAndPoll(state, BOOST_ASIO_CONCURRENCY_HINT_UNSAFE, kNoLock);
}
BENCHMARK(BM_Peer_AsioPostPollUnlocked);

void BM_PostTaskRunTaskLocked(benchmark::State& state) {
  PostAndRun<LockingQueueExecutor>(state, kLocked);
}
BENCHMARK(BM_PostTaskRunTaskLocked);

void BM_Peer_AsioPostPoll(benchmark::State& state) {
  AsioPostAndPoll(state, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, kLocked);
}
BENCHMARK(BM_Peer_AsioPostPoll);

// Waits until a number of tasks have run on another thread.
class Countdown {
 public:
  void Reset(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    remaining_ = n;
  }
  void Done() {
    if (remaining_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      zero_.notify_one();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [&] { return remaining_.load() == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::atomic<int> remaining_{0};
};

void BM_ThreadExecutorImmediate(benchmark::State& state) {
  kobal::ExecutorThread thread("bench", nullptr);
  Countdown countdown;
  for (auto _ : state) {
    countdown.Reset(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      thread.PostTask(KOBAL_FROM_HERE, [&countdown] { countdown.Done(); });
    }
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ThreadExecutorImmediate)->UseRealTime();

void BM_Peer_AsioThreadPost(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  Countdown countdown;
  for (auto _ : state) {
    countdown.Reset(kBatch);
    for (int i = 0; i < kBatch; ++i) boost::asio::post(io, [&countdown] { countdown.Done(); });
    countdown.Wait();
  }
  guard.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Peer_AsioThreadPost)->UseRealTime();

// Many delayed tasks in flight: each batch posts kBatch tasks due 1 to 4 ms
// out, so the time is dominated by queue work, not by waiting.
void BM_ThreadExecutorDelayed(benchmark::State& state) {
  kobal::ExecutorThread thread("bench", nullptr);
  Countdown countdown;
  for (auto _ : state) {
    countdown.Reset(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      thread.PostDelayedTask(1 + i % 4, KOBAL_FROM_HERE, [&countdown] { countdown.Done(); });
    }
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ThreadExecutorDelayed)->UseRealTime();

void BM_Peer_AsioThreadTimers(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  Countdown countdown;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers(kBatch);
  for (auto _ : state) {
    countdown.Reset(kBatch);
    // Timers are armed on the io thread, as a posted task arms them there.
    boost::asio::post(io, [&] {
      for (int i = 0; i < kBatch; ++i) {
        timers[i] =
            std::make_unique<boost::asio::steady_timer>(io, std::chrono::milliseconds(1 + i % 4));
        timers[i]->async_wait([&countdown](const boost::system::error_code&) { countdown.Done(); });
      }
    });
    countdown.Wait();
  }
  guard.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Peer_AsioThreadTimers)->UseRealTime();

void BM_TokenBucketGrant(benchmark::State& state) {
  QueueExecutor executor;
  kobal::options::TokenBucketOptions options;
  options.set_min_qps(1.0f);  // one token per request
  options.set_max_qps(2e9f);  // a window never runs dry here
  // Keep the creation line off the benchmark's output; the log site keeps
  // the level it saw first.
  const kobal::LogLevel severity = kobal::Logger::GetSeverity();
  kobal::Logger::SetSeverity(kobal::LogLevel::kError);
  auto bucket = kobal::TokenBucket::Create(&executor, options);
  kobal::Logger::SetSeverity(severity);
  int64_t granted = 0;
  for (auto _ : state) bucket->GetToken([&granted] { ++granted; });
  benchmark::DoNotOptimize(granted);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenBucketGrant);

// One Yield plus one Resume: two switches.
void BM_ExecutionContextSwitch(benchmark::State& state) {
  kobal::ExecutionContextPool pool;
  kobal::ExecutionContext* context = nullptr;
  kobal::ResumeToken* token = nullptr;
  bool stop = false;
  pool.Run(KOBAL_FROM_HERE, [&](kobal::ExecutionContext* c) {
    context = c;
    while (!stop) {
      kobal::ResumeToken next;
      token = &next;
      c->Yield(KOBAL_FROM_HERE, &next, nullptr);
    }
  });
  for (auto _ : state) context->Resume(token);
  stop = true;
  context->Resume(token);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecutionContextSwitch);

namespace ctx = boost::context::detail;

void BM_Peer_BoostContextSwitch(benchmark::State& state) {
  constexpr size_t kStack = 128 * 1024;
  std::unique_ptr<char[]> stack(new char[kStack]);
  struct Loop {
    static void Entry(ctx::transfer_t t) {
      while (true) t = ctx::jump_fcontext(t.fctx, nullptr);
    }
  };
  ctx::fcontext_t fiber = ctx::make_fcontext(stack.get() + kStack, kStack, &Loop::Entry);
  for (auto _ : state) fiber = ctx::jump_fcontext(fiber, nullptr).fctx;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_BoostContextSwitch);

}  // namespace
