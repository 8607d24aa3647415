// Fast paths for the calls a host makes on every exchange.
//
// The binding library matches each call's arguments against every overload
// and builds its argument lists on the heap, which costs about a microsecond
// a call; a host makes some twenty such calls per notification. A fast path
// takes the common shape of a call (positional arguments of the exact types a
// host passes) straight to the native operation. Every other call (keyword
// arguments, other argument types, a second overload, an instance without
// its native part) goes to the method or property as bound, which converts,
// dispatches and raises exactly as it always has. A fast path therefore
// decides before it does anything, and either does the whole call or none of
// it.
//
// Installed once, after everything else of the class is bound. The class
// keeps its docstrings; the bound method or getter is kept for the calls it
// still serves.
#ifndef KOBAL_PYTHON_FAST_CALL_H_
#define KOBAL_PYTHON_FAST_CALL_H_

#include <pybind11/pybind11.h>

namespace kobal {
namespace python {

namespace py = pybind11;

// A method's fast path: returns the result of the call (a new reference);
// nullptr with an exception set when the call raised; nullptr with none set
// to hand the call, untouched, to the method as bound.
template <typename T>
using FastMethodPath = PyObject* (*)(T& self, PyObject* const* args, Py_ssize_t nargs);

// A property getter's fast path, with the same three outcomes.
template <typename T>
using FastGetterPath = PyObject* (*)(const T& self);

namespace fast_call_internal {

// What a fast method or getter needs of its class and of the binding it
// stands in front of. One per installed path, never freed: the class holds
// the descriptor that points at it for as long as the module lives.
struct Slot {
  const py::detail::type_info* type = nullptr;  // the bound class of `self`
  PyObject* bound = nullptr;                    // the method or property as bound
  const char* name = nullptr;
  const char* doc = nullptr;
};

// Fills `slot` from the attribute `name` of `cls` as bound.
void Prepare(Slot& slot, py::handle cls, const char* name);

// The native object behind `self`, an instance of the slot's class or of a
// subclass, or nullptr when it has none.
void* NativeOf(PyObject* self, const py::detail::type_info* type);

// Sets the exception the binding library would raise for the C++ exception
// being handled. Call it from a catch block.
void SetFromCurrentException();

// Calls the method as bound with `self` first, as the caller passed the
// rest (positional arguments, then the values of `kwnames`).
PyObject* CallBound(const Slot& slot, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);

// Installs `def` on `cls` as a method descriptor, or `getset` as a data
// descriptor, in place of the bound attribute.
void InstallMethod(py::handle cls, PyMethodDef* def);
void InstallGetter(py::handle cls, PyGetSetDef* def);

template <typename T, FastMethodPath<T> path>
struct Method {
  static inline Slot slot;
  static inline PyMethodDef def;

  static PyObject* Call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    if (kwnames == nullptr) {
      if (void* native = NativeOf(self, slot.type)) {
        PyObject* result = nullptr;
        try {
          result = path(*static_cast<T*>(native), args, nargs);
        } catch (...) {
          SetFromCurrentException();
          return nullptr;
        }
        if (result != nullptr || PyErr_Occurred()) return result;
      }
    }
    return CallBound(slot, self, args, nargs, kwnames);
  }
};

template <typename T, FastGetterPath<T> path>
struct Getter {
  static inline Slot slot;
  static inline PyGetSetDef def;

  static PyObject* Get(PyObject* self, void* /*closure*/) {
    if (void* native = NativeOf(self, slot.type)) {
      PyObject* result = nullptr;
      try {
        result = path(*static_cast<const T*>(native));
      } catch (...) {
        SetFromCurrentException();
        return nullptr;
      }
      if (result != nullptr || PyErr_Occurred()) return result;
    }
    return Py_TYPE(slot.bound)
        ->tp_descr_get(slot.bound, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
  }

  // Assignment and deletion are the property's own.
  static int Set(PyObject* self, PyObject* value, void* /*closure*/) {
    return Py_TYPE(slot.bound)->tp_descr_set(slot.bound, self, value);
  }
};

}  // namespace fast_call_internal

// Gives the method `name` of `cls` the fast path `path`; `T` is the bound
// class. Install it after every overload of the name is defined.
template <typename T, FastMethodPath<T> path, typename Class>
void AddFastMethod(Class& cls, const char* name) {
  using M = fast_call_internal::Method<T, path>;
  fast_call_internal::Prepare(M::slot, cls, name);
  M::def = PyMethodDef{M::slot.name,
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::Call)),
                       METH_FASTCALL | METH_KEYWORDS, M::slot.doc};
  fast_call_internal::InstallMethod(cls, &M::def);
}

// Gives the getter of the property `name` of `cls` the fast path `path`;
// setting and deleting stay the property's.
template <typename T, FastGetterPath<T> path, typename Class>
void AddFastGetter(Class& cls, const char* name) {
  using G = fast_call_internal::Getter<T, path>;
  fast_call_internal::Prepare(G::slot, cls, name);
  G::def = PyGetSetDef{G::slot.name, &G::Get, &G::Set, G::slot.doc, nullptr};
  fast_call_internal::InstallGetter(cls, &G::def);
}

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_FAST_CALL_H_
