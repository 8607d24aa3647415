/*
 * Implements both timers by posting delayed tasks to the executor, each wrapped so it runs only
 * while a cancel flag shared with the timer is still false; the destructor sets that flag, turning
 * every queued task into a no-op. A one-shot timer also shares a pending flag with its task so
 * that schedules made while a run waits are dropped. A repeating timer keeps going because each
 * firing posts the next task before running the callback.
 */
#include "client/base/timer.h"

#include "client/base/task_executor.h"

namespace kobal {

OneShotTimer::OneShotTimer(TaskExecutor* executor)
    : executor_(executor),
      pending_(std::make_shared<bool>(false)),
      cancelled_(std::make_shared<bool>(false)) {}

OneShotTimer::~OneShotTimer() { *cancelled_ = true; }

void OneShotTimer::ScheduleOnce(int64_t delay_ms, const Location& location,
                                std::function<void()> callback) {
  // The pending flag is a shared_ptr copied into the task, so the task clears it without going
  // through the timer.
  if (*pending_) return;
  *pending_ = true;
  PostTask(
      executor_, internal::TimerDelay(delay_ms), location,
      MakeConditionalCallback(cancelled_, [pending = pending_, callback = std::move(callback)] {
        *pending = false;
        callback();
      }));
}

RepeatingTimer::RepeatingTimer(TaskExecutor* executor)
    : executor_(executor), cancelled_(std::make_shared<bool>(false)) {}

RepeatingTimer::~RepeatingTimer() { *cancelled_ = true; }

void RepeatingTimer::Start(int64_t interval_ms, const Location& location,
                           std::function<void()> callback) {
  running_ = true;
  stopwatch_.Restart();
  ScheduleNext(interval_ms, location, std::move(callback));
}

void RepeatingTimer::StartNow(int64_t interval_ms, const Location& location,
                              std::function<void()> callback) {
  running_ = true;
  stopwatch_.Restart();
  // The immediate run gets a copy of callback; it must be posted before the next line moves
  // callback into the chain, or it would hold an empty function.
  PostTask(executor_, 0, location, MakeConditionalCallback(cancelled_, callback));
  ScheduleNext(interval_ms, location, std::move(callback));
}

void RepeatingTimer::ScheduleNext(int64_t interval_ms, const Location& location,
                                  std::function<void()> callback) {
  PostTask(executor_, internal::TimerDelay(interval_ms), location,
           MakeConditionalCallback(cancelled_,
                                   [this, interval_ms, location, callback = std::move(callback)] {
                                     Fire(interval_ms, location, callback);
                                   }));
}

void RepeatingTimer::Fire(int64_t interval_ms, const Location& location,
                          std::function<void()> callback) {
  ScheduleNext(interval_ms, location, callback);
  // The callback may destroy this timer: nothing here touches it afterwards.
  callback();
}

}  // namespace kobal
