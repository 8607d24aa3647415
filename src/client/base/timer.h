// One-shot and repeating timers built on an executor's delayed tasks; no
// operating-system timer is involved.
#ifndef KOBAL_CLIENT_BASE_TIMER_H_
#define KOBAL_CLIENT_BASE_TIMER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "client/base/clock.h"
#include "client/base/location.h"

namespace kobal {

class TaskExecutor;

// Runs the wrapped callable only while the shared cancel flag is false.
template <typename F>
class ConditionalCallback {
 public:
  ConditionalCallback(std::shared_ptr<bool> cancelled, F callable)
      : cancelled_(std::move(cancelled)), callable_(std::move(callable)) {}

  void operator()() {
    if (!*cancelled_) callable_();
  }

 private:
  std::shared_ptr<bool> cancelled_;
  F callable_;
};

template <typename F>
ConditionalCallback<F> MakeConditionalCallback(std::shared_ptr<bool> cancelled, F callable) {
  return ConditionalCallback<F>(std::move(cancelled), std::move(callable));
}

namespace internal {
// A timer delay as the executor takes it: negative values mean "now".
inline uint64_t TimerDelay(int64_t delay_ms) {
  return delay_ms > 0 ? static_cast<uint64_t>(delay_ms) : 0;
}
}  // namespace internal

// Runs a callback once after a delay. Destroying the timer cancels a run that
// is still pending. Not thread-safe: use it on the executor's thread.
class OneShotTimer {
 public:
  // `executor` is not owned and must outlive the timer's pending task.
  explicit OneShotTimer(TaskExecutor* executor);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Posts `callback` to run after `delay_ms` (a negative delay counts as 0),
  // unless a run is already pending, in which case `callback` is dropped. The
  // pending state ends just before the callback runs, so the callback may
  // schedule again.
  void ScheduleOnce(int64_t delay_ms, const Location& location, std::function<void()> callback);

 private:
  TaskExecutor* executor_;
  std::shared_ptr<bool> pending_;
  std::shared_ptr<bool> cancelled_;
};

// Runs a callback every interval. Each start begins its own chain of interval
// tasks; destroying the timer ends every chain, so no pending task ever
// reaches a destroyed timer. Not thread-safe: use it on the executor's thread.
class RepeatingTimer {
 public:
  // `executor` is not owned and must outlive the timer's pending tasks.
  explicit RepeatingTimer(TaskExecutor* executor);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // First run after one interval, then every interval.
  void Start(int64_t interval_ms, const Location& location, std::function<void()> callback);
  // One run at once, then every interval.
  void StartNow(int64_t interval_ms, const Location& location, std::function<void()> callback);

  bool running() const { return running_; }

 private:
  void ScheduleNext(int64_t interval_ms, const Location& location, std::function<void()> callback);
  void Fire(int64_t interval_ms, const Location& location, std::function<void()> callback);

  TaskExecutor* executor_;
  Stopwatch stopwatch_;
  bool running_ = false;
  std::shared_ptr<bool> cancelled_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_TIMER_H_
