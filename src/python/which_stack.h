// Which stack: the greenlet a host call into kobal runs on, and the host's
// frame that called a bound function.
//
// Every host call into kobal on a thread runs on one greenlet: a call made
// while an earlier one is suspended on another greenlet (which switched away
// inside a call-out) would end out of order, and is refused. Greenlets are
// told apart by the greenlet itself, what greenlet.getcurrent() gives: a
// greenlet whose `run` is one of kobal's callables (gevent's compiled
// Greenlet.run, greenlet(manager.Start)) enters with no Python frame below
// it, so a frame could not name it. The identity is compared only while the
// call that recorded it runs, and a greenlet is not freed while a call into
// kobal is suspended on it (killing it ends that call first), so it cannot
// be taken for another.
//
// Until the greenlet module is imported there is one stack per thread, the
// one greenlet later calls the thread's main greenlet; it has the identity
// null.
//
// This part reads the interpreter's own records (greenlet's C interface, and
// on CPython 3.11 its frame records), so that no Python object is made for
// it on a bound call.
#ifndef KOBAL_PYTHON_WHICH_STACK_H_
#define KOBAL_PYTHON_WHICH_STACK_H_

#include <Python.h>

namespace kobal {
namespace python {

// The identity of a greenlet (see above). Never dereferenced.
using StackId = const void*;

// The greenlet running now. Finding it may run host code (greenlet frees the
// greenlets that other threads dropped when asked for the current one), so
// a host call into kobal asks before it reads anything of the boundary.
// Needs the lock.
StackId RunningStackId();

// True when `recorded`, the greenlet of the thread's host calls, is the one
// running now (`running`).
bool SameStack(StackId recorded, StackId running);

// The greenlet running now, for a host call into kobal that begins on a
// thread where `depth` host calls run on `stack`: throws RuntimeError when
// that is another greenlet, whose call is suspended. Both are read once the
// running greenlet is found (host code may have run). Needs the lock.
StackId BeginOnRunningStack(const int& depth, const StackId& stack);

// True when the host calls the bound operation `name` on `self` from inside
// its own override of that name on that object: the innermost Python frame
// runs a function of that name whose first argument is `self`. Makes no
// Python object. Needs the lock.
bool CalledFromOwnOverride(PyObject* self, const char* name);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_WHICH_STACK_H_
