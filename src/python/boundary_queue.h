// The work that waits for the boundary, and its delivery (see
// host_boundary.h): reports, failures for sys.unraisablehook, host
// references let go of, and destructions of kobal objects the host let go of.
// Each waits in the thread's queue while a host call into kobal runs a step
// on the thread, and is delivered, in order and once, when the outermost
// host call returns; with none under way it goes at once.
#ifndef KOBAL_PYTHON_BOUNDARY_QUEUE_H_
#define KOBAL_PYTHON_BOUNDARY_QUEUE_H_

#include <Python.h>

#include <functional>
#include <memory>

#include "python/whose_step.h"

namespace kobal {
class HttpDelegate;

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

// Runs `work` at once when no host call runs a step on the thread (taking the
// lock), or queues it for the boundary.
void Defer(std::unique_ptr<Pending> work);

// Queues a report, made for the manager the calls made now are made for. A
// report made by report handlers 8 deep is dropped, with a RuntimeError for
// sys.unraisablehook naming `where`, so that such a chain ends.
void QueueReport(std::unique_ptr<Pending> report, const char* where);

// Delivers the thread's queue, until none is left: what it brings about
// joins the end. The outermost host call's end, under the lock.
void DeliverQueue();

// Destroys a native object whose destructor may reach host code, made for
// `sender` (null: no manager), only where no step made for that manager
// runs: while one runs on another thread, when the last of them ends, at that
// thread's boundary; inside a host call on this thread, at its boundary;
// otherwise at once. The destruction is a host call into kobal of its own,
// made for `sender`. A native thread without the lock destroys at once.
void DestroyLater(std::function<void()> destroy, const SenderRef& sender = nullptr);

// Queues a destruction for this thread's boundary, where DestroyLater's rule
// is applied again.
void DeferDestruction(std::function<void()> destroy, const SenderRef& sender);

// The manager a native object that the host owns is made for: none but for
// a request delegate kobal handed the host (see http_client.cc). The bound
// functions of such an object name it (see binding_util.cc), and so does its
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
