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
// The collector (collector_hook.h). It runs at a Python allocation (CPython
// 3.11) and may free a manager held in a cycle, so a step makes Python
// objects only at a call-out, while it prepares the call (the override's
// lookup, the arguments, with the collector held off) and while the host's
// code runs (with the collector as the host has it). A host call's own start and end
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
// with a RuntimeError before anything of it runs (front_door.h: before the
// binding library begins it). The greenlet is asked first, since asking may
// run host code, and nothing is asked between that answer and the decision
// it rests on. What host code on the other greenlet brings about (a
// destruction, a reference let go of) waits for the suspended call's
// boundary like any other work, and is delivered once that greenlet's call
// ends, however it ends.
//
// Threads. The boundary is per thread: its record (boundary_state.h) is the
// thread's own, and no other thread reads or writes it. A manager dropped on
// one thread while its step runs on another waits on the manager's sender,
// not in the other thread's record, and is destroyed where its last step
// ends (DestroyLater).
//
// The collector's order. It frees a cycle in its own order, on whatever
// thread allocates, so what kobal handed the host for a manager (a closure,
// a request delegate) may be destroyed before the manager, or on another
// thread; and such a destruction may act for the manager (the closure that
// ends a request whose Execute raised). So a destruction made for a live
// manager waits while the collector is freeing that manager (its clear then
// lets go of it, and the destruction acts for a manager let go of), and acts
// only on one of the manager's threads, the ones that ran its steps
// (Sender::HoldBack): dropped on a thread that only collected it, it acts at
// the entry of the next outermost host call on one of them, before that
// call's work (ReleaseHeldBackAtEntry). Finalizers of the same collection
// run before the manager's clear, and still reach it, or keep it. A
// greenlet killed by that collection inside a call-out made for the manager
// (its clear let go of the greenlet, or a finalizer let go of it or threw
// into it) ends its step with nothing more of that step reaching the host
// while the collector frees the manager (StepKilled, CheckSender). What the
// rest of the step owes the host waits for the manager's fate as a
// destruction that acts (HoldForFate): a closure it schedules, a callback
// it calls; a request it sends fails as one whose Execute raised, so the
// closure that ends it waits too. A manager the clear frees gets none of
// it; one a finalizer keeps gets each, in order, where destructions held
// for its fate act. Its reports are dropped.
//
// The end of the interpreter: see host_lock.h. Once it finalizes, nothing of
// the interpreter is asked (the pointers kobal keeps into it may be freed):
// a destruction then runs at once, without the boundary's machinery.
#ifndef KOBAL_PYTHON_HOST_BOUNDARY_H_
#define KOBAL_PYTHON_HOST_BOUNDARY_H_

#include <Python.h>

#include <exception>
#include <functional>
#include <memory>

#include "python/host_lock.h"
#include "python/which_stack.h"
#include "python/whose_step.h"

namespace kobal {
namespace python {

// ---- Host calls into kobal ------------------------------------------------------

// The thread's record of one host call into kobal, on the stack of the
// greenlet that made it.
struct HostCallFrame {
  enum Kind { kCall, kDestruction };

  HostCallFrame* outer;
  Kind kind;
  bool killed;              // see StepKilled
  std::exception_ptr kept;  // the first failure kept during it
  PyObject* base_self;      // see MarkBaseCall
  const char* base_name;
  StepOf step_of;  // the manager it is made for (see ActFor)
};

// One host call into kobal, for its duration on the thread. Its normal end,
// Finish, delivers the work waiting for the boundary when it is the outermost
// one, then raises the first failure kept during it. A destruction cannot
// raise: what is kept during it goes to sys.unraisablehook. An end by an
// unwind (a forced one) only leaves.
//
// The greenlet the call runs on is asked before it begins (RunningStackId),
// since asking may run host code; the entry only records the answer.
class HostEntry {
 public:
  using Kind = HostCallFrame::Kind;
  static constexpr Kind kCall = HostCallFrame::kCall;
  static constexpr Kind kDestruction = HostCallFrame::kDestruction;

  // Begins on the greenlet `running` (asked with nothing asked of the
  // interpreter since), made for `sender` (null: for no manager). When an
  // earlier host call on the thread is suspended on another greenlet, a call
  // there would end out of order (see which_stack.h): nothing begins, and
  // refused() is true; the caller refuses the call with
  // kOtherGreenletRefused.
  HostEntry(Kind kind, StackId running, const SenderRef& sender) noexcept
      : HostEntry(ThisThread(), kind, running, sender) {}
  // The same on the thread's record `thread`, which the caller looked up.
  HostEntry(Boundary& thread, Kind kind, StackId running, const SenderRef& sender) noexcept;
  ~HostEntry();
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

  // `own` is the call's own failure, if any: it is raised unless a failure
  // kept before it is, and then reported.
  void Finish(std::exception_ptr own = nullptr);

  bool refused() const { return refused_; }

 private:
  // Made for no manager until ActFor names one; the enclosing call's is back
  // when it ends.
  ActingScope acting_;
  HostCallFrame frame_;
  bool refused_ = false;
  bool finished_ = false;
};

// The RuntimeError's text of a call refused for that.
extern const char kOtherGreenletRefused[];

// Names `sender` (null: no manager) as the manager the innermost host call
// into kobal on the thread is made for, from now until it ends: the one
// place where a host call names its manager. Nothing without a host call on
// the thread (a native thread).
void ActFor(const SenderRef& sender);

// Marks the innermost host call into kobal as the host's own base call of the
// operation `name` on `self`, made from inside the host's override of that
// name on that object: the operation then finds no override (see
// FindOverride).
void MarkBaseCall(PyObject* self, const char* name) noexcept;

// True inside the host's own base call of the operation `name` on `self`
// (see MarkBaseCall): a call-out made there, or a report, finds no
// override. Needs the lock.
bool InBaseCall(PyObject* self, const char* name);

// Keeps the failure being handled (call it from a catch block, never for a
// forced unwind) for the innermost host call into kobal on the thread, or
// hands it to sys.unraisablehook at the boundary, naming `where` as its
// object. Runs no host code in the middle of a step.
void KeepFailure(const char* where) noexcept;

// A GreenletExit, the kill of the greenlet the innermost host call into
// kobal runs on, left one of the call's call-outs (KeepCallOutFailure,
// host_calls.h): what the rest of the call's step makes for a manager the
// collector is freeing does not reach the host (CheckSender). Only the kill
// marks a call so, and the mark ends with the call.
void StepKilled() noexcept;

// The call-out that `call` makes again was made by the rest of a step a
// kill ended, for a manager the collector frees (SenderSilent::held): it
// waits as a destruction made for that manager (DestroyLater), held back
// until the manager's fate is known. `call` then runs as a host call of its
// own made for the manager, and makes the call-out again: to the host for a
// manager a finalizer kept; to nothing for one the clear let go of (what it
// carries, a closure say, is destroyed unrun then). Nothing of it runs
// where the call-out was silenced.
void HoldForFate(std::function<void()> call);

// True when the innermost host call into kobal has kept a failure.
bool FailureKept();

// Throws the failure kept for the innermost host call, which keeps it no
// longer (a binding that must stop at it).
[[noreturn]] void RaiseKeptFailure();

// ---- Destruction -----------------------------------------------------------------

// Releases every destruction the senders hold back, for DestroyLater's rule
// to be applied again (see HeldBackDestructions).
void ReleaseHeldBack();

// The entry of a host call into kobal, before anything of it is asked (the
// running greenlet included): when it is the thread's outermost call, what
// the senders held back that may act here now (see Sender::HoldBack) acts
// first, each destruction as a host call of its own, so that the call's own
// work finds it done (a request that a held-back closure ends has ended by
// the time a Restart looks). A walk of what is held back happens only where
// something it waits for may have changed (see HeldBackDestructions).
// `thread` is the thread's record (ThisThread).
inline void ReleaseHeldBackAtEntry(const Boundary& thread) {
  if (thread.depth == 0 && DestructionsHeldBack()) ReleaseHeldBack();
}

// Destroys a native object whose destructor may reach host code, made for
// `sender` (null: no manager), only where and when it may:
//  - the sender holds it back (Sender::HoldBack) while a step made for that
//    manager runs on another thread (it goes on when the last of them ends,
//    at that thread's boundary), and, for a live manager, while the
//    collector is freeing it (until its clear lets go of it; a manager a
//    finalizer kept is live again) and while this is not one of the
//    manager's threads, some of which have not ended (it goes on at the
//    entry or the end of the next outermost host call on one of them, or on
//    any thread once they have ended);
//  - inside a host call on this thread (or while one is suspended on
//    another greenlet), it waits for that call's boundary (as Qt's
//    deleteLater does);
//  - otherwise it runs at once, as a host call into kobal of its own, made
//    for `sender`.
// Where the answer matters (no host call under way on the thread, or the
// outermost one delivering), the running greenlet is asked before any of
// this is decided; in the middle of a step it is not asked at all, since
// asking may run host code. A native thread without the lock, and any thread
// once the interpreter finalizes, destroys at once with none of the
// boundary's machinery.
void DestroyLater(std::function<void()> destroy, const SenderRef& sender = nullptr);

// The host let go of the manager `sender` is made for (its last reference,
// or the collector's clear of it): nothing made for it reaches the host from
// now on, and what it held back for its fate goes on (see DestroyLater).
void LetGoOfManager(const SenderRef& sender);

// The manager the native objects of class T that the host owns are made
// for, declared once for each such class (a specialization with
// `static SenderRef Of(const T*)`, or one deriving from ForNoManager). The
// entry of its bound methods uses it (HostClass, front_door.h), and so does
// its destruction when a HostHolder holds it (ReportingDelete). There is no
// default, so a class that uses either says whose it is. (The manager's own
// host object is held by the binding library's default holder: its
// destruction names its manager itself, see
// push_notification_manager_bindings.cc.)
template <typename T>
struct MadeFor;

struct ForNoManager {
  static SenderRef Of(const void*) { return nullptr; }
};

// The deleter of native objects owned by host objects (and of any native
// object whose destructor may reach host code).
struct ReportingDelete {
  template <typename T>
  void operator()(T* object) const noexcept {
    DestroyLater([object] { delete object; }, MadeFor<T>::Of(object));
  }
};

// A host holder for native objects that may reach host code when destroyed.
template <typename T>
using HostHolder = std::unique_ptr<T, ReportingDelete>;

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_BOUNDARY_H_
