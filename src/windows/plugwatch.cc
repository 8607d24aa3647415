// windows.plugwatch: tells the host when a volume arrives or is removed. A
// hidden top-level window receives the system's WM_DEVICECHANGE broadcasts;
// Plugwatch.Run pumps its messages on a host thread, without the interpreter
// lock, and each volume event becomes a call of a host callable with the
// drive's root path.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <utility>

#include "windows/platform/win32.h"
#include "windows/py_support.h"

namespace kobal_win {
namespace {

using py::Ref;

// Shared by the class registration in BuildModule and by CreateWindowExW in StateConfigure; both
// must use the same name.
constexpr Char kClassName[] = u"VessaPlugwatch";
// Window property names; StateConfigure stores each callable under one, and the window procedure
// reads them back with GetPropW on the hwnd it receives.
constexpr Char kArriveProp[] = u"ARRIVE_CALLBACK";
constexpr Char kRemoveProp[] = u"REMOVE_CALLBACK";
constexpr Char kStopProp[] = u"STOP_CALLBACK";

// Both pickling hooks of PlugwatchState raise TypeError with this text, since window and
// notification handles cannot be pickled.
constexpr char kPickleError[] =
    "self.dll_window,self.notify_handle cannot be converted to a Python object for pickling";

// Set in BuildModule before AddPlugwatch runs; Global, and so everything that looks up LOGGER or
// the imported helpers, depends on it being set.
PyObject* g_module = nullptr;  // strong; the window procedure reaches the globals through it
// Filled in by BuildModule and registered later, on each StateConfigure, through
// _RegisterPlugwatchWindowClass.
WndClassExW g_window_class = {};

LResult PlugwatchWindowProc(Hwnd hwnd, Uint message, WParam wparam, LParam lparam);

// Looks a name up in the module dict as a Python global would; a missing name raises NameError
// with the interpreter's wording and returns an empty Ref.
Ref Global(const char* name) {
  PyObject* value = PyDict_GetItemString(PyModule_GetDict(g_module), name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    return Ref();
  }
  return Ref::Borrow(value);
}

// Logs through the module's LOGGER; false with an exception set when LOGGER is missing or the log
// call raises. args, when given, is a tuple of format values.
bool LogAt(const char* method, const char* format, PyObject* args = nullptr) {
  Ref logger = Global("LOGGER");
  return logger && py::Log(logger.get(), method, format, args);
}

// --- PlugwatchState -------------------------------------------------------------

struct PlugwatchState {
  // Null until StateConfigure creates the window; ReleaseWindow destroys it and nulls the field
  // again.
  PyObject_HEAD Hwnd dll_window;
  Hdevnotify notify_handle;
  // Strong references, None until StateConfigure; the window properties point at these same
  // objects without owning them.
  PyObject* arrive_callback;
  PyObject* remove_callback;
  PyObject* stop_callback;
};

constexpr char kStateDoc[] =
    "Manages the lifecycle of our window instance and related things.\n\n"
    "  Attributes:\n"
    "    dll_window: Window handle of class VessaPlugwatch.\n"
    "    notify_handle: Device notification handle.\n"
    "    arrive_callback: A Python callable that accepts a drive letter as a string.\n"
    "    remove_callback: A Python callable that accepts a drive letter as a string.\n"
    "    stop_callback: A Python callable that will cause the monitor thread to end.\n\n"
    "  At the end of the object's lifetime, the notification handle will be\n"
    "  unregistered, any callbacks will be unset from the window, and the\n"
    "  window itself will be destroyed.\n  ";

constexpr char kConfigureDoc[] =
    "Creates the window, notification handle, and sets callbacks.\n\n"
    "    Args:\n"
    "      arrive: Callable accepting a string representing the arriving path.\n"
    "      remove: Callable accepting a string representing the removed path.\n"
    "      stop: Callable of no args that will end the plugwatch thread.\n\n"
    "    Raises:\n"
    "      WindowsError if an error occurs.\n    ";

// The callables start as None rather than null, so traversal and clearing always see objects.
PyObject* StateNew(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<PlugwatchState*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->dll_window = nullptr;
  self->notify_handle = nullptr;
  self->arrive_callback = Py_NewRef(Py_None);
  self->remove_callback = Py_NewRef(Py_None);
  self->stop_callback = Py_NewRef(Py_None);
  return reinterpret_cast<PyObject*>(self);
}

int StateInit(PyObject*, PyObject*, PyObject*) { return 0; }  // arguments are ignored

// Only the callables are visited; the two handles are not Python objects. The callables are
// typically bound methods of a Plugwatch whose _state is this object, which forms the cycle the
// collector has to see.
int StateTraverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<PlugwatchState*>(o);
  Py_VISIT(self->arrive_callback);
  Py_VISIT(self->remove_callback);
  Py_VISIT(self->stop_callback);
  return 0;
}

// Unregisters the notification, removes the properties and destroys the
// window, as far as they exist; the callables stay. Call with the
// interpreter lock held: the window procedure reads the properties under it.
// Only the window's own thread can destroy it; elsewhere the window stays,
// without properties, until its thread ends.
void ReleaseWindow(PlugwatchState* self) {
  // std::exchange nulls each field before the system call, so a second ReleaseWindow, as when
  // StateClear is followed by StateDealloc, finds nothing left to release.
  if (self->notify_handle != nullptr)
    UnregisterDeviceNotification(std::exchange(self->notify_handle, nullptr));
  if (self->dll_window != nullptr) {
    const Hwnd window = std::exchange(self->dll_window, nullptr);
    RemovePropW(window, kArriveProp);
    RemovePropW(window, kRemoveProp);
    RemovePropW(window, kStopProp);
    DestroyWindow(window);
  }
}

// The callables return to None rather than null, so a cleared state keeps the same invariant as a
// new one.
int StateClear(PyObject* o) {
  auto* self = reinterpret_cast<PlugwatchState*>(o);
  // The properties must not outlive the callables they point at.
  ReleaseWindow(self);
  Py_XSETREF(self->arrive_callback, Py_NewRef(Py_None));
  Py_XSETREF(self->remove_callback, Py_NewRef(Py_None));
  Py_XSETREF(self->stop_callback, Py_NewRef(Py_None));
  return 0;
}

void StateDealloc(PyObject* o) {
  auto* self = reinterpret_cast<PlugwatchState*>(o);
  // Untracked first so the collector cannot traverse the object while its fields are being torn
  // down.
  PyObject_GC_UnTrack(o);
  PyObject *type, *value, *traceback;
  // Teardown calls into Python and Win32; the pending exception, if any, is saved here and put
  // back unchanged after it.
  PyErr_Fetch(&type, &value, &traceback);
  // The properties go first: they point at the callables released below.
  ReleaseWindow(self);
  Py_CLEAR(self->arrive_callback);
  Py_CLEAR(self->remove_callback);
  Py_CLEAR(self->stop_callback);
  PyErr_Restore(type, value, traceback);
  Py_TYPE(o)->tp_free(o);
}

// A class that is already registered counts as success, so every StateConfigure may call this. Any
// other failure raises WindowsError with the code read right after the failing call.
PyObject* RegisterPlugwatchWindowClass(PyObject*, PyObject*) {
  if (RegisterClassExW(&g_window_class) == 0) {
    const Dword code = GetLastError();
    if (code != kErrorClassAlreadyExists) {
      Ref message(PyUnicode_FromString("Error registering plugwatch class"));
      if (!message) return nullptr;
      if (py::RaiseWindowsError(static_cast<int>(code), message.get())) return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyObject* StateConfigure(PyObject* o, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"arrive", "remove", "stop", nullptr};
  PyObject *arrive, *remove, *stop;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Configure", const_cast<char**>(kwlist),
                                   &arrive, &remove, &stop))
    return nullptr;
  auto* self = reinterpret_cast<PlugwatchState*>(o);

  // Called through the module global of that name, so whatever the module attribute holds at that
  // moment is what runs.
  Ref register_class = Global("_RegisterPlugwatchWindowClass");
  if (!register_class) return nullptr;
  Ref registered(PyObject_CallNoArgs(register_class.get()));
  if (!registered) return nullptr;

  // With FROM_ADDRESS the handle is that of the module containing PlugwatchWindowProc, and
  // UNCHANGED_REFCOUNT takes no reference on it; on failure the window gets a null instance.
  Hmodule instance = nullptr;
  if (!GetModuleHandleExW(
          kGetModuleHandleExFlagFromAddress | kGetModuleHandleExFlagUnchangedRefcount,
          reinterpret_cast<const void*>(&PlugwatchWindowProc), &instance))
    instance = nullptr;

  // One window per state: the window holds the callables unowned, so a
  // second window would leave the first one pointing at callables released
  // below. A state whose window creation failed may be configured again.
  if (self->dll_window != nullptr) {
    // Raised before any window or callable is touched, so the existing configuration stays intact.
    PyErr_SetString(PyExc_RuntimeError,
                    "PlugwatchState is already configured; create a new one to configure again");
    return nullptr;
  }
  self->dll_window =
      CreateWindowExW(0, kClassName, nullptr, 0, kCwUseDefault, kCwUseDefault, kCwUseDefault,
                      kCwUseDefault, nullptr, nullptr, instance, nullptr);
  if (self->dll_window == nullptr && py::RaiseWindowsError()) return nullptr;

  // The owned references are taken before the properties are set, so a property never points at an
  // object the state does not keep alive.
  Py_XSETREF(self->arrive_callback, Py_NewRef(arrive));
  Py_XSETREF(self->remove_callback, Py_NewRef(remove));
  Py_XSETREF(self->stop_callback, Py_NewRef(stop));

  // The window holds the callables unowned; the fields keep them alive.
  const std::pair<const Char*, PyObject*> props[] = {
      {kArriveProp, arrive}, {kRemoveProp, remove}, {kStopProp, stop}};
  for (const auto& [name, callable] : props) {
    // SetPropW returns zero on failure; on that path the already created window stays in
    // dll_window for ReleaseWindow to remove.
    if (!SetPropW(self->dll_window, name, callable) && py::RaiseWindowsError()) return nullptr;
  }

  // Asks for volume device-interface notifications to be sent to this window; HandleEvent acts
  // only on headers of the volume type, and every other header type is returned from at once.
  DevBroadcastDeviceInterfaceW filter;
  std::memset(&filter, 0, sizeof(filter));
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = kDbtDevtypDeviceInterface;
  filter.dbcc_reserved = 0;
  filter.dbcc_classguid = kGuidDevinterfaceVolume;
  filter.dbcc_name[0] = 0;
  self->notify_handle =
      RegisterDeviceNotificationW(self->dll_window, &filter, kDeviceNotifyWindowHandle);
  if (self->notify_handle == nullptr && py::RaiseWindowsError()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* StateReduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, kPickleError);
  return nullptr;
}

PyObject* StateSetState(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, kPickleError);
  return nullptr;
}

PyMethodDef kStateMethods[] = {
    {"Configure", py::AsMethod(StateConfigure), METH_VARARGS | METH_KEYWORDS, kConfigureDoc},
    {"__reduce__", StateReduce, METH_NOARGS, nullptr},
    {"__setstate__", StateSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type built once by a lambda; its reference count starts at 1 so it is never freed.
PyTypeObject PlugwatchStateType = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // static: never freed
  t.tp_name = "windows.plugwatch.PlugwatchState";
  t.tp_basicsize = sizeof(PlugwatchState);
  t.tp_dealloc = StateDealloc;
  // GC support pairs with StateTraverse and StateClear so a cycle through the bound-method
  // callables can be collected.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = kStateDoc;
  t.tp_traverse = StateTraverse;
  t.tp_clear = StateClear;
  t.tp_methods = kStateMethods;
  t.tp_init = StateInit;
  t.tp_new = StateNew;
  return t;
}();

// --- Events ----------------------------------------------------------------------

char DriveLetterFromUnitMask(Dword mask) {
  // Returns the letter of the lowest set bit: mask 0b100 shifts twice to give 'C'. The scan stops
  // at 'Z', so a mask of 0 also yields 'Z'.
  char letter = 'A';
  while ((mask & 1) == 0 && letter < 'Z') {
    mask >>= 1;
    ++letter;
  }
  return letter;
}

// Reports an exception that cannot leave the window procedure.
void ReportUnraisable() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalization turns a lazily set exception into an instance so that the traceback can be
  // attached to it before display.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyErr_Display(type, value, traceback);  // borrows
  PyErr_Restore(type, value, traceback);  // hands the fetched references back
  Ref context(PyUnicode_FromString("windows.plugwatch.HandleEvent"));
  PyErr_WriteUnraisable(context.get());
  PyErr_Clear();
}

// Runs under the interpreter lock; false with an exception set when an error
// escapes the handling.
bool CallVolumeCallback(Hwnd hwnd, char letter, bool arrival) {
  // Builds the drive root, e.g. 'E' gives "E:\" with its terminating NUL.
  const char root[] = {letter, ':', '\\', 0};
  // The callback receives the root as bytes, not str.
  Ref path(PyBytes_FromString(root));
  if (!path) return false;
  // The property holds the callable unowned. Its owner lets it go, and
  // removes the property first, only under the interpreter lock, so the
  // property is read under it too.
  PyObject* callback = static_cast<PyObject*>(GetPropW(hwnd, arrival ? kArriveProp : kRemoveProp));
  if (callback == nullptr) {
    // The warning reports the drive letter as a one-character str.
    Ref args(Py_BuildValue("(s#)", &letter, static_cast<Py_ssize_t>(1)));
    return args && LogAt("warning", "Got event for %s:\\ but no callback defined.", args.get());
  }
  // The callable is kept referenced through the call, so code it runs cannot free it while it is
  // executing.
  Ref held = Ref::Borrow(callback);
  Ref result(PyObject_CallOneArg(held.get(), path.get()));
  if (result) return true;

  // As in a handler that catches everything: the failure becomes the
  // exception being handled while it is logged and judged.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  // The Refs release the fetched exception on every exit from this function; value stays usable
  // until then.
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  // The handled exception is swapped for the failure and restored after the do-block, so the
  // logger's exception method sees it and the previous handled state returns afterwards.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(value);
  bool ok = false;
  do {
    Ref args(Py_BuildValue("(sO)", arrival ? "arrival" : "removal", path.get()));
    Ref logger = Global("LOGGER");
    if (!args || !logger ||
        !py::Log(logger.get(), "exception", "Volume %s callback for %s failed.", args.get()))
      break;
    Ref fatal_exceptions = Global("fatal_exceptions");
    if (!fatal_exceptions) break;
    // fatal_exceptions.IsFatal decides: a false verdict swallows the failure and the function
    // reports success.
    Ref verdict(PyObject_CallMethod(fatal_exceptions.get(), "IsFatal", "O", value));
    if (!verdict) break;
    const int fatal = PyObject_IsTrue(verdict.get());
    if (fatal < 0) break;
    if (!fatal) {
      ok = true;
      break;
    }
    if (!LogAt("error", "Failure was fatal, ending monitor.")) break;
    PyObject* stop = static_cast<PyObject*>(GetPropW(hwnd, kStopProp));
    // A missing property counts as no stop callback; a present one is judged by its truth value,
    // whose evaluation can itself raise.
    const int usable = stop == nullptr ? 0 : PyObject_IsTrue(stop);
    if (usable < 0) break;
    if (!usable) {
      ok = LogAt("warning", "No stop callback was defined.");
      break;
    }
    Ref held_stop = Ref::Borrow(stop);
    // Usually the bound Stop of the Plugwatch, which asks the run loop to end.
    Ref stopped(PyObject_CallNoArgs(held_stop.get()));
    if (stopped) {
      ok = true;
      break;
    }
    // Logged as the exception being handled, then raised again.
    PyObject *stop_type, *stop_value, *stop_traceback;
    PyErr_Fetch(&stop_type, &stop_value, &stop_traceback);
    PyErr_NormalizeException(&stop_type, &stop_value, &stop_traceback);
    if (stop_traceback != nullptr) PyException_SetTraceback(stop_value, stop_traceback);
    PyErr_SetHandledException(stop_value);
    Ref stop_logger = Global("LOGGER");
    // When logging succeeds, the stop failure is set again and returned as false for
    // ReportUnraisable; when logging fails, its own error stays set and the stop failure's
    // references are dropped.
    if (stop_logger &&
        py::Log(stop_logger.get(), "exception", "Error while trying to stop monitor.")) {
      PyErr_Restore(stop_type, stop_value, stop_traceback);
    } else {
      Py_XDECREF(stop_type);
      Py_XDECREF(stop_value);
      Py_XDECREF(stop_traceback);
    }
  } while (false);
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  return ok;
}

void HandleEvent(Hwnd hwnd, const DevBroadcastHdr* header, bool arrival) {
  // Other header types, and a null lparam, are ignored without taking the interpreter lock.
  if (header == nullptr || header->dbch_devicetype != kDbtDevtypVolume) return;
  const char letter =
      DriveLetterFromUnitMask(reinterpret_cast<const DevBroadcastVolume*>(header)->dbcv_unitmask);
  // The message pump runs with the lock released, so the handler takes it here and gives it back
  // before returning to the pump.
  PyGILState_STATE gil = PyGILState_Ensure();
  if (!CallVolumeCallback(hwnd, letter, arrival)) ReportUnraisable();
  PyGILState_Release(gil);
}

LResult PlugwatchWindowProc(Hwnd hwnd, Uint message, WParam wparam, LParam lparam) {
  // Only arrival and remove-complete events are handled here; every other message, including other
  // device-change codes, goes to DefWindowProcW.
  if (message == kWmDeviceChange &&
      (wparam == kDbtDeviceArrival || wparam == kDbtDeviceRemoveComplete)) {
    HandleEvent(hwnd, reinterpret_cast<const DevBroadcastHdr*>(lparam),
                wparam == kDbtDeviceArrival);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// --- Plugwatch ---------------------------------------------------------------------

Ref BaseClass() {
  // Looked up on each call through the sync_client_thread module global rather than cached.
  Ref sync_client_thread = Global("sync_client_thread");
  if (!sync_client_thread) return Ref();
  return Ref(PyObject_GetAttrString(sync_client_thread.get(), "SyncClientThread"));
}

PyObject* PlugwatchInit(PyObject*, PyObject* args, PyObject* kwargs) {
  // A copy, so removing "handler" leaves the caller's keyword dict unchanged; with no keywords the
  // copy is an empty dict, and handler is then missing.
  Ref keywords(kwargs == nullptr ? PyDict_New() : PyDict_Copy(kwargs));
  if (!keywords) return nullptr;
  PyObject* handler = PyDict_GetItemString(keywords.get(), "handler");
  if (handler == nullptr) {
    PyErr_SetString(PyExc_KeyError, "handler");
    return nullptr;
  }
  Ref held_handler = Ref::Borrow(handler);
  if (PyDict_DelItemString(keywords.get(), "handler") != 0) return nullptr;
  // Methods are wrapped as instance methods, so the instance arrives as the first positional
  // argument rather than as the C self.
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "__init__() missing required argument 'self'");
    return nullptr;
  }
  PyObject* self = PyTuple_GET_ITEM(args, 0);
  // handler and _state exist before the base __init__ runs; _state stays None until Run creates a
  // state.
  if (PyObject_SetAttrString(self, "handler", handler) != 0 ||
      PyObject_SetAttrString(self, "_state", Py_None) != 0)
    return nullptr;
  Ref base = BaseClass();
  if (!base) return nullptr;
  Ref init(PyObject_GetAttrString(base.get(), "__init__"));
  Ref name(PyUnicode_FromString("Plugwatch"));
  Ref rest(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
  if (!init || !name || !rest) return nullptr;
  // The base __init__ receives (self, "Plugwatch", *rest, **keywords without handler).
  Ref head(PyTuple_Pack(2, self, name.get()));
  if (!head) return nullptr;
  Ref call_args(PySequence_Concat(head.get(), rest.get()));
  if (!call_args) return nullptr;
  Ref result(PyObject_Call(init.get(), call_args.get(), keywords.get()));
  if (!result) return nullptr;
  Py_RETURN_NONE;
}

// Shared by Arrived and Removed: calls volume_handler.<event_name>(driveletter) and pushes the
// resulting event to self.handler.Push. From the window, driveletter is the bytes root such as
// b"E:\\".
PyObject* Push(PyObject* args, PyObject* kwargs, const char* event_name, const char* fn) {
  static const char* kwlist[] = {"self", "driveletter", nullptr};
  PyObject *self, *driveletter;
  // The text after the colon names the method in argument-parsing error messages, e.g.
  // "OO:Arrived".
  const std::string format = std::string("OO:") + fn;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist), &self,
                                   &driveletter))
    return nullptr;
  Ref volume_handler = Global("volume_handler");
  if (!volume_handler) return nullptr;
  Ref event(PyObject_CallMethod(volume_handler.get(), event_name, "O", driveletter));
  if (!event) return nullptr;
  Ref handler(PyObject_GetAttrString(self, "handler"));
  if (!handler) return nullptr;
  Ref ignored(PyObject_CallMethod(handler.get(), "Push", "O", event.get()));
  if (!ignored) return nullptr;
  Py_RETURN_NONE;
}

PyObject* PlugwatchArrived(PyObject*, PyObject* args, PyObject* kwargs) {
  return Push(args, kwargs, "MountEvent", "Arrived");
}

PyObject* PlugwatchRemoved(PyObject*, PyObject* args, PyObject* kwargs) {
  return Push(args, kwargs, "UnmountEvent", "Removed");
}

// Serves both Pause and Resume, which accept only self and do nothing.
PyObject* PlugwatchNothing(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", nullptr};
  PyObject* self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &self))
    return nullptr;
  Py_RETURN_NONE;
}

// The truth of self.ShouldStop(); -1 with an exception set.
int ShouldStop(PyObject* self) {
  // Calls self.ShouldStop() with no arguments.
  Ref result(PyObject_CallMethod(self, "ShouldStop", nullptr));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

PyObject* PlugwatchRun(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", nullptr};
  PyObject* self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Run", const_cast<char**>(kwlist), &self))
    return nullptr;
  // A fresh state on each Run, so each run gets its own window and notification handle.
  Ref state_object(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PlugwatchStateType)));
  if (!state_object) return nullptr;
  auto* state = reinterpret_cast<PlugwatchState*>(state_object.get());
  // The window ends with the loop, however Run ends: any later message wait
  // on this thread, such as the next monitor's loop, would still hand it
  // what is sent to it. Every return below holds the interpreter lock.
  struct WindowEnd {
    PlugwatchState* state;
    // Runs on every return path of Run, error paths included, and always with the interpreter lock
    // held, as ReleaseWindow requires.
    ~WindowEnd() { ReleaseWindow(state); }
  } window_end{state};
  // Published before Configure, so Stop called from another thread can find the state and, once
  // the window exists, post to it.
  if (PyObject_SetAttrString(self, "_state", state_object.get()) != 0) return nullptr;
  Ref arrived(PyObject_GetAttrString(self, "Arrived"));
  Ref removed(PyObject_GetAttrString(self, "Removed"));
  Ref stop(PyObject_GetAttrString(self, "Stop"));
  if (!arrived || !removed || !stop) return nullptr;
  // Passing bound methods ties the state to self and self to the state through _state, which is
  // the cycle StateTraverse reports.
  Ref configured(PyObject_CallMethod(state_object.get(), "Configure", "OOO", arrived.get(),
                                     removed.get(), stop.get()));
  if (!configured) return nullptr;
  const Hwnd window = state->dll_window;
  // Only the low 32 bits are kept and read as signed, e.g. a low part of 0xFFFF1234 is stored as
  // -60876.
  const auto low = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
  Ref handle_value(PyLong_FromLong(static_cast<std::int32_t>(low)));
  if (!handle_value || PyObject_SetAttrString(self, "_window_handle", handle_value.get()) != 0)
    return nullptr;

  for (;;) {
    // Checked before each wait, so a Stop issued before the loop starts ends it without waiting.
    const int stop_now = ShouldStop(self);
    if (stop_now < 0) return nullptr;
    if (stop_now) break;
    // The lock is released around the wait and the dispatch; the window procedure takes it again
    // for each event.
    PyThreadState* saved = PyEval_SaveThread();
    // Returns when a new message arrives in the queue, such as the WM_USER that Stop posts, which
    // lets the check below see the stop request.
    WaitMessage();
    PyGILState_STATE gil = PyGILState_Ensure();
    const int stop_after_wait = ShouldStop(self);
    PyGILState_Release(gil);
    if (stop_after_wait != 0) {
      // The thread state is restored before leaving, so the return paths hold the lock as
      // WindowEnd needs.
      PyEval_RestoreThread(saved);
      if (stop_after_wait < 0) return nullptr;
      break;
    }
    // Drain the queue: a wait returns only for messages that arrived since the
    // last look at the queue, so one left behind would sit there unhandled.
    Msg msg;
    // Only messages for this window are removed and dispatched here.
    while (PeekMessageW(&msg, window, 0, 0, kPmRemove)) {
      // WM_USER and above are dropped without dispatch; the stop request needs no handling beyond
      // waking the wait.
      if (msg.message >= kWmUser) continue;  // the stop message and other private ones
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    PyEval_RestoreThread(saved);
  }
  if (!LogAt("debug", "Done with event loop.")) return nullptr;
  Py_RETURN_NONE;
}

// The base Stop runs before the message is posted, so the loop, woken by the message, rechecks
// ShouldStop after that call.
PyObject* PlugwatchStop(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", nullptr};
  PyObject* self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Stop", const_cast<char**>(kwlist), &self))
    return nullptr;
  Ref base = BaseClass();
  if (!base) return nullptr;
  Ref stopped(PyObject_CallMethod(base.get(), "Stop", "O", self));
  if (!stopped) return nullptr;
  Ref state(PyObject_GetAttrString(self, "_state"));
  if (!state) return nullptr;
  // A PlugwatchState has no truth hook, so only None (before Run) reads as absent; the type check
  // guards against any other value in _state.
  const int present = PyObject_IsTrue(state.get());
  if (present < 0) return nullptr;
  // No window before Run has made it, nor after Run has ended.
  auto* window_state = present && PyObject_TypeCheck(state.get(), &PlugwatchStateType)
                           ? reinterpret_cast<PlugwatchState*>(state.get())
                           : nullptr;
  if (window_state != nullptr && window_state->dll_window != nullptr) {
    if (!LogAt("info", "Posting stop message to window message queue.")) return nullptr;
    // Read again: the loop may have ended, with its window, while the host logged.
    if (window_state->dll_window != nullptr) PostMessageW(window_state->dll_window, kWmUser, 0, 0);
  } else if (!LogAt("info", "Window not found, not notifying it.")) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr char kPlugwatchDoc[] =
    "Runs the event loop necessary to receive device events.\n\n"
    "  Its primary job is to create the plugwatch window and then pump\n"
    "  messages for it. In addition, any relevant device events are routed through\n"
    "  callbacks on this class.\n  ";

// Each entry is bound as an instance method in AddPlugwatch, which is why every function parses
// self from its arguments.
PyMethodDef kPlugwatchMethods[] = {
    {"__init__", py::AsMethod(PlugwatchInit), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Arrived", py::AsMethod(PlugwatchArrived), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Removed", py::AsMethod(PlugwatchRemoved), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Run", py::AsMethod(PlugwatchRun), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Pause", py::AsMethod(PlugwatchNothing), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Resume", py::AsMethod(PlugwatchNothing), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"Stop", py::AsMethod(PlugwatchStop), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// class Plugwatch(sync_client_thread.SyncClientThread), built with the base's
// metaclass as a class statement would.
bool AddPlugwatch(PyObject* module) {
  Ref base = BaseClass();
  if (!base) return false;
  Ref dict(PyDict_New());
  Ref module_name(PyUnicode_FromString("windows.plugwatch"));
  Ref doc(PyUnicode_FromString(kPlugwatchDoc));
  if (!dict || !module_name || !doc ||
      PyDict_SetItemString(dict.get(), "__module__", module_name.get()) ||
      PyDict_SetItemString(dict.get(), "__doc__", doc.get()))
    return false;
  // PyInstanceMethod_New makes the C function bind the instance on attribute access, like a
  // function defined in a class body.
  for (PyMethodDef* def = kPlugwatchMethods; def->ml_name != nullptr; ++def) {
    Ref fn(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return false;
    Ref method(PyInstanceMethod_New(fn.get()));
    if (!method || PyDict_SetItemString(dict.get(), def->ml_name, method.get())) return false;
  }
  Ref bases(PyTuple_Pack(1, base.get()));
  if (!bases) return false;
  // Calling the base's metaclass with name, bases and namespace is how a class statement creates
  // the class.
  Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(Py_TYPE(base.get())), "sOO",
                                "Plugwatch", bases.get(), dict.get()));
  return cls && PyModule_AddObjectRef(module, "Plugwatch", cls.get()) == 0;
}

PyMethodDef kModuleMethods[] = {
    {"_RegisterPlugwatchWindowClass", RegisterPlugwatchWindowClass, METH_NOARGS,
     "Registers the plugwatch window class for use, if not already."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 size means the module keeps its state in the globals of this file instead of per-module
// storage.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "plugwatch",  // the import system qualifies it as windows.plugwatch
    nullptr,
    -1,
    kModuleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Order matters: g_module must be set before AddPlugwatch, whose BaseClass lookup goes through
// Global; the imports and LOGGER come before it so those globals exist.
bool BuildModule(PyObject* module) {
  if (PyType_Ready(&PlugwatchStateType) != 0 ||
      PyModule_AddObjectRef(module, "PlugwatchState",
                            reinterpret_cast<PyObject*>(&PlugwatchStateType)) != 0)
    return false;
  if (!py::BindRaiseWindowsError()) return false;
  for (const char* name : {"logging", "sys"}) {
    Ref m(PyImport_ImportModule(name));
    if (!m || PyModule_AddObjectRef(module, name, m.get()) != 0) return false;
  }
  for (const char* name : {"fatal_exceptions", "sync_client_thread", "volume_handler"}) {
    if (!py::ImportFromInto(module, "common", name)) return false;
  }
  Ref logging(PyObject_GetAttrString(module, "logging"));
  if (!logging) return false;
  Ref logger(PyObject_CallMethod(logging.get(), "getLogger", "s", "plugwatch"));
  if (!logger || PyModule_AddObjectRef(module, "LOGGER", logger.get()) != 0) return false;
  Py_XSETREF(g_module, Py_NewRef(module));
  if (!AddPlugwatch(module)) return false;

  // Same module-handle lookup as in StateConfigure, used here as the class's instance.
  Hmodule instance = nullptr;
  if (!GetModuleHandleExW(
          kGetModuleHandleExFlagFromAddress | kGetModuleHandleExFlagUnchangedRefcount,
          reinterpret_cast<const void*>(&PlugwatchWindowProc), &instance))
    instance = nullptr;
  // Only filled in here; registration waits until the first StateConfigure.
  g_window_class = WndClassExW{};
  g_window_class.cbSize = sizeof(WndClassExW);
  g_window_class.style = 0;
  g_window_class.lpfnWndProc = PlugwatchWindowProc;
  g_window_class.hInstance = instance;
  g_window_class.lpszClassName = kClassName;
  return true;
}

}  // namespace
}  // namespace kobal_win

// On failure the Ref drops the partly built module; on success release hands its reference to the
// import system.
PyMODINIT_FUNC PyInit_plugwatch() {
  kobal_win::py::Ref module(PyModule_Create(&kobal_win::kModuleDef));
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init windows.plugwatch");
    return nullptr;
  }
  if (!kobal_win::BuildModule(module.get())) return nullptr;
  return module.release();
}
