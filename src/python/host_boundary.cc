#include "python/host_boundary.h"

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "python/boundary_state.h"

namespace kobal {
namespace python {

bool InterpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// A thread that the interpreter ends while waiting for the lock never gets
// it back: the forced unwind then passes this destructor with the
// interpreter finalizing, and releasing would touch a thread state that is
// not current.
HostLock::HostLock() : state_(PyGILState_Ensure()) {}
HostLock::~HostLock() {
  if (InterpreterAlive()) PyGILState_Release(state_);
}

bool InHostCall() {
  if (boundary.depth == 0) return false;
  // The outermost call delivering is between steps, on its own greenlet; on
  // another greenlet meanwhile, work waits for it like any other.
  if (boundary.depth == 1 && boundary.delivering) {
    return !SameStack(boundary.stack, RunningStackId());
  }
  return true;
}

HostEntry::HostEntry(Kind kind, StackId stack, const SenderRef& sender) noexcept {
  frame_.outer = boundary.innermost;
  frame_.kind = kind;
  frame_.base_self = nullptr;
  frame_.base_name = nullptr;
  frame_.outer_acting = boundary.acting;
  if (boundary.depth == 0) boundary.stack = stack;
  boundary.innermost = &frame_;
  boundary.acting = nullptr;
  ++boundary.depth;
  ActFor(sender);
}

HostEntry::~HostEntry() {
  // Ended by an unwind: its step only stops counting.
  if (!finished_) frame_.step_of.Abandon();
  boundary.innermost = frame_.outer;
  boundary.acting = frame_.outer_acting;
  --boundary.depth;
  // Only an unwind leaves a failure here; once the interpreter is gone its
  // host error is left behind.
  if (frame_.kept && !InterpreterAlive()) new std::exception_ptr(std::move(frame_.kept));
}

void HostEntry::Finish(std::exception_ptr own) {
  finished_ = true;
  if (own) {
    if (frame_.kind == kCall && !frame_.kept) {
      frame_.kept = std::move(own);
    } else {
      // A failure kept before it is raised; a destruction raises nothing.
      Defer(UnraisableReport("kobal", std::move(own)));
    }
  }
  // The step ends before the boundary: a destruction that waited for it
  // joins this thread's queue.
  frame_.step_of.End();
  if (frame_.outer == nullptr && !boundary.delivering) {
    ReleaseDestructionsOfEndedThreads();
    if (boundary.pending != nullptr) {
      HostLock lock;
      DeliverQueue();
    }
  }
  // As it was thrown: the binding library tells some of its own failures by
  // type.
  if (frame_.kept) std::rethrow_exception(std::exchange(frame_.kept, nullptr));
}

void DestroyNow(std::function<void()> destroy, const SenderRef& sender) {
  // Only where no step runs (see DestroyLater): the thread's host calls, if
  // any, run on this greenlet.
  HostEntry entry(HostEntry::kDestruction, RunningStackId(), sender);
  destroy();
  destroy = nullptr;
  entry.Finish();
}

void MarkBaseCall(PyObject* self, const char* name) noexcept {
  boundary.innermost->base_self = self;
  boundary.innermost->base_name = name;
}

bool InBaseCall(PyObject* self, const char* name) {
  const HostCallFrame* frame = boundary.innermost;
  return frame != nullptr && frame->base_self == self && frame->base_name != nullptr &&
         std::strcmp(frame->base_name, name) == 0;
}

void KeepFailure(const char* where) noexcept {
  HostCallFrame* frame = boundary.innermost;
  if (frame != nullptr && frame->kind == HostEntry::kCall && !frame->kept) {
    frame->kept = std::current_exception();
    return;
  }
  Defer(UnraisableReport(where, std::current_exception()));
}

bool FailureKept() { return boundary.innermost != nullptr && boundary.innermost->kept; }

void RaiseKeptFailure() {
  std::rethrow_exception(std::exchange(boundary.innermost->kept, nullptr));
}

}  // namespace python
}  // namespace kobal
