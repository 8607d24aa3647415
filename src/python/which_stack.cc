#include "python/which_stack.h"

// The interpreter's record of its running frames, which this version keeps
// as a chain of its own: reading it makes no object. Other versions read the
// frame objects.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define KOBAL_INTERPRETER_FRAMES 1
#define Py_BUILD_CORE 1
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#endif

#include "python/host_lock.h"

namespace kobal {
namespace python {

// ---- Greenlets ----------------------------------------------------------------------

namespace {

// The slots of greenlet's C interface (the capsule greenlet._C_API) that
// this part calls, as greenlet publishes them.
constexpr int kGreenletExit = 2;
constexpr int kGreenletGetCurrent = 4;
constexpr int kGreenletMain = 8;

// Greenlet's C interface once its module is imported, or null. The capsule
// lives with the module, which the interpreter never unloads. Used under the
// lock.
void** greenlet_api = nullptr;
// The interpreter's own dictionary of modules, whatever sys.modules names.
PyObject* modules = nullptr;
#ifdef KOBAL_INTERPRETER_FRAMES
uint64_t modules_looked_at = 0;  // the version of sys.modules last looked at
#endif

void** LookUpGreenletApi() {
  if (modules == nullptr) modules = PyImport_GetModuleDict();
#ifdef KOBAL_INTERPRETER_FRAMES
  // sys.modules changes only when a module is imported: a bound call that
  // finds it as it was looks no further.
  const uint64_t version = reinterpret_cast<PyDictObject*>(modules)->ma_version_tag;
  if (version == modules_looked_at) return nullptr;
  modules_looked_at = version;
#endif
  static PyObject* const name = PyUnicode_InternFromString("greenlet._greenlet");
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* module = PyDict_GetItemWithError(modules, name);  // borrowed
  if (module == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* capsule = PyObject_GetAttrString(module, "_C_API");
  if (capsule != nullptr) {
    greenlet_api = static_cast<void**>(PyCapsule_GetPointer(capsule, "greenlet._C_API"));
  }
  Py_XDECREF(capsule);
  PyErr_Clear();
  return greenlet_api;
}

inline void** GreenletApi() {
  if (greenlet_api != nullptr) return greenlet_api;
#ifdef KOBAL_INTERPRETER_FRAMES
  if (modules != nullptr &&
      reinterpret_cast<PyDictObject*>(modules)->ma_version_tag == modules_looked_at) {
    return nullptr;
  }
#endif
  return LookUpGreenletApi();
}

}  // namespace

StackId RunningStackId() {
  if (!InterpreterAlive()) return nullptr;
  void** api = GreenletApi();
  if (api == nullptr) return nullptr;
  // The host's error, if one is set, stays as it was.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* current = reinterpret_cast<PyObject* (*)()>(api[kGreenletGetCurrent])();
  StackId running = current;
  if (current == nullptr) {
    PyErr_Clear();  // no memory for the thread's record: its main stack
  } else if (reinterpret_cast<int (*)(PyObject*)>(api[kGreenletMain])(current) == 1) {
    running = nullptr;  // the same stack as before greenlet was imported
  }
  PyErr_Restore(type, value, traceback);
  // The thread's greenlet record keeps the running greenlet.
  Py_XDECREF(current);
  return running;
}

bool IsGreenletExit(PyObject* type) {
  // Only what greenlet has already looked up: no lookup runs here.
  if (greenlet_api == nullptr || type == nullptr) return false;
  return PyErr_GivenExceptionMatches(type, static_cast<PyObject*>(greenlet_api[kGreenletExit])) !=
         0;
}

// ---- The host's frames ------------------------------------------------------------

#ifdef KOBAL_INTERPRETER_FRAMES

bool CalledFromOwnOverride(PyObject* self, const char* name) {
  _PyInterpreterFrame* frame = PyThreadState_Get()->cframe->current_frame;
  // A frame still being set up is not running host code yet.
  while (frame != nullptr && _PyFrame_IsIncomplete(frame)) frame = frame->previous;
  if (frame == nullptr) return false;
  PyCodeObject* code = frame->f_code;
  if (code->co_argcount == 0 || PyUnicode_CompareWithASCIIString(code->co_name, name) != 0) {
    return false;
  }
  PyObject* first = frame->localsplus[0];
  // A first argument that a nested function uses lives in a cell.
  if (first != nullptr && (_PyLocals_GetKind(code->co_localspluskinds, 0) & CO_FAST_CELL) &&
      PyCell_Check(first)) {
    first = PyCell_GET(first);
  }
  return first == self;
}

#else

bool CalledFromOwnOverride(PyObject* self, const char* name) {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (frame == nullptr) return false;
  PyCodeObject* code = PyFrame_GetCode(frame);
  bool own = false;
  if (code->co_argcount > 0 && PyUnicode_CompareWithASCIIString(code->co_name, name) == 0) {
    PyObject* locals = PyEval_GetLocals();  // borrowed
    PyObject* names = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_varnames");
    if (locals != nullptr && names != nullptr && PyTuple_Check(names) &&
        PyTuple_GET_SIZE(names) > 0) {
      own = PyDict_GetItemWithError(locals, PyTuple_GET_ITEM(names, 0)) == self;
    }
    Py_XDECREF(names);
    PyErr_Clear();
  }
  Py_DECREF(code);
  return own;
}

#endif

}  // namespace python
}  // namespace kobal
