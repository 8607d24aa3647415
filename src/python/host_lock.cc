#include "python/host_lock.h"

namespace kobal {
namespace python {

// A thread that the interpreter ends while waiting for the lock never gets
// it back: the forced unwind then passes this destructor with the
// interpreter finalizing, and releasing would touch a thread state that is
// not current.
HostLock::HostLock() : state_(PyGILState_Ensure()) {}
HostLock::~HostLock() {
  if (InterpreterAlive()) PyGILState_Release(state_);
}

}  // namespace python
}  // namespace kobal
