#include "client/base/thread_executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/execution_context.h"
#include "client/base/tracer.h"
#include "platform/platform.h"

namespace kobal {

namespace {

// The immediate queue and the batch being run trade places at every drain,
// and each keeps its capacity, so that a steady stream of posts allocates no
// queue memory. A queue grown larger by a burst is let go after its drain.
constexpr size_t kRetainedQueueCapacity = 1024;

// No single wait lasts longer than this; the thread then looks again.
constexpr int64_t kMaxWaitNs = int64_t{10} * 24 * 60 * 60 * 1000 * 1000 * 1000;

std::atomic<int32_t> g_live_count{0};

struct DelayedTask {
  std::function<void()> task;
  int64_t due_time;  // steady clock, nanoseconds
};

// Heap order: the earliest due time on top.
struct LaterDue {
  bool operator()(const DelayedTask& a, const DelayedTask& b) const {
    return a.due_time > b.due_time;
  }
};

int64_t DueTime(uint64_t delay_ms) {
  // Saturates instead of wrapping for delays of centuries.
  constexpr uint64_t kMaxDelayMs =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000;
  const int64_t now = SteadyTimeNs();
  if (delay_ms >= kMaxDelayMs) return std::numeric_limits<int64_t>::max();
  const int64_t delay_ns = static_cast<int64_t>(delay_ms) * 1000000;
  if (now > std::numeric_limits<int64_t>::max() - delay_ns) {
    return std::numeric_limits<int64_t>::max();
  }
  return now + delay_ns;
}

}  // namespace

class ThreadExecutor : public RefCounted<ThreadExecutor>, public TaskExecutor {
 public:
  ThreadExecutor(std::string name, Tracer* tracer, ExecutorThread* owner)
      : TaskExecutor(tracer), name_(std::move(name)), owner_(owner) {}
  ~ThreadExecutor() override = default;

  void ScheduleWork(uint64_t delay_ms, const Location& /*location*/,
                    std::function<void()> closure) override {
    bool wake;
    if (delay_ms != 0) {
      DelayedTask delayed{std::move(closure), DueTime(delay_ms)};
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stop_requested_) {
        delayed_tasks_.push_back(std::move(delayed));
        std::push_heap(delayed_tasks_.begin(), delayed_tasks_.end(), LaterDue());
      }
      wake = waiting_;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stop_requested_) immediate_tasks_.push_back(std::move(closure));
      wake = waiting_;
    }
    // Only the executor thread ever waits: a busy thread needs no signal.
    if (wake) condition_.notify_one();
  }

  ExecutionContextPool* GetExecutionContextPool() override { return context_pool_.get(); }

  void SetOnExitCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_exit_callback_ = std::move(callback);
  }

  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_requested_ = true;
    }
    condition_.notify_one();
  }

  ExecutorThread* owner() {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
  }
  void ForgetOwner() {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = nullptr;
  }

  const std::string& name() const { return name_; }

  void Main();

 private:
  void WaitForWork();
  void Drain();

  const std::string name_;
  std::condition_variable condition_;
  std::mutex mutex_;
  std::function<void()> on_exit_callback_;
  bool stop_requested_ = false;
  // The executor thread sleeps on condition_; posts wake it only then.
  bool waiting_ = false;
  std::vector<std::function<void()>> immediate_tasks_;  // in posting order
  std::vector<DelayedTask> delayed_tasks_;              // a heap ordered by LaterDue
  // The immediate tasks of the running drain cycle; only the executor thread
  // touches it.
  std::vector<std::function<void()>> running_tasks_;
  std::unique_ptr<ExecutionContextPool> context_pool_;
  // The owner while it lives; read by ExecutorThread::Current.
  ExecutorThread* owner_;
};

namespace {
// The executor whose thread this is; the thread holds a strong reference to
// it for its whole life, so the pointer stays valid on that thread.
thread_local ThreadExecutor* t_current_executor = nullptr;
}  // namespace

void ThreadExecutor::WaitForWork() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_requested_) return;
  const size_t known_delayed = delayed_tasks_.size();
  auto work_arrived = [&] {
    return stop_requested_ || !immediate_tasks_.empty() || delayed_tasks_.size() > known_delayed;
  };
  waiting_ = true;
  if (known_delayed == 0) {
    condition_.wait(lock, work_arrived);
  } else {
    const int64_t wait_ns = std::min(delayed_tasks_.front().due_time - SteadyTimeNs(), kMaxWaitNs);
    if (wait_ns > 0) condition_.wait_for(lock, std::chrono::nanoseconds(wait_ns), work_arrived);
  }
  waiting_ = false;
}

void ThreadExecutor::Drain() {
  while (true) {
    std::vector<std::function<void()>>& immediate = running_tasks_;
    std::vector<DelayedTask> delayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      immediate.swap(immediate_tasks_);
      delayed.swap(delayed_tasks_);
    }
    for (std::function<void()>& task : immediate) task();
    immediate.clear();
    if (immediate.capacity() > kRetainedQueueCapacity) {
      std::vector<std::function<void()>>().swap(immediate);
    }

    bool ran_delayed = false;
    while (!delayed.empty() && delayed.front().due_time <= SteadyTimeNs()) {
      std::pop_heap(delayed.begin(), delayed.end(), LaterDue());
      std::function<void()> task = std::move(delayed.back().task);
      delayed.pop_back();
      task();
      ran_delayed = true;
    }

    bool gained_immediate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (delayed_tasks_.empty()) {
        delayed_tasks_.swap(delayed);
      } else {
        for (DelayedTask& task : delayed) {
          delayed_tasks_.push_back(std::move(task));
          std::push_heap(delayed_tasks_.begin(), delayed_tasks_.end(), LaterDue());
        }
      }
      gained_immediate = !immediate_tasks_.empty();
    }
    if (!ran_delayed && !gained_immediate) return;
  }
}

void ThreadExecutor::Main() {
  t_current_executor = this;
  platform::SetCurrentThreadName(name_.c_str());
  internal::SetCurrentThreadNameRecord(std::make_shared<const std::string>(name_));
  std::shared_ptr<ThreadExecutor> self = shared_from_this();
  if (tracer() != nullptr) tracer()->RecordNewThread(name_);
  context_pool_ = std::make_unique<ExecutionContextPool>();

  while (true) {
    WaitForWork();
    Drain();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_requested_ && immediate_tasks_.empty()) break;
  }

  context_pool_.reset();
  std::function<void()> on_exit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_exit = std::move(on_exit_callback_);
    on_exit_callback_ = nullptr;
  }
  if (on_exit) on_exit();
  on_exit = nullptr;
  internal::SetCurrentThreadNameRecord(nullptr);
  t_current_executor = nullptr;
  // When this is the last reference, the executor ends here, on its thread.
  self.reset();
}

class ExecutorThread::Impl {
 public:
  Impl(const std::string& name, Tracer* tracer, ExecutorThread* owner)
      : executor_(std::make_shared<ThreadExecutor>(name, tracer, owner)) {
    g_live_count.fetch_add(1);
    std::promise<uint64_t> started;
    std::future<uint64_t> thread_id = started.get_future();
    try {
      thread_ = std::make_unique<std::thread>(
          [executor = executor_, started = std::move(started)]() mutable {
            started.set_value(platform::CurrentThreadId());
            executor->Main();
          });
    } catch (const std::system_error&) {
      g_live_count.fetch_sub(1);
      executor_.reset();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "could not start executor thread");
    }
    thread_id_.store(thread_id.get());
  }

  ~Impl() {
    if (executor_) executor_->ForgetOwner();
  }

  void Stop() {
    bool detach;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      detach = detach_on_stop_;
      // Joining itself would deadlock. Refuse before marking the thread as
      // stopped, so that a later Stop from another thread still joins it.
      if (!detach && thread_->get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "executor thread cannot join itself");
      }
      stopped_ = true;
    }
    if (detach) {
      thread_->detach();
      thread_id_.store(0);
      executor_->RequestStop();
    } else {
      executor_->RequestStop();
      thread_->join();
      thread_id_.store(0);
    }
    g_live_count.fetch_sub(1);
  }

  void DetachOnStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    detach_on_stop_ = true;
  }

  const std::shared_ptr<ThreadExecutor>& executor() const { return executor_; }
  uint64_t thread_id() const { return thread_id_.load(); }

 private:
  std::shared_ptr<ThreadExecutor> executor_;
  std::unique_ptr<std::thread> thread_;
  std::mutex mutex_;
  bool detach_on_stop_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> thread_id_{0};
};

ExecutorThread::ExecutorThread(const std::string& name, Tracer* tracer)
    : impl_(std::make_unique<Impl>(name, tracer, this)) {}

ExecutorThread::~ExecutorThread() {
  Stop();
  impl_.reset();
}

void ExecutorThread::Stop() { impl_->Stop(); }

void ExecutorThread::DetachOnStop() { impl_->DetachOnStop(); }

void ExecutorThread::SetOnExitCallback(std::function<void()> callback) {
  impl_->executor()->SetOnExitCallback(std::move(callback));
}

const std::string& ExecutorThread::name() const { return impl_->executor()->name(); }

void ExecutorThread::PostTask(const Location& location, std::function<void()> task) {
  kobal::PostTask(impl_->executor().get(), 0, location, std::move(task));
}

void ExecutorThread::PostDelayedTask(uint64_t delay_ms, const Location& location,
                                     std::function<void()> task) {
  kobal::PostTask(impl_->executor().get(), delay_ms, location, std::move(task));
}

std::shared_ptr<TaskExecutor> ExecutorThread::executor() const { return impl_->executor(); }

uint64_t ExecutorThread::thread_id() const { return impl_->thread_id(); }

ExecutorThread* ExecutorThread::Current() {
  return t_current_executor != nullptr ? t_current_executor->owner() : nullptr;
}

int32_t ExecutorThread::LiveCount() { return g_live_count.load(); }

}  // namespace kobal
