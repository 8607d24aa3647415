// The front door: where every host call into kobal through a bound function
// begins, before the binding library begins it.
//
// Every function the binding library made for kobal's modules (methods,
// property accessors, operators, constructors, module functions, and the
// callables kobal hands the host) runs this entry in front of the library's
// own dispatch:
//  1. on the thread's outermost call, what the senders held back for this
//     thread acts first, each destruction a host call of its own
//     (ReleaseHeldBackAtEntry, host_boundary.h), so that the call's own
//     work finds it done;
//  2. it asks which greenlet runs (which_stack.h), a question that may run
//     host code, before anything of the call has begun, so that whatever
//     that host code does (end a call suspended in kobal, park another)
//     happens outside any call; host code the call runs later (the
//     conversion of its arguments, its call-outs) runs inside it;
//  3. it refuses a call from another greenlet than the one a suspended call
//     on the thread runs on, with RuntimeError, before the binding library
//     begins it (the library keeps a per-thread stack of calls that must
//     end in order);
//  4. it begins the host call (HostEntry) and runs the library's dispatch
//     inside it (or only raises, once every call is refused:
//     RefuseEveryCall), and ends it: the work waiting for the boundary is
//     delivered, and the first failure kept during the call raised;
//  5. inside the dispatch, before the native function runs, the arguments
//     are checked (None as self, objects without a native part) and the
//     call names the manager its `self` is made for (MadeFor, HostClass).
#ifndef KOBAL_PYTHON_FRONT_DOOR_H_
#define KOBAL_PYTHON_FRONT_DOOR_H_

#include <pybind11/pybind11.h>

#include <string>

#include "python/host_boundary.h"
#include "python/whose_step.h"

namespace kobal {
namespace python {

namespace py = pybind11;

// The manager the native object behind a `self` is made for.
using MadeForNative = SenderRef (*)(const void* native);

// Makes every bound method of the class `cls` a host call made for the
// manager its object is made for. HostClass calls it.
void NameSenderOf(py::handle cls, MadeForNative made_for);

// Makes the bound method `name` of the class `cls` a host call made for no
// manager, whatever its object is made for. For a method that runs no step
// of the manager and that any thread may call (it reads an atomic flag):
// the thread that calls it does not become one of the manager's threads
// (see Sender::HoldBack), where what acts for the manager may act.
void NameNoSenderFor(py::handle cls, const char* name);

// A bound class whose native objects the host owns: its methods' calls, like
// its objects' destruction (ReportingDelete), are made for the manager
// MadeFor<T> names, but those bound with def_for_no_manager.
template <typename T, typename... Options>
class HostClass : public py::class_<T, Options...> {
 public:
  template <typename... Extra>
  HostClass(py::handle scope, const char* name, const Extra&... extra)
      : py::class_<T, Options...>(scope, name, extra...) {
    NameSenderOf(*this,
                 [](const void* native) { return MadeFor<T>::Of(static_cast<const T*>(native)); });
  }

  // A method whose calls are made for no manager (see NameNoSenderFor).
  template <typename Func, typename... Extra>
  HostClass& def_for_no_manager(const char* name, Func&& f, const Extra&... extra) {
    this->def(name, std::forward<Func>(f), extra...);
    NameNoSenderFor(*this, name);
    return *this;
  }
};

// Puts the front door in front of every function bound on the classes of
// `module` and its submodules (methods, static methods, property accessors,
// operators, constructors, and the class-level accessors the binding
// library binds on each enum without a scope of their own: __members__ and
// __doc__), and of its own functions. Their arguments are then checked
// before any of them converts: None as `self` in the unbound form
// (HttpDelegate.IsOnline(None)) raises NoneArgumentError naming self, and an
// instance of a bound class that __new__ made and no __init__ completed, as
// `self` or as any other argument, raises TypeError (the binding library
// would otherwise run the native member on a null pointer, or on memory it
// allocates for the missing object). Call it once, after every binding is
// defined (and every HostClass made); it finds each bound function wherever
// it is kept.
void RequireNativeObjects(const py::module& module);

// The same for the module of another library built with the same binding
// library (the test-hooks module), whose functions run `dispatcher`.
__attribute__((visibility("default"))) void RequireNativeObjectsOf(PyObject* module,
                                                                   PyCFunction dispatcher);

// From now on, every call through the front door (every bound function's,
// every callable's kobal handed out) raises RuntimeError with the text `why`
// once it has begun, and runs nothing else: for a host kobal cannot serve
// (which_stack.h). Destructions still run. Needs the lock.
void RefuseEveryCall(std::string why);

// `function`, a function the binding library of this module made, with the
// front door in front of it: for the callables kobal hands the host. Its
// body names the manager it is made for (ActFor).
py::cpp_function ThroughFrontDoor(py::cpp_function function);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_FRONT_DOOR_H_
