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
// null, and so has the main greenlet once greenlet is imported.
//
// This part reads the interpreter's own records (greenlet's C interface, the
// frame records and the version of sys.modules of CPython 3.11, the one
// kobal knows: host_internals.h), so that no Python object is made for it on
// a bound call. A greenlet of a version kobal does not know makes every call
// refused from the first that finds it imported (RefuseEveryCall): its
// greenlets could not be told apart.
#ifndef KOBAL_PYTHON_WHICH_STACK_H_
#define KOBAL_PYTHON_WHICH_STACK_H_

#include <Python.h>

namespace kobal {
namespace python {

// The identity of a greenlet (see above). Never dereferenced. The thread's
// main greenlet is null, whether greenlet is imported or not, so that two
// identities are the same stack exactly when they are equal.
using StackId = const void*;

// The greenlet running now. Asking may run host code: greenlet first kills
// the greenlets that other threads dropped, and their code runs inside the
// question (it may enter kobal, end a call suspended in it, or park one).
// So a host call into kobal asks first, before the binding library begins
// the call and before anything of the boundary is read, and never between a
// decision and the act that rests on it. Once the interpreter finalizes
// nothing is asked (what it would read may be freed): the answer is null.
// Needs the lock.
StackId RunningStackId();

// True when `type` is greenlet's GreenletExit (or a subclass): the error a
// greenlet that is killed raises where it was suspended. False until
// RunningStackId has found greenlet, and for a greenlet kobal does not
// know. Asks nothing that runs host code. Needs the lock.
bool IsGreenletExit(PyObject* type);

// True when the host calls the bound operation `name` on `self` from inside
// its own override of that name on that object: the innermost Python frame
// runs a function of that name whose first argument is `self`. Reads the
// interpreter's frame record and makes no Python object. Needs the lock.
bool CalledFromOwnOverride(PyObject* self, const char* name);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_WHICH_STACK_H_
