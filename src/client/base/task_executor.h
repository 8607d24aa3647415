// The executor interface every asynchronous piece of kobal posts to, and
// PostTask, the one way native code posts.
#ifndef KOBAL_CLIENT_BASE_TASK_EXECUTOR_H_
#define KOBAL_CLIENT_BASE_TASK_EXECUTOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "client/base/closure.h"
#include "client/base/location.h"
#include "client/base/tracer.h"

namespace kobal {

class ExecutionContext;
class ExecutionContextPool;

class TaskExecutor {
 public:
  // Shared by an executor and every task it wrapped.
  struct State {
    // Once set, wrapped tasks of this executor are skipped when they come to
    // run. Nothing in kobal sets it.
    std::atomic<bool> cancelled{false};
    // True while a wrapped task of this executor runs.
    std::atomic<bool> running{false};
    // Wrapped tasks that started to run.
    std::atomic<int64_t> executed_task_count{0};
  };

  // `tracer` is not owned and may be null; whoever gives one keeps it alive
  // until every task of this executor has run or been dropped.
  explicit TaskExecutor(Tracer* tracer = nullptr);
  virtual ~TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Takes `closure` over and runs it once, no sooner than `delay_ms` from now,
  // on the thread that runs this executor's tasks. 0 means as soon as
  // possible. Host code does not throw into kobal: a host's executor returns
  // normally, having taken the closure.
  virtual void ScheduleWork(uint64_t delay_ms, const Location& location,
                            std::function<void()> closure) = 0;

  // Runs `function` on an execution context of this executor's pool, after
  // the tasks already posted with delay 0. Needs an executor with a pool; on
  // one without, the function is dropped with an ERROR line.
  virtual void RunInContext(const Location& location,
                            std::function<void(ExecutionContext*)> function);

  // The pool of the thread running this executor's tasks, or null.
  virtual ExecutionContextPool* GetExecutionContextPool();

  // The body of every posted task: skips it once `state` is cancelled,
  // otherwise counts it, flags it running and runs it inside a "RunTask"
  // trace scope. The running flag is cleared however the task ends.
  template <typename Task>
  static void RunTask(const std::shared_ptr<State>& state, const Location& location, Task task,
                      Tracer* tracer);

  Tracer* tracer() const { return tracer_; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  template <typename Task>
  friend void PostTask(TaskExecutor* executor, uint64_t delay_ms, const Location& location,
                       Task task);

  Tracer* tracer_;
  std::shared_ptr<State> state_;
};

template <typename Task>
void TaskExecutor::RunTask(const std::shared_ptr<State>& state, const Location& location, Task task,
                           Tracer* tracer) {
  if (state->cancelled.load()) return;
  // BeginTrace gives no scope without a tracer; executors without one (all
  // the host's) skip the call.
  std::shared_ptr<TraceImpl> trace =
      tracer != nullptr ? BeginTrace(tracer, location, "RunTask") : nullptr;
  state->executed_task_count.fetch_add(1);
  struct RunningFlag {
    explicit RunningFlag(std::atomic<bool>* flag) : flag(flag) { flag->store(true); }
    ~RunningFlag() { flag->store(false); }
    std::atomic<bool>* flag;
  } running(&state->running);
  task();
}

// Posts `task` to `executor` wrapped in TaskExecutor::RunTask, which carries
// `location`, the executor's state and its tracer. One allocation holds the
// wrapper and everything it binds; the std::function holds only a shared
// pointer to it (see closure.h), and its copies share the one wrapper.
template <typename Task>
void PostTask(TaskExecutor* executor, uint64_t delay_ms, const Location& location, Task task) {
  std::function<void()> wrapped = internal::BindFunction<void()>(
      &TaskExecutor::RunTask<Task>, executor->state_, location, std::move(task), executor->tracer_);
  executor->ScheduleWork(delay_ms, location, std::move(wrapped));
}

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_TASK_EXECUTOR_H_
