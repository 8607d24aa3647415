// The work that waits for the boundary, and its delivery (see
// host_boundary.h): reports, failures for sys.unraisablehook, host
// references let go of, and destructions of kobal objects the host let go
// of. While a host call into kobal runs a step on the thread, each waits in
// the thread's queue, and is delivered, in order and once, when the
// outermost host call returns; with none under way it goes at once.
#ifndef KOBAL_PYTHON_BOUNDARY_QUEUE_H_
#define KOBAL_PYTHON_BOUNDARY_QUEUE_H_

#include <Python.h>

#include <exception>
#include <memory>

#include "python/which_stack.h"
#include "python/whose_step.h"

namespace kobal {
namespace python {

// One piece of host work held back until the boundary.
class Pending {
 public:
  virtual ~Pending() = default;
  // Runs it under the lock, between steps. Keeps its own failure (see
  // KeepFailure); only a forced unwind leaves it.
  virtual void Run() = 0;

  SenderRef sender;        // the manager it was made for: it does not go out once that is let go of
  bool discarded = false;  // only let go of the host's
  int chain = 0;           // how many reports deep it was made inside report handlers
};

// True while a host call into kobal runs a step on the thread (and is not
// delivering on its own greenlet), or is suspended on another greenlet: host
// code other than a call-out then waits for the boundary. Asks for the
// running greenlet when it needs to (see NeedsRunningStack), and decides on
// the boundary as it is after the answer.
bool InHostCall();

// True when InHostCall's answer depends on the running greenlet: the
// outermost call is delivering (between steps). Otherwise no greenlet is
// asked, so that nothing runs host code in the middle of a step.
bool NeedsRunningStack();

// The same decision, on the running greenlet `running` already asked (when
// NeedsRunningStack was true; otherwise any value), with nothing asked of
// the interpreter since.
bool InHostCallOn(StackId running);

// Queues `work` for the boundary, once InHostCall decided that it waits.
void Wait(std::unique_ptr<Pending> work);

// Runs `work` at once when no host call runs a step on the thread (taking the
// lock), or queues it for the boundary.
void Defer(std::unique_ptr<Pending> work);

// Queues a report, made for the manager the calls made now are made for. A
// report made by report handlers too deep (a handler that makes kobal report
// again makes a chain) is dropped, with a RuntimeError for
// sys.unraisablehook naming `where`, so that such a chain ends.
void QueueReport(std::unique_ptr<Pending> report, const char* where);

// Work that hands `failure` to sys.unraisablehook, naming `where` as its
// object.
std::unique_ptr<Pending> UnraisableReport(const char* where, std::exception_ptr failure);

// Delivers the thread's queue until none is left: what it brings about joins
// the end. The outermost host call's end, under the lock.
void DeliverQueue();

// Drops a reference to a host object: at once, or at the boundary while a
// host call runs a step on the thread and the drop may free the object (its
// finalizer is host code). Once the interpreter is gone the reference is left
// behind. Takes the lock when it drops at once.
void LetGo(PyObject* object);

// The same for a reference that a call-out made for itself: host code may run
// anywhere in a call-out, so it goes at once (the lock is held).
void LetGoNow(PyObject* object);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_BOUNDARY_QUEUE_H_
