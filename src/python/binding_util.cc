#include "python/binding_util.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace kobal {
namespace python {

namespace {

thread_local int no_throw_depth = 0;

bool InterpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace

bool HostFailuresPropagate() {
  return PyGILState_Check() && no_throw_depth == 0 && std::uncaught_exceptions() == 0;
}

void ReportUnraisable(const char* where) noexcept {
  // The context object is made before the error is set: the C interface
  // must not be called with an error pending.
  PyObject* context = PyUnicode_FromString(where);
  if (context == nullptr) PyErr_Clear();
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
  }
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

void ThrowPureVirtual(const char* qualified_name) {
  throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualified_name +
                           "\"");
}

void CheckByteCount(const char* operation, uint64_t count, uint64_t size) {
  if (count <= size) return;
  throw py::value_error(std::string(operation) + ": byte count " + std::to_string(count) +
                        " exceeds the buffer size " + std::to_string(size));
}

NoThrowScope::NoThrowScope() { ++no_throw_depth; }
NoThrowScope::~NoThrowScope() { --no_throw_depth; }
bool NoThrowScope::active() { return no_throw_depth > 0; }

HostRef::HostRef(py::object object)
    : object_(new py::object(std::move(object)), [](py::object* held) {
        if (!InterpreterAlive()) {
          // Too late to take the lock: the reference is left behind.
          held->release();
          delete held;
          return;
        }
        py::gil_scoped_acquire lock;
        delete held;
      }) {}

HostRef HeldObjects::Hold(py::object object) {
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [](const Entry& entry) { return entry.watch.expired(); }),
              held_.end());
  HostRef ref(std::move(object));
  held_.push_back(Entry{ref.object_, ref.object_.get()});
  return ref;
}

int HeldObjects::Traverse(visitproc visit, void* arg) const {
  // A share still out means the object is held; the last share drops it
  // only under the lock, which the collector holds.
  for (const Entry& entry : held_) {
    if (!entry.watch.expired()) Py_VISIT(entry.object->ptr());
  }
  return 0;
}

void HeldObjects::Clear() {
  // Dropping an object may run host code that holds more, or lets go of
  // some: walk a list of its own.
  std::vector<Entry> held;
  held.swap(held_);
  for (Entry& entry : held) {
    if (!entry.watch.expired()) py::object gone = std::move(*entry.object);
  }
}

void ThrowNone(const char* parameter, py::handle type) {
  throw py::type_error(std::string(parameter) + " must be " +
                       py::str(type.attr("__name__")).cast<std::string>() + ", not None");
}

void UseNameRepr(py::handle enum_class) {
  enum_class.attr("__repr__") = py::cpp_function(
      [](py::handle value) -> py::str {
        py::object type_name = py::type::handle_of(value).attr("__name__");
        return py::str("{}.{}").format(std::move(type_name), value.attr("name"));
      },
      py::name("__repr__"), py::is_method(enum_class));
}

}  // namespace python
}  // namespace kobal
