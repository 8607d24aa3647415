// Reads frame records through the interpreter's internal headers.
#define KOBAL_INTERNAL_LAYOUTS
#include "python/which_stack.h"

#include <string>

#include "python/front_door.h"
#include "python/host_internals.h"
#include "python/host_lock.h"
#include "python/version_check.h"

namespace kobal {
namespace python {

// ---- Greenlets ----------------------------------------------------------------------

namespace {

// Greenlet's C interface once its module is imported, or null. The capsule
// lives with the module, which the interpreter never unloads. Used under the
// lock.
void** greenlet_api = nullptr;
// The interpreter's own dictionary of modules, whatever sys.modules names.
PyObject* modules = nullptr;
uint64_t modules_looked_at = 0;  // the version of sys.modules last looked at

// The version the greenlet package imported states, or "" where it states
// none.
std::string ImportedGreenletVersion() {
  std::string found;
  PyObject* package = PyDict_GetItemString(modules, "greenlet");  // borrowed
  PyObject* version = package != nullptr ? PyObject_GetAttrString(package, "__version__") : nullptr;
  const char* text =
      version != nullptr && PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
  if (text != nullptr) found = text;
  Py_XDECREF(version);
  PyErr_Clear();
  return found;
}

// Runs only when sys.modules changed: out of line, so that the bound call's
// question stays as small as it was.
[[gnu::noinline]] void** LookUpGreenletApi() {
  if (modules == nullptr) modules = PyImport_GetModuleDict();
  // sys.modules changes only when a module is imported: a bound call that
  // finds it as it was looks no further.
  const uint64_t version = internals::DictionaryVersion(modules);
  if (version == modules_looked_at) return nullptr;
  modules_looked_at = version;
  static PyObject* const name = PyUnicode_InternFromString(internals::kGreenletModule);
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* module = PyDict_GetItemWithError(modules, name);  // borrowed
  if (module == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // Another greenlet's slots may mean something else, and without them no
  // greenlet can be told from another: every call is refused, from this one
  // on, rather than let calls end out of order unseen.
  const std::string found = ImportedGreenletVersion();
  if (!IsKnownVersion(KOBAL_KNOWN_GREENLET, found.c_str())) {
    RefuseEveryCall(UnknownVersionText("greenlet", found.c_str(), KOBAL_KNOWN_GREENLET) +
                    ": kobal cannot tell one greenlet from another there, and refuses every call");
    return nullptr;
  }
  PyObject* capsule = PyObject_GetAttrString(module, internals::kGreenletCapsuleAttribute);
  if (capsule != nullptr) {
    greenlet_api = static_cast<void**>(PyCapsule_GetPointer(capsule, internals::kGreenletCapsule));
  }
  Py_XDECREF(capsule);
  PyErr_Clear();
  return greenlet_api;
}

inline void** GreenletApi() {
  if (greenlet_api != nullptr) return greenlet_api;
  if (modules != nullptr && internals::DictionaryVersion(modules) == modules_looked_at) {
    return nullptr;
  }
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
  PyObject* current = internals::GreenletGetCurrent(api);
  StackId running = current;
  if (current == nullptr) {
    PyErr_Clear();  // no memory for the thread's record: its main stack
  } else if (internals::GreenletIsMain(api, current)) {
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
  return PyErr_GivenExceptionMatches(type, internals::GreenletExitType(greenlet_api)) != 0;
}

// ---- The host's frames ------------------------------------------------------------

bool CalledFromOwnOverride(PyObject* self, const char* name) {
  PyObject* first = internals::FirstArgumentOfInnermost(name);
  return first != nullptr && first == self;
}

}  // namespace python
}  // namespace kobal
