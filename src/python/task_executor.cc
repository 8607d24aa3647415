// kobal.client.base.task_executor: the executor the host implements; native
// code posts its tasks through the host's ScheduleWork.
#include "client/base/task_executor.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "client/base/location.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/handed_callable.h"
#include "python/host_calls.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

// The native object of every host TaskExecutor: no tracer, no context pool.
class PyTaskExecutor : public TaskExecutor {
 public:
  PyTaskExecutor() : TaskExecutor(/*tracer=*/nullptr) {}
  ~PyTaskExecutor() override { *alive_ = false; }

  // The host's callable owns the task: calling it runs the task, dropping it
  // uncalled destroys the task unrun.
  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    std::function<void()> closure) override {
    static constexpr char kWhere[] = "TaskExecutor::ScheduleWork";
    Handed<void()> handed{std::move(closure), "schedule_work_closure"};
    CallHostOrHold(
        kWhere,
        [&] {
          RequiredOverride<TaskExecutor>(this, kWhere)(delay_ms, location, std::move(handed));
        },
        [&] {
          // The rest of a killed step schedules it: this executor is asked
          // again once the manager's fate is known, unless it is gone by
          // then (the closure is destroyed unrun). Held at the first
          // question, before the closure went into the call's arguments
          // (see CheckSender).
          if (!handed.held) return;
          HoldForFate([this, alive = alive_, delay_ms, location,
                       task = std::move(handed.held->function)]() mutable {
            if (*alive) ScheduleWork(delay_ms, location, std::move(task));
          });
        });
  }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace
// The host's executor serves every manager it is handed to.
template <>
struct MadeFor<TaskExecutor> : ForNoManager {};

}  // namespace python
}  // namespace kobal

void init_task_executor(const py::module& m) {
  using kobal::Location;
  using kobal::TaskExecutor;
  using kobal::python::HostCallback;
  m.doc() = "task_executor bindings.";

  kobal::python::HostClass<TaskExecutor, kobal::python::PyTaskExecutor,
                           std::shared_ptr<TaskExecutor>>(
      m, "TaskExecutor",
      "This abstract class implements a basic executor that supports tracing of posted and "
      "executed tasks.  Clients should subclass this and implement ScheduleWork() at least.")
      .def(py::init([] {
             return std::shared_ptr<TaskExecutor>(
                 static_cast<TaskExecutor*>(new kobal::python::PyTaskExecutor()),
                 kobal::python::ReportingDelete());
           }),
           "Constructor.")
      .def(
          "ScheduleWork",
          [](TaskExecutor& executor, uint64_t delay_ms, const Location* location,
             const HostCallback<void()>& schedule_work_closure) {
            executor.ScheduleWork(
                delay_ms, kobal::python::Required(location, "location"),
                kobal::python::NativeCallback<>("TaskExecutor::ScheduleWork closure",
                                                schedule_work_closure.callable));
          },
          "Schedules the provided closure to be run reasonably soon.", py::arg("delay_ms"),
          py::arg("location"), py::arg("schedule_work_closure"));
}
