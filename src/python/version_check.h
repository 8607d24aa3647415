// The interpreter-version test of the module entry, kept free of the
// interpreter so that it can be tested with any version text.
#ifndef KOBAL_PYTHON_VERSION_CHECK_H_
#define KOBAL_PYTHON_VERSION_CHECK_H_

#include <cstring>
#include <string>

namespace kobal {
namespace python {

// Empty when `running` (the interpreter's version text, as Py_GetVersion
// gives it) is the version `compiled_for` ("3.11"): it must start with that
// text, and the next character must not be a digit, so that "3.1" does not
// pass for "3.11". Otherwise the text of the import error.
inline std::string CheckInterpreterVersion(const char* compiled_for, const char* running) {
  const size_t length = std::strlen(compiled_for);
  if (std::strncmp(running, compiled_for, length) == 0 &&
      !(running[length] >= '0' && running[length] <= '9')) {
    return std::string();
  }
  return std::string("Python version mismatch: module was compiled for Python ") + compiled_for +
         ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_VERSION_CHECK_H_
