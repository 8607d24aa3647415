/*
 * Implements the out-of-line binding helpers: the byte-count check, the NoneArgumentError type
 * built once on first use, the raisers that set it as the pending host error, and the enum repr
 * override. Each ThrowNone overload ends in ThrowNoneText, which sets the error and then throws
 * error_already_set so the binding library passes that exception on.
 */
#include "python/binding_util.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kobal {
namespace python {

void CheckByteCount(const char* operation, uint64_t count, uint64_t size) {
  // A count equal to the size fills the buffer exactly and is accepted.
  if (count <= size) return;
  throw py::value_error(std::string(operation) + ": byte count " + std::to_string(count) +
                        " exceeds the buffer size " + std::to_string(size));
}

py::handle NoneArgumentError() {
  // Made once, on first use, and kept for the life of the process.
  static PyObject* const type = [] {
    // Two bases make the new type a subclass of both RuntimeError and TypeError.
    PyObject* bases = PyTuple_Pack(2, PyExc_RuntimeError, PyExc_TypeError);
    // If this lambda throws, the static stays uninitialised and the next call tries again.
    if (bases == nullptr) throw py::error_already_set();
    PyObject* made = PyErr_NewExceptionWithDoc(
        "kobal.NoneArgumentError",
        "None was passed where kobal requires an object: a bound-class or byte-string "
        "argument, a field that is not a number, self, or a callback. The text names the "
        "parameter.",
        bases, nullptr);
    // Released before `made` is checked, so it is dropped on both paths.
    Py_DECREF(bases);
    if (made == nullptr) throw py::error_already_set();
    return made;
  }();
  return type;
}

void ThrowNoneText(const std::string& text) {
  PyErr_SetString(NoneArgumentError().ptr(), text.c_str());
  throw py::error_already_set();
}

void ThrowNone(const char* parameter, const char* expected) {
  ThrowNoneText(std::string(parameter) + " must be " + expected + ", not None");
}

void ThrowNone(const char* parameter, py::handle type) {
  // The type's __name__ becomes the expected text, as in "request must be Name, not None".
  ThrowNone(parameter, py::str(type.attr("__name__")).cast<std::string>().c_str());
}

void UseNameRepr(py::handle enum_class) {
  enum_class.attr("__repr__") = py::cpp_function(
      [](py::handle value) -> py::str {
        // The value's own class name, so a member of Color shows as "Color.red".
        py::object type_name = py::type::handle_of(value).attr("__name__");
        return py::str("{}.{}").format(std::move(type_name), value.attr("name"));
      },
      py::name("__repr__"), py::is_method(enum_class));
}

}  // namespace python
}  // namespace kobal
