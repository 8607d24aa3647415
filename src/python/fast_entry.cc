#include "python/fast_entry.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kobal {
namespace python {
namespace fast_entry_internal {

// The entries read the binding library's instance layout and exception
// translators, which change between its minor versions.
static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 10,
              "check the fast entries against this version of pybind11");

void* NativeOf(PyObject* self, const py::detail::type_info* type) {
  if (!PyObject_TypeCheck(self, type->type) || WithoutNativePart(self)) return nullptr;
  py::detail::value_and_holder native =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(
          type, /*throw_if_missing=*/false);
  if (!native || !native.holder_constructed()) return nullptr;
  return native.value_ptr();
}

void SetFromCurrentException() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
    return;
  } catch (...) {
  }
  // As the binding library's own dispatcher: the module's translators, then
  // the global ones (the last of which knows every standard exception).
  if (py::detail::apply_exception_translators(
          py::detail::get_local_internals().registered_exception_translators)) {
    return;
  }
  if (py::detail::apply_exception_translators(
          py::detail::get_internals().registered_exception_translators)) {
    return;
  }
  PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

PyObject* CallBound(PyObject* bound, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(bound, args, static_cast<size_t>(nargs), kwnames);
}

void Install(py::handle cls, const char* name, Slot& slot) {
  slot.type = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  if (slot.type == nullptr) throw std::logic_error("fast entry on an unbound class");
  // The class's own entry for the method as bound: an instance method
  // wrapping the binding's function.
  py::object bound = cls.attr("__dict__")[name];
  if (!PyInstanceMethod_Check(bound.ptr())) throw std::logic_error("fast entry on a non-method");
  py::object doc = py::getattr(bound, "__doc__", py::none());
  // Never freed: the entry points at them for as long as the module lives.
  slot.def.ml_name = strdup(name);
  slot.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  slot.def.ml_doc = doc.is_none() ? nullptr : strdup(doc.cast<std::string>().c_str());
  py::object function = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&slot.def, bound.ptr(), py::getattr(cls, "__module__").ptr()));
  if (!function) throw py::error_already_set();
  // As the binding's own methods: an instance method, so that `self` comes
  // first and no check of its type stands before the entry's own.
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

}  // namespace fast_entry_internal
}  // namespace python
}  // namespace kobal
