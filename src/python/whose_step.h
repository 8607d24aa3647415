// Whose step: the manager that the work of a host call into kobal is made
// for, and where the steps made for a manager run.
//
// Every host call into kobal begins made for no manager. Where the host
// comes in on something made for a manager (a bound method of the manager or
// of one of its request delegates, a callable the manager handed out, the
// destruction of any of these) the call names that manager, in one place:
// ActFor (host_boundary.h). The thread's manager is named by one mechanism,
// ActingScope, whose scopes nest as calls do. What the step then sends the
// host (call-outs, reports, log lines) is made for that manager, and once
// the host let go of the manager none of it reaches the host (CheckSender,
// the one test). A host call made inside another (the host calls into
// another manager inside a callback) names its own, and the outer one's is
// back when it returns.
//
// Each manager also knows exactly where its steps run now: per thread, how
// many host calls made for it are under way there; and so which threads
// have run its steps (see Sender). A thread is named by a token of its own
// that outlives it (ThreadLife), never by its record, so nothing shared
// points into the state of a thread that may end. A manager is destroyed
// only where none of its steps runs (see DestroyLater).
//
// Everything here is used under the interpreter lock, but for a thread's
// token being marked ended: that happens at the thread's exit, after its
// last host call, without the lock (the mark, the token's count and the
// count of ended threads are atomic). A thread counts as ended only then,
// which may be after a join() of it returned.
#ifndef KOBAL_PYTHON_WHOSE_STEP_H_
#define KOBAL_PYTHON_WHOSE_STEP_H_

#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "python/boundary_state.h"

namespace kobal {
namespace python {

class ThreadLife;
class Sender;

// A destruction of something made for a manager, which a sender held back
// (see Sender::HoldBack).
struct WaitingDestruction {
  std::shared_ptr<Sender> sender;
  std::function<void()> destroy;
};
using WaitingDestructions = std::vector<WaitingDestruction>;

// The manager a step is made for. The manager owns one, made on the thread
// the manager is made on; what it hands the host keeps a share and names it
// again when the host calls it.
//
// The manager's threads: the one it was made on, and every thread where a
// host call made for it has run (a thread that drives it, rightly or by a
// mistake that only logs), for as long as they live. Only a destruction that
// may act for the live manager asks for them; where the manager itself is
// destroyed depends on the steps under way alone (StepsOn's counts).
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The host let go of the manager: nothing made for it reaches the host any
  // more. (LetGoOfManager, host_boundary.h, also releases what it held back.)
  void LetGo() {
    let_go_ = true;
    host_object_ = nullptr;
  }
  bool let_go() const { return let_go_; }

  // The manager's host object, which the collector may be freeing: learned
  // where anything traverses it (the collector does, before it runs any host
  // code in a collection that may free it). Only where it is matters, so a
  // look at it (gc.get_referents) changes nothing. Null once let go of.
  void SeenAs(PyObject* host_object) { host_object_ = host_object; }

  // True while the manager is live and the collector is freeing it: the
  // collector's own mark, which nothing but the collector sets or clears
  // (see InCollectorsGarbage). It stays through the finalizers of that
  // garbage, which may still keep the manager, until the manager's clear,
  // or until the collector finds after them that one kept it. Needs the
  // lock.
  bool BeingCollected() const;

  // Keeps `destroy`, a destruction of something made for the manager (which
  // may act for it: end one of its requests, so that it reacts), and then
  // returns true, while it may not run here and now:
  //  - a step made for the manager runs on another thread that has not
  //    ended;
  //  - the manager is live, and the collector is freeing it (its fate is
  //    known once its clear lets go of it, or once the collection is over);
  //  - the manager is live, and this is not one of its threads, some of
  //    which have not ended (a thread that only collected it, say).
  // It goes on when one of those changes: where a step ends (StepOf::End),
  // where the host lets go of the manager, and at the entry and the end of
  // the outermost host call on one of the manager's threads, or on any
  // thread once a thread has ended (HeldBackDestructions).
  bool HoldBack(std::function<void()>& destroy);

  // Moves the destructions held back to `out`.
  void TakeDestructions(WaitingDestructions& out);

 private:
  friend class StepOf;
  friend std::pair<size_t, size_t> DestructionsHeldBackCount();

  // How many host calls made for the manager run on a thread now. An entry
  // stays at zero, for the next step on that thread: it names one of the
  // manager's threads.
  struct StepsOn {
    ThreadLife* thread;  // one reference
    int count;
  };

  // True while a step made for the manager runs on a thread other than this
  // one that has not ended.
  bool StepsElsewhere() const;
  // True when `thread` is one of the manager's threads.
  bool OneOfItsThreads(const ThreadLife* thread) const;
  // Marks the manager's threads that have not ended as wanted for a
  // destruction held back (this one, `here`, when none is left).
  void WantCallOnItsThreads(ThreadLife* here) const;

  bool let_go_ = false;
  ThreadLife* home_;  // one reference: the thread it was made on
  PyObject* host_object_ = nullptr;
  std::vector<StepsOn> steps_;
  // Destructions held back.
  std::vector<std::function<void()>> destructions_;
};
using SenderRef = std::shared_ptr<Sender>;

// One step made for a sender on this thread, from Begin to End: a host call
// into kobal holds one while it is made for a manager.
class StepOf {
 public:
  StepOf() = default;
  ~StepOf() { Abandon(); }
  StepOf(const StepOf&) = delete;
  StepOf& operator=(const StepOf&) = delete;

  void Begin(SenderRef sender);
  // The step ends: the destructions its sender held back (for it among
  // others) are handed back, for DestroyLater's rule to be applied again.
  WaitingDestructions End();
  // The step ends by an unwind: only its count goes.
  void Abandon();

  Sender* get() const { return sender_.get(); }
  const SenderRef& ref() const { return sender_; }

 private:
  SenderRef sender_;
};

// The manager the calls made now are made for, or null.
SenderRef CurrentSender();

// Thrown by a call-out that must not reach the host now (see CheckSender):
// the host is not called, and the call-out returns its neutral result.
// `held`: it may reach the host later, once the manager's fate is known
// (HoldForFate, host_boundary.h); otherwise it never does.
struct SenderSilent {
  bool held;
};

// Throws SenderSilent when the calls made now are made for a manager that
// nothing reaches the host for now:
//  - the host let go of it: for good;
//  - the collector is freeing it (BeingCollected), and the step is one that
//    the kill of its greenlet ended (StepKilled, host_boundary.h), by the
//    collector's clear of what held the greenlet, say, or by a finalizer
//    that let go of it or threw into it: held. The clear may free the
//    manager, so nothing of the rest of that step reaches the host while
//    the collection runs; what the step owes the host (a retry it
//    schedules, a callback) waits for the manager's fate, and a request it
//    sends fails as one whose Execute raised. A later host call made for
//    the manager is not that step: a finalizer's call on the manager
//    reaches the host as any finalizer's does, whether the finalizer keeps
//    the manager or not.
// Both rest on what only the host's let-go, the collector and the kill
// change: a look at the manager (gc.get_referents, gc.get_referrers,
// sys.getrefcount) changes nothing of it. The call-out wrapper asks before
// it finds the host's function and again right before it calls it, since
// finding the function and making the arguments may run host code that
// lets go. (Only the let-go can be new there: the collector is held off, so
// a collection there is one the host's code runs to its end, and only a
// call-out's failure marks a kill.)
void CheckSender();

// The one way the thread's manager is named: for its scope, the calls made
// on the thread are made for `sender` (null: for no manager), and the outer
// scope's is back when it ends. Scopes nest as calls do: a host call into
// kobal opens one for no manager (HostEntry) and names its manager in it
// (ActFor), a delivery opens one for no manager, a report's delivery or a
// host callable's call one for its own. Whoever opens one keeps `sender`
// alive for the scope.
// (It keeps the thread's record it was opened on, `thread`: finding a
// thread-local again costs a bound call as much as the rest of its entry.)
class ActingScope {
 public:
  ActingScope(Boundary& thread, Sender* sender) noexcept : thread_(thread), outer_(thread.acting) {
    thread_.acting = sender;
  }
  explicit ActingScope(Sender* sender) noexcept : ActingScope(ThisThread(), sender) {}
  ~ActingScope() { thread_.acting = outer_; }
  ActingScope(const ActingScope&) = delete;
  ActingScope& operator=(const ActingScope&) = delete;

  // The thread's record.
  Boundary& thread() const { return thread_; }

  // Names `sender` instead, for the rest of the scope (the innermost one).
  static void Rename(Sender* sender) { boundary.acting = sender; }

 private:
  Boundary& thread_;
  Sender* outer_;
};

// An ActingScope that keeps a share of `sender`: the host may drop what
// named it (a callable it replaces) inside the scope.
class SenderScope {
 public:
  explicit SenderScope(SenderRef sender) noexcept
      : sender_(std::move(sender)), scope_(sender_.get()) {}
  SenderScope(const SenderScope&) = delete;
  SenderScope& operator=(const SenderScope&) = delete;

 private:
  SenderRef sender_;
  ActingScope scope_;
};

// Every destruction a sender holds back, for DestroyLater's rule to be
// applied again, when the outermost host call on this thread begins or ends
// and something it waits for may have changed: this is one of the threads it
// waits for (marked so since the last time nothing was held), or a thread
// has ended since the first of them was held (a thread ended with its step
// under way, a greenlet parked inside kobal for good; the last of a
// manager's threads). Otherwise it waits on: a walk costs what is held, and
// a call on a thread that nothing waits for does not pay it. A thread's end
// is not told apart: the end of any thread that had a token (one that built
// a manager, ran a step made for one, or destroyed something made for one)
// makes the next outermost host call, on any thread, walk once, whether or
// not anything held waits for that thread; what still waits is held back
// again, and that end makes no second walk.
WaitingDestructions HeldBackDestructions();

// True when HeldBackDestructions has something to do on this thread (see
// there).
bool DestructionsHeldBack();

// How many destructions the senders hold back now, and how many walks of
// them (HeldBackDestructions) were made so far: for the test hooks, which pin
// that nothing stays held, and that calls on a thread nothing waits for do
// not walk while no thread ends. Needs the lock.
__attribute__((visibility("default"))) std::pair<size_t, size_t> DestructionsHeldBackCount();

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_WHOSE_STEP_H_
