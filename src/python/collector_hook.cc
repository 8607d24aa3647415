// Reads the collector's mark through the interpreter's internal headers.
#define KOBAL_INTERNAL_LAYOUTS
#include "python/collector_hook.h"

#include <pybind11/pybind11.h>

#include "python/boundary_state.h"
#include "python/host_internals.h"
#include "python/host_lock.h"

namespace kobal {
namespace python {

namespace py = pybind11;

// ---- The collector ------------------------------------------------------------------

CollectorHold::CollectorHold() noexcept
    : outer_held_(boundary.collector_held), outer_enabled_(boundary.collector_enabled) {
  const bool enabled = PyGC_Disable() != 0;
  boundary.collector_enabled = enabled;
  boundary.collector_held = true;
}

CollectorHold::~CollectorHold() {
  // A thread ended inside host code leaves the interpreter alone.
  if (boundary.collector_enabled && InterpreterAlive()) PyGC_Enable();
  boundary.collector_held = outer_held_;
  boundary.collector_enabled = outer_enabled_;
}

PyObject* CallOut(PyObject* function, PyObject* arguments) {
  if (!boundary.collector_held) return PyObject_Call(function, arguments, nullptr);
  if (boundary.collector_enabled) PyGC_Enable();
  PyObject* result = PyObject_Call(function, arguments, nullptr);
  // The host may have turned it on or off meanwhile.
  boundary.collector_enabled = PyGC_Disable() != 0;
  return result;
}

bool InCollectorsGarbage(PyObject* object) { return internals::CollectorFoundUnreachable(object); }

// ---- sys.unraisablehook -------------------------------------------------------------

void SetAsHostError(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    if (py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) ||
        py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators)) {
      return;
    }
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
}

void WriteUnraisable(const char* where, const std::exception_ptr& failure) {
  // The context object is made before the error is set: the C interface
  // must not be called with an error pending.
  PyObject* context = PyUnicode_FromString(where);
  if (context == nullptr) PyErr_Clear();
  SetAsHostError(failure);
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

}  // namespace python
}  // namespace kobal
