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
// thread's own, and no other thread reads or writes it. A manager dropped on
// one thread while its step runs on another waits on the manager's sender,
// not in the other thread's record, and is destroyed where its last step
// ends (DestroyLater).
//
// The end of the interpreter: see host_lock.h.
#ifndef KOBAL_PYTHON_HOST_BOUNDARY_H_
#define KOBAL_PYTHON_HOST_BOUNDARY_H_

#include <Python.h>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "python/host_lock.h"
#include "python/which_stack.h"
#include "python/whose_step.h"

namespace kobal {
class HttpDelegate;

namespace python {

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

  // Begins on the running greenlet, made for `sender` (null: for no
  // manager). Throws RuntimeError, before anything of the call, when an
  // earlier host call on the thread is suspended on another greenlet (see
  // which_stack.h).
  HostEntry(Kind kind, const SenderRef& sender);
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

// Names `sender` (null: no manager) as the manager the innermost host call
// into kobal on the thread is made for, from now until it ends: the one
// place where a host call names its manager. Nothing without a host call on
// the thread (a native thread).
void ActFor(const SenderRef& sender);

// Runs `body` as a host call into kobal (see HostEntry) made for `sender`
// (null: for no manager), and returns what it returns. A call from another
// greenlet than the one whose call is suspended on the thread is refused
// with RuntimeError before anything of it runs.
template <typename Body>
auto EnterFromHost(const SenderRef& sender, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  HostEntry entry(HostEntry::kCall, sender);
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

// Marks the innermost host call into kobal as the host's own base call of the
// operation `name` on `self`, made from inside the host's override of that
// name on that object: the operation then finds no override (see
// FindOverride).
void MarkBaseCall(PyObject* self, const char* name) noexcept;

// True for a report made inside the host's own base call of its operation
// on that object (see FindOverride). Needs the lock.
bool InBaseCall(PyObject* self, const char* name);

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

// ---- Destruction -----------------------------------------------------------------

// Destroys a native object whose destructor may reach host code, made for
// `sender` (null: no manager), only where no step made for that manager
// runs: while one runs on another thread, when the last of them ends, at that
// thread's boundary; inside a host call on this thread, at its boundary (as
// Qt's deleteLater does); otherwise at once. The destruction is a host call
// into kobal of its own, made for `sender`. A native thread without the lock
// destroys at once.
void DestroyLater(std::function<void()> destroy, const SenderRef& sender = nullptr);

// The manager a native object that the host owns is made for: none but for
// a request delegate kobal handed the host (see http_client.cc). The bound
// functions of such an object name it (see NameSenderOf), and so does its
// destruction.
template <typename T>
SenderRef MadeFor(const T*) {
  return nullptr;
}
SenderRef MadeFor(const HttpDelegate* delegate);

// The deleter of native objects owned by host objects (and of any native
// object whose destructor may reach host code).
struct ReportingDelete {
  template <typename T>
  void operator()(T* object) const noexcept {
    DestroyLater([object] { delete object; }, MadeFor(object));
  }
};

// A host holder for native objects that may reach host code when destroyed.
template <typename T>
using HostHolder = std::unique_ptr<T, ReportingDelete>;

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_BOUNDARY_H_
