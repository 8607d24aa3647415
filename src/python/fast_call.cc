#include "python/fast_call.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kobal {
namespace python {
namespace fast_call_internal {

void Prepare(Slot& slot, py::handle cls, const char* name) {
  slot.type = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  if (slot.type == nullptr) throw std::logic_error("fast path on an unbound class");
  // The class's own entry: a method as bound (an instance method wrapping the
  // function) or a property.
  py::object bound = cls.attr("__dict__")[name];
  slot.bound = bound.release().ptr();
  // Never freed: the descriptor points at them for as long as the module lives.
  slot.name = strdup(name);
  py::object doc = py::getattr(py::handle(slot.bound), "__doc__", py::none());
  slot.doc = doc.is_none() ? nullptr : strdup(doc.cast<std::string>().c_str());
}

void* NativeOf(PyObject* self, const py::detail::type_info* type) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder native =
      instance->get_value_and_holder(type, /*throw_if_missing=*/false);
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

PyObject* CallBound(const Slot& slot, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  const Py_ssize_t count = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  std::vector<PyObject*> stack;
  stack.reserve(static_cast<size_t>(count) + 1);
  stack.push_back(self);
  stack.insert(stack.end(), args, args + count);
  return PyObject_Vectorcall(slot.bound, stack.data(), static_cast<size_t>(nargs) + 1, kwnames);
}

void InstallMethod(py::handle cls, PyMethodDef* def) {
  py::object descriptor = py::reinterpret_steal<py::object>(
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descriptor) throw py::error_already_set();
  py::setattr(cls, def->ml_name, descriptor);
}

void InstallGetter(py::handle cls, PyGetSetDef* def) {
  py::object descriptor = py::reinterpret_steal<py::object>(
      PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descriptor) throw py::error_already_set();
  py::setattr(cls, def->name, descriptor);
}

}  // namespace fast_call_internal
}  // namespace python
}  // namespace kobal
