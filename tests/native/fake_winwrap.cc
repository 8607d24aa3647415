// Test stand-in for the host's windows.winwrap module: it exports the
// C-level RaiseWindowsError through __pyx_capi__, raises WindowsError (an
// OSError subclass) with the platform's last-error value or the given code,
// and records every call for the suites.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "windows/platform/win32.h"

namespace {

// Stands in for windows.winwrap so native code that imports that module's C API reaches
// RaiseWindowsError here. The module init publishes WindowsError, a shared calls list, and a
// __pyx_capi__ dict holding a capsule of RaiseWindowsError under the signature string. Each call
// first appends a (skip_dispatch, count, code, message) tuple to calls. It then sets WindowsError
// and returns null, unless set_decline has turned on the shared g_decline flag, in which case it
// returns None. capsule wraps the same function pointer under a name the test picks.
struct OptionalArgs {
  // How many of the following fields the caller filled in: 0 means neither, 1 only code, 2 code
  // and message.
  int count;
  int code;
  PyObject* message;
};

// Name of the exported capsule; a consumer fetching the pointer must pass exactly this string.
constexpr char kSignature[] =
    "PyObject *(int __pyx_skip_dispatch, struct "
    "__pyx_opt_args_7windows_7winwrap_RaiseWindowsError *__pyx_optional_args)";

PyObject* g_windows_error = nullptr;
PyObject* g_calls = nullptr;
bool g_decline = false;

PyObject* RaiseWindowsError(int skip_dispatch, OptionalArgs* optional) {
  const int count = optional == nullptr ? 0 : optional->count;
  // Example: count 0 raises (GetLastError(), 'Windows error'), while count 1 with code 5 raises
  // (5, 'Windows error').
  const long code = count >= 1 ? optional->code : static_cast<long>(kobal_win::GetLastError());
  PyObject* message = count >= 2 && optional->message != nullptr ? optional->message : Py_None;
  // The call is recorded before the decline check, so declined calls also appear in calls.
  PyObject* record = Py_BuildValue("(iilO)", skip_dispatch, count, code, message);
  if (record == nullptr) return nullptr;
  const int appended = PyList_Append(g_calls, record);
  Py_DECREF(record);
  if (appended != 0) return nullptr;
  if (g_decline) Py_RETURN_NONE;
  PyObject* args = message == Py_None ? Py_BuildValue("(ls)", code, "Windows error")
                                      : Py_BuildValue("(lO)", code, message);
  if (args == nullptr) return nullptr;
  // A tuple value is used as the exception's arguments, so the OSError subclass gets errno from
  // code and strerror from message.
  PyErr_SetObject(g_windows_error, args);
  Py_DECREF(args);
  return nullptr;
}

PyObject* SetDecline(PyObject*, PyObject* flag) {
  const int value = PyObject_IsTrue(flag);
  if (value < 0) return nullptr;
  g_decline = value != 0;
  Py_RETURN_NONE;
}

PyObject* MakeCapsule(PyObject*, PyObject* name) {
  // The name must outlive the capsule: keep it for the process.
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) return nullptr;
  char* copy = static_cast<char*>(PyMem_RawMalloc(strlen(text) + 1));
  strcpy(copy, text);
  // Same function pointer as the __pyx_capi__ entry; only the capsule name differs.
  return PyCapsule_New(reinterpret_cast<void*>(&RaiseWindowsError), copy, nullptr);
}

PyMethodDef kMethods[] = {
    {"set_decline", SetDecline, METH_O, "Makes RaiseWindowsError return None instead of raising."},
    {"capsule", MakeCapsule, METH_O, "A capsule of RaiseWindowsError under another name."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "winwrap",
                       "Test stand-in of windows.winwrap.",
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_winwrap() {
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // Derived from OSError, so handlers for OSError also catch it.
  g_windows_error = PyErr_NewException("windows.winwrap.WindowsError", PyExc_OSError, nullptr);
  g_calls = PyList_New(0);
  PyObject* capi = PyDict_New();
  PyObject* capsule =
      PyCapsule_New(reinterpret_cast<void*>(&RaiseWindowsError), kSignature, nullptr);
  if (g_windows_error == nullptr || g_calls == nullptr || capi == nullptr || capsule == nullptr ||
      PyDict_SetItemString(capi, "RaiseWindowsError", capsule) != 0 ||
      PyModule_AddObjectRef(module, "__pyx_capi__", capi) != 0 ||
      PyModule_AddObjectRef(module, "WindowsError", g_windows_error) != 0 ||
      PyModule_AddObjectRef(module, "calls", g_calls) != 0) {
    Py_XDECREF(capsule);
    Py_XDECREF(capi);
    Py_DECREF(module);
    return nullptr;
  }
  // SetItemString and AddObjectRef add their own references, so the creation references are
  // dropped here.
  Py_DECREF(capsule);
  Py_DECREF(capi);
  return module;
}
