// The collector and sys.unraisablehook: two of the ways host code runs that
// kobal does not call by name. (The others: the finalizer of a host object
// kobal lets go of, see LetGo in boundary_queue.h, and the greenlets other
// threads dropped, which greenlet kills when it is asked which greenlet
// runs, see which_stack.h.)
//
// The collector runs at a Python allocation (on CPython 3.11, the version
// kobal knows: host_internals.h) and may run finalizers and free a manager
// held in a cycle. A step makes Python objects only at a call-out:
// while kobal prepares it (finds the override, makes the arguments) the
// collector is held off, and while the host's code runs it is as the host
// has it, the host's own gc.enable() and gc.disable() there included.
//
// The collector frees a cycle in its own order, on whatever thread
// allocates, so what kobal handed the host may go before its manager:
// InCollectorsGarbage tells a destruction whether the collector is freeing
// that manager (see Sender::HoldBack).
//
// sys.unraisablehook receives the host failures that have no host call to
// come out of (see KeepFailure); it is host code, so a failure for it waits
// for the boundary like a report (see boundary_queue.h).
#ifndef KOBAL_PYTHON_COLLECTOR_HOOK_H_
#define KOBAL_PYTHON_COLLECTOR_HOOK_H_

#include <Python.h>

#include <exception>

namespace kobal {
namespace python {

// Holds the collector off, for its scope, while kobal prepares a call-out.
// Needs the lock.
class CollectorHold {
 public:
  CollectorHold() noexcept;
  ~CollectorHold();
  CollectorHold(const CollectorHold&) = delete;
  CollectorHold& operator=(const CollectorHold&) = delete;

 private:
  bool outer_held_;
  bool outer_enabled_;
};

// Calls `function` with `arguments`, the host's code of a call-out, with the
// collector as the host has it; what the host set there is what the hold
// gives back when it ends. Returns a new reference, or null with the error
// set. Needs the lock.
PyObject* CallOut(PyObject* function, PyObject* arguments);

// True while the collector is freeing `object`: a collection is under way
// and found it in the garbage (from the weak-reference callbacks of that
// garbage until its clear). `object` must be a live object the collector
// tracks (or has untracked); only its collector header is read, so the
// question runs no host code. Needs the lock.
bool InCollectorsGarbage(PyObject* object);

// Sets `failure` as the interpreter's error, as the binding library's
// dispatcher would: through its registered translators. Needs the lock.
void SetAsHostError(const std::exception_ptr& failure) noexcept;

// Hands `failure` to sys.unraisablehook, naming `where` as its object: host
// code, so only between steps. Needs the lock.
void WriteUnraisable(const char* where, const std::exception_ptr& failure);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_COLLECTOR_HOOK_H_
