// The tests of versions: the interpreter's at the module entry, and of the
// libraries whose internals kobal reads (host_internals.h). Kept free of the
// interpreter so that they can be tested with any version text.
#ifndef KOBAL_PYTHON_VERSION_CHECK_H_
#define KOBAL_PYTHON_VERSION_CHECK_H_

#include <cstddef>
#include <string>

namespace kobal {
namespace python {

// True when `version` begins with the `length` characters of `prefix` and no
// digit follows them, so that "3.1" does not pass for "3.11", nor "3.11.2"
// for "3.11.20".
constexpr bool IsVersion(const char* version, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (version[i] != prefix[i]) return false;
  }
  return !(version[length] >= '0' && version[length] <= '9');
}

// True when `version` (a version text: "3.11.2 (main, ...)", "2.0.2") is one
// of the versions in `known`, separated by spaces (see IsVersion).
constexpr bool IsKnownVersion(const char* known, const char* version) {
  while (*known != '\0') {
    size_t length = 0;
    while (known[length] != '\0' && known[length] != ' ') ++length;
    if (length > 0 && IsVersion(version, known, length)) return true;
    known += length;
    while (*known == ' ') ++known;
  }
  return false;
}

// The text that refuses `found`, a version of `what` (CPython, pybind11,
// greenlet) that is not among `known`.
inline std::string UnknownVersionText(const char* what, const char* found, const char* known) {
  return std::string("kobal knows the internals of ") + what + " " + known + " only, and " + what +
         " here is " + (*found != '\0' ? found : "of a version it does not state");
}

// Empty when `running` (the interpreter's version text, as Py_GetVersion
// gives it) is the version `compiled_for` (see IsVersion). Otherwise the text
// of the import error.
inline std::string CheckInterpreterVersion(const char* compiled_for, const char* running) {
  if (IsVersion(running, compiled_for, std::char_traits<char>::length(compiled_for))) {
    return std::string();
  }
  return std::string("Python version mismatch: module was compiled for Python ") + compiled_for +
         ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_VERSION_CHECK_H_
