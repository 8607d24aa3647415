/*
 * Helpers for the host-interpreter extension code: UTF-16 conversion in both directions, calling a
 * logger method with a format and a tuple of arguments, importing one name from a package into a
 * module, and raising WindowsError through a C function exported by windows.winwrap.
 * BindRaiseWindowsError stores that function's pointer in g_raise_windows_error, so it has to
 * succeed before any RaiseWindowsError overload is called. The RaiseWindowsError overloads return
 * true when the call left an exception set, which lets callers write "if (failed &&
 * RaiseWindowsError()) return nullptr".
 */
#include "windows/py_support.h"

#include <vector>

namespace kobal_win::py {
namespace {

// The record of optional values the host's service takes.
struct RaiseWindowsErrorOptions {
  // Tells the callee how many of the following fields it may read; the overloads below pass 1 or
  // 2, and the no-argument overload passes no record at all.
  int count;  // values given: 1 (code) or 2 (code and message)
  int code;
  PyObject* message;
};
using RaiseWindowsErrorFn = PyObject* (*)(int skip_dispatch, RaiseWindowsErrorOptions* optional);

constexpr char kWinwrapModule[] = "windows.winwrap";
constexpr char kRaiseWindowsError[] = "RaiseWindowsError";
constexpr char kRaiseWindowsErrorSignature[] =
    "PyObject *(int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_7windows_7winwrap_RaiseWindowsError *__pyx_optional_args)";

RaiseWindowsErrorFn g_raise_windows_error = nullptr;

// The callee reports its result as a new object or null; a null result means an exception is now
// set, so the return value is true exactly when the caller should propagate a failure.
bool Call(RaiseWindowsErrorOptions* options) {
  Ref result(g_raise_windows_error(0, options));
  return !result;
}

}  // namespace

// Appends one UTF-16 unit per BMP code point and a surrogate pair above it, e.g. U+1F600 gives
// 0xF600 after the subtraction, then 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. A NUL is
// rejected only when path is true; otherwise it is copied. On failure out may hold a partial
// result.
bool ToWide(PyObject* text, std::u16string* out, bool path) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text)->tp_name);
    return false;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  out->clear();
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == 0 && path) {
      PyErr_SetString(PyExc_ValueError, "embedded null character");
      return false;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<Char>(0xD800 + (c >> 10)));
      out->push_back(static_cast<Char>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<Char>(c));
    }
  }
  return true;
}

// Joins a high unit followed by a low unit into one code point (0xD83D, 0xDE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600); an unpaired surrogate is kept as its own code point rather than
// rejected.
PyObject* FromWide(const Char* data, Py_ssize_t length) {
  std::vector<Py_UCS4> points;
  points.reserve(static_cast<size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = data[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && data[i + 1] >= 0xDC00 &&
        data[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (data[i + 1] - 0xDC00);
      ++i;
    }
    points.push_back(c);
  }
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                   static_cast<Py_ssize_t>(points.size()));
}

PyObject* FromWide(const Char* nul_terminated) {
  Py_ssize_t n = 0;
  while (nul_terminated[n] != 0) ++n;
  return FromWide(nul_terminated, n);
}

// Calls logger.<method>(format, *args); args, when given, must be a tuple. The items are borrowed
// from args, so each is increfed before PyTuple_SET_ITEM steals it, and fmt.release hands the
// format string to the tuple.
bool Log(PyObject* logger, const char* method, const char* format, PyObject* args) {
  Ref fn(PyObject_GetAttrString(logger, method));
  if (!fn) return false;
  Ref fmt(PyUnicode_FromString(format));
  if (!fmt) return false;
  const Py_ssize_t extra = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  Ref call_args(PyTuple_New(extra + 1));
  if (!call_args) return false;
  PyTuple_SET_ITEM(call_args.get(), 0, fmt.release());
  for (Py_ssize_t i = 0; i < extra; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(call_args.get(), i + 1, item);
  }
  Ref result(PyObject_Call(fn.get(), call_args.get(), nullptr));
  return static_cast<bool>(result);
}

// Consumes the pending exception and makes it the handled one for the length of the log call, as
// inside an except block, so a method such as exception can attach its traceback; the previous
// handled exception is put back afterwards.
bool LogHandled(PyObject* logger, const char* method, const char* format, PyObject* args) {
  PyObject *type, *handled, *traceback;
  PyErr_Fetch(&type, &handled, &traceback);
  PyErr_NormalizeException(&type, &handled, &traceback);
  if (handled != nullptr && traceback != nullptr) PyException_SetTraceback(handled, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(handled);
  const bool ok = Log(logger, method, format, args);
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  Py_XDECREF(handled);
  return ok;
}

// Acts like "from package import name" resolved against the module's globals at level 0, then
// stores the value as a module attribute. A missing attribute becomes the same ImportError text
// the import statement gives; any other error passes through unchanged.
bool ImportFromInto(PyObject* module, const char* package, const char* name) {
  Ref fromlist(Py_BuildValue("(s)", name));
  if (!fromlist) return false;
  Ref pkg(
      PyImport_ImportModuleLevel(package, PyModule_GetDict(module), nullptr, fromlist.get(), 0));
  if (!pkg) return false;
  Ref value(PyObject_GetAttrString(pkg.get(), name));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
    return false;
  }
  return PyModule_AddObjectRef(module, name, value.get()) == 0;
}

bool BindRaiseWindowsError() {
  Ref winwrap(PyImport_ImportModule(kWinwrapModule));
  if (!winwrap) return false;
  Ref capi(PyObject_GetAttrString(winwrap.get(), "__pyx_capi__"));
  if (!capi) return false;
  // The mapping is keyed by function name; each value is a capsule whose name is the C signature
  // string, checked below before the pointer is taken.
  Ref capsule(PyMapping_GetItemString(capi.get(), kRaiseWindowsError));
  if (!capsule) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s",
                 kWinwrapModule, kRaiseWindowsError);
    return false;
  }
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError,
                 "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 kWinwrapModule, kRaiseWindowsError, kRaiseWindowsErrorSignature,
                 Py_TYPE(capsule.get())->tp_name);
    return false;
  }
  const char* name = PyCapsule_GetName(capsule.get());
  if (name == nullptr && PyErr_Occurred()) return false;
  // A null name without an error set is treated as a signature mismatch, printed as an empty
  // string.
  if (name == nullptr || std::string(name) != kRaiseWindowsErrorSignature) {
    PyErr_Format(PyExc_TypeError,
                 "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 kWinwrapModule, kRaiseWindowsError, kRaiseWindowsErrorSignature,
                 name == nullptr ? "" : name);
    return false;
  }
  void* fn = PyCapsule_GetPointer(capsule.get(), name);
  if (fn == nullptr) return false;
  g_raise_windows_error = reinterpret_cast<RaiseWindowsErrorFn>(fn);
  return true;
}

// Passes no optional record, so the callee uses only its own defaults.
bool RaiseWindowsError() { return Call(nullptr); }

bool RaiseWindowsError(int code) {
  RaiseWindowsErrorOptions options{1, code, nullptr};
  return Call(&options);
}

bool RaiseWindowsError(int code, PyObject* message) {
  RaiseWindowsErrorOptions options{2, code, message};
  return Call(&options);
}

}  // namespace kobal_win::py
