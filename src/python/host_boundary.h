// The host boundary: every way host (Python) code and native code meet.
//
// A host call into kobal is every way the host enters native code: a bound
// function, a callable kobal handed out (a scheduled closure, a completion,
// the network-status callback), the destruction of a kobal object. While one
// runs on the thread, native code is in the middle of a step, and host code
// runs only at the step's call-outs (Execute, ScheduleWork, IsOnline,
// ListenForNetworkStatusChange, the callbacks; host_calls.h), where the step
// has settled its state. Everything else through which host code can run
// waits for the boundary, the end of the outermost host call on the thread
// (boundary_queue.h):
//  - reports (log lines, trace and field events, assertion and push-service
//    records) keep native values; the override is found and the host's
//    arguments made at delivery;
//  - failures for sys.unraisablehook;
//  - host references that native code lets go of (a finalizer may run);
//  - the destruction of kobal objects that the host let go of (their
//    destructors reach host code), as Qt's deleteLater does.
// They are delivered in order, each once, when the outermost host call
// returns; what delivery brings about joins the end. With no host call on
// the thread (a native thread, the import) all of it goes at once.
//
// The collector (collector_hook.h). It runs at a Python allocation and may
// free a manager held in a cycle, so a step makes Python objects only at a
// call-out, while it prepares the call (the override's lookup, the
// arguments, with the collector held off) and while the host's code runs
// (with the collector as the host has it). A host call's own start and end
// may allocate (its arguments, a failure's text, the first use of greenlet's
// record of the thread): that is host code's side of the boundary.
//
// Native code never sees an exception of host code. Each call-out catches the
// host's failure (a raising override or callable, a missing override, a value
// that does not convert), keeps it for the innermost host call into kobal on
// the thread and returns a neutral result, so that native code finishes its
// step as for a host that returned. That host call raises the first failure
// kept during it when it returns, translated by the binding library's own
// translators; a later one, or one kept during a destruction or with no host
// call to come out of, goes to sys.unraisablehook at the boundary.
//
// Whose step (whose_step.h). Every host call into kobal begins made for no
// manager; where the host comes in on something made for a manager, the call
// names it, and what the step sends is made for that manager: once the host
// let go of it, none of it reaches the host. Each manager knows on which
// threads its steps run now; it is destroyed only where none does.
//
// Which stack (which_stack.h). Greenlets switch stacks inside host code, so
// a host call into kobal could begin on another greenlet while an earlier
// one on the thread is suspended in a call-out, and the two would end out of
// order (the binding library aborts the process then). The thread's host
// calls all run on one greenlet; a call from another greenlet is refused
// with a RuntimeError before anything of it runs. What host code there
// brings about (a destruction, a reference let go of) waits for the
// suspended call's boundary like any other work, and is delivered once that
// greenlet's call ends, however it ends.
//
// Threads. The boundary is per thread: its record (boundary_state.h) is the
// thread's own, and no other thread reads or writes it. What one thread's
// host code brings about for a manager whose step runs on another thread
// waits on that manager's sender, not in the other thread's record.
//
// The rule for the end of the interpreter: a host may end its process while
// one of its daemon threads is inside kobal. Once the interpreter finalizes,
// it ends such a thread (a forced unwind, abi::__forced_unwind) as soon as
// the thread waits for the lock again, typically inside host code that kobal
// called. From then on native code calls no host code and drops no host
// reference (the interpreter is being torn down under it), every catch-all
// handler lets the forced unwind go on, and no native frame that the unwind
// passes may hold a host reference: references made for a call live in a
// HostFunction call, which leaves them behind on such an unwind. It is the
// one unwind that passes native frames; the work waiting for the boundary is
// left behind with the thread.
#ifndef KOBAL_PYTHON_HOST_BOUNDARY_H_
#define KOBAL_PYTHON_HOST_BOUNDARY_H_

#include <pybind11/pybind11.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include <exception>
#include <type_traits>
#include <utility>

#include "python/boundary_queue.h"
#include "python/collector_hook.h"
#include "python/which_stack.h"
#include "python/whose_step.h"

namespace kobal {
namespace python {

namespace py = pybind11;

// False once the interpreter finalizes (or before it runs): native code then
// calls no host code and drops no host reference (see the rule above).
bool InterpreterAlive();

// True inside a catch (...) block entered by a forced unwind. The unwind is
// not a C++ exception: it has no exception_ptr, and a handler that names its
// type binds a reference to a null object, which the undefined-behaviour
// checker reports. So the binding code catches it as (...) and asks here.
inline bool InForcedUnwind() noexcept { return !std::current_exception(); }

// Lets a forced unwind being handled go on (call it from its catch block,
// in the first native frame that the unwind passes). Under AddressSanitizer
// the stack of the frames it will leave is unpoisoned first, as a throw
// does: they never return, and their guard zones would stay where the
// cleanups run on the way call functions.
[[noreturn]] inline void ContinueForcedUnwind() {
#ifdef __SANITIZE_ADDRESS__
  __asan_handle_no_return();
#endif
  throw;
}

// Holds the interpreter lock for a scope, taking it (with a thread state of
// its own when the thread has none, deleted with the outermost hold) or
// nesting. A thread that the interpreter ends while it waits for the lock
// inside the scope leaves without giving back what it no longer holds.
class HostLock {
 public:
  HostLock();
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// ---- Host calls into kobal ------------------------------------------------------

// The thread's record of one host call into kobal, on the stack of the
// greenlet that made it.
struct HostCallFrame {
  enum Kind { kCall, kDestruction };

  HostCallFrame* outer;
  Kind kind;
  std::exception_ptr kept;  // the first failure kept during it
  PyObject* base_self;      // see MarkBaseCall
  const char* base_name;
  Sender* outer_acting;  // what the enclosing call was made for
  StepOf step_of;        // the manager it is made for (see ActFor)
};

// One host call into kobal, for its duration on the thread. Its normal end,
// Finish, delivers the work waiting for the boundary when it is the outermost
// one, then raises the first failure kept during it. A destruction cannot
// raise: what is kept during it goes to sys.unraisablehook. An end by an
// unwind (a forced one) only leaves.
class HostEntry {
 public:
  using Kind = HostCallFrame::Kind;
  static constexpr Kind kCall = HostCallFrame::kCall;
  static constexpr Kind kDestruction = HostCallFrame::kDestruction;

  // Begins on the running greenlet, which BeginOnRunningStack (see
  // which_stack.h) has found, made for `sender` (null: for no manager).
  HostEntry(Kind kind, StackId stack, const SenderRef& sender) noexcept;
  ~HostEntry();
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

  // `own` is the call's own failure, if any: it is raised unless a failure
  // kept before it is, and then reported.
  void Finish(std::exception_ptr own = nullptr);

 private:
  HostCallFrame frame_;
  bool finished_ = false;
};

// True while a host call into kobal runs a step on the thread (and is not
// delivering on its own greenlet): host code other than a call-out then
// waits for the boundary.
bool InHostCall();

// Marks the innermost host call into kobal as the host's own base call of the
// operation `name` on `self`, made from inside the host's override of that
// name on that object: the operation then finds no override (see
// FindOverride).
void MarkBaseCall(PyObject* self, const char* name) noexcept;

// True for a report made inside the host's own base call of its operation
// on that object (see FindOverride). Needs the lock.
bool InBaseCall(PyObject* self, const char* name);

// Runs `body` as a host call into kobal (see HostEntry) made for `sender`
// (null: for no manager), and returns what it returns. A call from another
// greenlet than the one whose call is suspended on the thread is refused
// with RuntimeError before anything of it runs.
template <typename Body>
auto EnterFromHost(const SenderRef& sender, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  HostEntry entry(HostEntry::kCall, BeginOnRunningStack(), sender);
  std::exception_ptr own;
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
    } catch (...) {
      if (InForcedUnwind()) ContinueForcedUnwind();
      own = std::current_exception();
    }
    entry.Finish(own);
  } else {
    Result result{};
    try {
      result = body();
    } catch (...) {
      if (InForcedUnwind()) ContinueForcedUnwind();
      own = std::current_exception();
    }
    entry.Finish(own);
    return result;
  }
}

template <typename Body>
auto EnterFromHost(Body&& body) -> decltype(body()) {
  return EnterFromHost(SenderRef(), std::forward<Body>(body));
}

// Runs `destroy` as a host call into kobal of its own, made for `sender`;
// what it holds goes inside that call too. Only where no step runs (see
// DestroyLater).
void DestroyNow(std::function<void()> destroy, const SenderRef& sender);

// Keeps the failure being handled (call it from a catch block, never for a
// forced unwind) for the innermost host call into kobal on the thread, or
// hands it to sys.unraisablehook at the boundary, naming `where` as its
// object. Runs no host code in the middle of a step.
void KeepFailure(const char* where) noexcept;

// True when the innermost host call into kobal has kept a failure.
bool FailureKept();

// Throws the failure kept for the innermost host call, which keeps it no
// longer (a binding that must stop at it).
[[noreturn]] void RaiseKeptFailure();

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_BOUNDARY_H_
