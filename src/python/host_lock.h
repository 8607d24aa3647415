// The interpreter lock, and the rule for the end of the interpreter.
//
// A host may end its process while one of its daemon threads is inside
// kobal. Once the interpreter finalizes, it ends such a thread (a forced
// unwind, abi::__forced_unwind) as soon as the thread waits for the lock
// again, typically inside host code that kobal called. From then on native
// code calls no host code and drops no host reference (the interpreter is
// being torn down under it), every catch-all handler lets the forced unwind
// go on, and no native frame that the unwind passes may hold a host
// reference: references made for a call live in a HostFunction call, which
// leaves them behind on such an unwind. It is the one unwind that passes
// native frames; the work waiting for the boundary is left behind with the
// thread.
#ifndef KOBAL_PYTHON_HOST_LOCK_H_
#define KOBAL_PYTHON_HOST_LOCK_H_

#include <Python.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include <exception>

#include "python/host_internals.h"

namespace kobal {
namespace python {

// False once the interpreter finalizes (or before it runs): native code then
// calls no host code and drops no host reference. Inline: every bound call
// asks.
inline bool InterpreterAlive() { return Py_IsInitialized() && !internals::InterpreterFinalizing(); }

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

// The first statement of every catch (...) block in a native frame that a
// forced unwind may pass: lets the unwind go on (see ContinueForcedUnwind),
// and returns for any other exception.
inline void LetForcedUnwindGo() {
  if (InForcedUnwind()) ContinueForcedUnwind();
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

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_LOCK_H_
