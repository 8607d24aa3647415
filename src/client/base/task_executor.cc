/*
 * Gives TaskExecutor its default RunInContext, which posts a task that looks up the pool when it
 * runs, and a default of no pool.
 */
#include "client/base/task_executor.h"

#include "client/base/execution_context.h"
#include "client/base/logging.h"

namespace kobal {

TaskExecutor::TaskExecutor(Tracer* tracer) : tracer_(tracer), state_(std::make_shared<State>()) {}

TaskExecutor::~TaskExecutor() = default;

void TaskExecutor::RunInContext(const Location& location,
                                std::function<void(ExecutionContext*)> function) {
  // The pool is looked up inside the posted task, after earlier delay-0 tasks; the task uses
  // `this`, so the executor must outlive it.
  PostTask(this, 0, location, [this, location, function = std::move(function)]() mutable {
    ExecutionContextPool* pool = GetExecutionContextPool();
    if (pool == nullptr) {
      KOBAL_LOG(kError,
                "RunInContext needs an executor with an execution context "
                "pool; dropping the function posted at %s",
                location.ToString().c_str());
      return;
    }
    pool->Run(location, std::move(function));
  });
}

// Without an override, RunInContext always logs and drops its function.
ExecutionContextPool* TaskExecutor::GetExecutionContextPool() { return nullptr; }

}  // namespace kobal
