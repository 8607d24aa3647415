// Small helpers shared by the windows.* extension modules: an owning object
// reference, UTF-16 text conversion, host logging and the binding of the
// host's Windows-error service.
#ifndef KOBAL_WINDOWS_PY_SUPPORT_H_
#define KOBAL_WINDOWS_PY_SUPPORT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "windows/platform/win32.h"

namespace kobal_win::py {

// A METH_VARARGS | METH_KEYWORDS function as the table's function type.
template <typename F>
PyCFunction AsMethod(F fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// An owned reference, released on destruction.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  static Ref Borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(p_, owned);
    Py_XDECREF(old);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The code points of `text` as UTF-16. Lone surrogates pass through, as the
// wide strings of the platform allow them. With `path` set, an embedded NUL
// raises ValueError: the platform would silently stop reading at it.
bool ToWide(PyObject* text, std::u16string* out, bool path);
// UTF-16 (lone surrogates kept) to a str.
PyObject* FromWide(const Char* data, Py_ssize_t length);
PyObject* FromWide(const Char* nul_terminated);

// Calls `logger.<method>(format, *args)`; returns false with the exception set.
bool Log(PyObject* logger, const char* method, const char* format, PyObject* args = nullptr);
// Same, with the current exception presented to the logger as the one being
// handled (for `exception`); the exception is consumed either way.
bool LogHandled(PyObject* logger, const char* method, const char* format, PyObject* args = nullptr);

// `from package import name`, stored on `module` under `name`.
bool ImportFromInto(PyObject* module, const char* package, const char* name);

// The host's Windows-error service, bound once at import.
bool BindRaiseWindowsError();
// Reports a failed call: without a code, the calling thread's last error;
// with `message` (when not null), that text. Returns true when the service
// raised, false when it returned a value instead (then discarded).
bool RaiseWindowsError();
bool RaiseWindowsError(int code);
bool RaiseWindowsError(int code, PyObject* message);

}  // namespace kobal_win::py

#endif  // KOBAL_WINDOWS_PY_SUPPORT_H_
