// Test-only module that drives the in-memory platform behind windows.volumes
// and windows.plugwatch through its test controls: volume table, injected
// failures, call record, windows and device broadcasts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/platform/memory_control.h"
#include "windows/platform/win32.h"

namespace {

using namespace kobal_win;

// Keyword-taking functions have three parameters, so they are cast through a generic function
// pointer to fit PyMethodDef. Python calls them with kwargs only because their table entries carry
// METH_KEYWORDS.
template <typename F>
PyCFunction AsMethod(F fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Encodes a Python str as UTF-16-LE with surrogatepass, so lone surrogates survive, and stores it
// as char16_t units (byte count / 2). Returns false with the Python error already set, so callers
// only need to return nullptr.
bool Wide(PyObject* text, std::u16string* out) {
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-16-le", "surrogatepass");
  if (bytes == nullptr) return false;
  const char* data = PyBytes_AS_STRING(bytes);
  out->assign(reinterpret_cast<const char16_t*>(data), PyBytes_GET_SIZE(bytes) / 2);
  Py_DECREF(bytes);
  return true;
}

// Inverse of Wide: decodes the char16_t units back into a new str, or returns nullptr with an
// error set. Callers hand the result to Py_BuildValue "N" or check it for nullptr.
PyObject* Text(const std::u16string& s) {
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(s.data()),
                               static_cast<Py_ssize_t>(s.size() * 2), "surrogatepass", nullptr);
}

// Window handles cross into Python as plain integers (see Address and Windows), and this turns
// such an integer back into a handle, so the numbers round-trip unchanged.
Hwnd WindowOf(unsigned long long value) { return reinterpret_cast<Hwnd>(value); }

PyObject* ResetVolumes(PyObject*, PyObject*) {
  control::ResetVolumes();
  Py_RETURN_NONE;
}

PyObject* ResetClasses(PyObject*, PyObject*) {
  control::ResetClasses();
  Py_RETURN_NONE;
}

// Builds one control::Volume from keyword arguments and hands it to the in-memory volume table.
// Only guid_path is required. Omitted fields default to an empty label, file system NTFS, no mount
// points, kDriveFixed, 0 total bytes, max component 255 and 0 flags.
PyObject* AddVolume(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"guid_path",    "label",      "serial",      "file_system",
                                 "mount_points", "drive_type", "total_bytes", "max_component",
                                 "flags",        nullptr};
  PyObject *guid, *label = nullptr, *fs = nullptr, *mounts = nullptr;
  unsigned long serial = 0, max_component = 255, flags = 0;
  unsigned int drive_type = kDriveFixed;
  unsigned long long total = 0;
  // The "k" and "K" codes convert without overflow checks, so for example serial=-1 is masked to
  // all ones rather than raising.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|UkUOIKkk", const_cast<char**>(kwlist), &guid,
                                   &label, &serial, &fs, &mounts, &drive_type, &total,
                                   &max_component, &flags))
    return nullptr;
  control::Volume v;
  if (!Wide(guid, &v.guid_path) || (label && !Wide(label, &v.label))) return nullptr;
  if (fs != nullptr) {
    if (!Wide(fs, &v.file_system)) return nullptr;
  } else {
    v.file_system = u"NTFS";
  }
  // Any sequence of str is accepted. If one item is not a str, Wide fails, and the fast sequence
  // is released before returning so it does not leak.
  if (mounts != nullptr) {
    PyObject* seq = PySequence_Fast(mounts, "mount_points must be a sequence");
    if (seq == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      std::u16string m;
      if (!Wide(PySequence_Fast_GET_ITEM(seq, i), &m)) {
        Py_DECREF(seq);
        return nullptr;
      }
      v.mount_points.push_back(m);
    }
    Py_DECREF(seq);
  }
  v.serial_number = static_cast<Dword>(serial);
  v.max_component_length = static_cast<Dword>(max_component);
  v.file_system_flags = static_cast<Dword>(flags);
  v.drive_type = drive_type;
  v.total_bytes = total;
  control::AddVolume(v);
  Py_RETURN_NONE;
}

// Ties a numeric file handle to a volume GUID path in the control state. The handle arrives as an
// unsigned 64-bit integer.
PyObject* SetFileHandle(PyObject*, PyObject* args) {
  unsigned long long handle;
  PyObject* guid;
  if (!PyArg_ParseTuple(args, "KU", &handle, &guid)) return nullptr;
  std::u16string g;
  if (!Wide(guid, &g)) return nullptr;
  control::SetFileHandle(static_cast<std::uintptr_t>(handle), g);
  Py_RETURN_NONE;
}

// Registers an injected failure of the named platform function with the given error code. An
// omitted match reaches FailCall as an empty string, and times=-1 and after=0 are passed through
// as given.
PyObject* Fail(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"function", "error", "match", "times", "after", nullptr};
  const char* function;
  unsigned long error;
  PyObject* match = nullptr;
  int times = -1, after = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sk|Uii", const_cast<char**>(kwlist), &function,
                                   &error, &match, &times, &after))
    return nullptr;
  std::u16string m;
  if (match != nullptr && !Wide(match, &m)) return nullptr;
  control::FailCall(function, static_cast<Dword>(error), m, times, after);
  Py_RETURN_NONE;
}

// Returns the call record as a list of (function name, text argument) tuples, in the order
// control::Calls yields them.
PyObject* Calls(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& [name, arg] : control::Calls()) {
    PyObject* text = Text(arg);
    // "N" hands text's reference to the tuple, so only item needs releasing below. If Text failed,
    // item stays nullptr and the partial list is dropped.
    PyObject* item = text == nullptr ? nullptr : Py_BuildValue("(sN)", name.c_str(), text);
    if (item == nullptr || PyList_Append(list, item) != 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

PyObject* ClearCalls(PyObject*, PyObject*) {
  control::ClearCalls();
  Py_RETURN_NONE;
}

PyObject* OpenFindHandles(PyObject*, PyObject*) {
  // Count of find handles the in-memory platform reports as still open.
  return PyLong_FromLong(control::OpenFindHandles());
}

// Sets the calling thread's last error, which later GetLastError calls on this thread will see. A
// non-int or out-of-range value raises instead.
PyObject* SetLastErrorFn(PyObject*, PyObject* code) {
  const unsigned long value = PyLong_AsUnsignedLong(code);
  if (PyErr_Occurred()) return nullptr;
  SetLastError(static_cast<Dword>(value));
  Py_RETURN_NONE;
}

// True only if control::Class finds a registration under this exact name.
PyObject* ClassRegistered(PyObject*, PyObject* name) {
  std::u16string n;
  if (!Wide(name, &n)) return nullptr;
  return PyBool_FromLong(control::Class(n).has_value());
}

// Pointer as an unsigned integer: null becomes 0. Each result is a new reference, which the "N"
// codes below take over.
PyObject* Address(const void* p) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(p));
}

// What RegisterClassExW kept of the class, or None.
PyObject* WindowClass(PyObject*, PyObject* name) {
  std::u16string n;
  if (!Wide(name, &n)) return nullptr;
  const auto c = control::Class(n);
  if (!c) Py_RETURN_NONE;
  // Every "N" steals the fresh integer from Address, so no reference is left to release here.
  return Py_BuildValue("{sIsIsNsN}", "size", c->size, "style", c->style, "proc",
                       Address(reinterpret_cast<const void*>(c->proc)), "instance",
                       Address(c->instance));
}

// The CreateWindowExW arguments of a live window, or None.
PyObject* WindowCreation(PyObject*, PyObject* window) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(window);
  if (PyErr_Occurred()) return nullptr;
  const auto c = control::WindowCreation(WindowOf(value));
  if (!c) Py_RETURN_NONE;
  // Py_None is given its own reference because "N" will steal one. When a name exists, that extra
  // reference is dropped and replaced by the decoded text. A window created without a name reports
  // None, not "".
  PyObject* name = Py_None;
  Py_INCREF(name);
  if (c->has_name) {
    Py_DECREF(name);
    name = Text(c->name);
    if (name == nullptr) return nullptr;
  }
  // Position and size go out as signed ints, so negative coordinates are kept. Every handle-like
  // field becomes an integer through Address.
  return Py_BuildValue(
      "{sksNsksisisisisNsNsNsN}", "ex_style", static_cast<unsigned long>(c->ex_style), "name", name,
      "style", static_cast<unsigned long>(c->style), "x", c->x, "y", c->y, "width", c->width,
      "height", c->height, "parent", Address(c->parent), "menu", Address(c->menu), "instance",
      Address(c->instance), "param", Address(c->param));
}

// Live window handles as integers, usable with window_prop, window_creation, post_message and the
// device-change calls.
PyObject* Windows(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (Hwnd w : control::Windows()) {
    PyObject* value = PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(w));
    if (value == nullptr || PyList_Append(list, value) != 0) {
      Py_XDECREF(value);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return list;
}

// Looks up property n on the window and returns whatever control::WindowProp yields, converted to
// an integer.
PyObject* WindowProp(PyObject*, PyObject* args) {
  unsigned long long window;
  PyObject* name;
  if (!PyArg_ParseTuple(args, "KU", &window, &name)) return nullptr;
  std::u16string n;
  if (!Wide(name, &n)) return nullptr;
  return PyLong_FromUnsignedLongLong(
      reinterpret_cast<std::uintptr_t>(control::WindowProp(WindowOf(window), n)));
}

// Lists registered device notifications as (recipient window, class GUID text, raw filter bytes)
// tuples.
PyObject* Notifications(PyObject*, PyObject*) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& n : control::Notifications()) {
    // The class GUID as the filter holds it, read at its platform offset.
    Guid g{};
    // 28 bytes is the 12-byte prefix plus the 16-byte GUID. A shorter filter leaves g zeroed, so
    // its text is 00000000-0000-0000-0000-000000000000.
    if (n.filter.size() >= 28) std::memcpy(&g, n.filter.data() + 12, sizeof(g));
    // The formatted GUID is 36 characters plus the terminator, which fits in 40.
    char guid[40];
    std::snprintf(guid, sizeof(guid), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    PyObject* item = Py_BuildValue(
        "(Ksy#)", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(n.recipient)),
        guid, reinterpret_cast<const char*>(n.filter.data()),
        static_cast<Py_ssize_t>(n.filter.size()));
    if (item == nullptr || PyList_Append(list, item) != 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

// Delivers one device-change message to a window and waits up to timeout_ms. With record given,
// the raw bytes are sent as the broadcast record. Otherwise the record is built from device_type
// and unit_mask.
PyObject* SendDeviceChange(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"window",     "event",  "device_type", "unit_mask",
                                 "timeout_ms", "record", nullptr};
  unsigned long long window, event;
  unsigned long device_type = 0, unit_mask = 0;
  int timeout_ms = 5000;
  const char* raw = nullptr;
  Py_ssize_t raw_size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KK|kkiy#", const_cast<char**>(kwlist), &window,
                                   &event, &device_type, &unit_mask, &timeout_ms, &raw, &raw_size))
    return nullptr;
  int handled;
  // The system delivers broadcasts from outside the interpreter.
  if (raw != nullptr) {
    // The raw-record overload takes a vector, so the bytes are copied while the lock is still
    // held.
    const std::vector<unsigned char> record(raw, raw + raw_size);
    // The interpreter lock is released for the whole delivery so that window procedures running
    // Python on other threads can take it. Holding it while waiting could stall until the timeout.
    Py_BEGIN_ALLOW_THREADS handled =
        control::SendDeviceChange(WindowOf(window), static_cast<WParam>(event), record, timeout_ms);
    Py_END_ALLOW_THREADS
  } else {
    Py_BEGIN_ALLOW_THREADS handled = control::SendDeviceChange(
        WindowOf(window), static_cast<WParam>(event), static_cast<Dword>(device_type),
        static_cast<Dword>(unit_mask), timeout_ms);
    Py_END_ALLOW_THREADS
  }
  // The count of windows that handled the message, as SendDeviceChange returns it.
  return PyLong_FromLong(handled);
}

// A broadcast sent from a native thread of its own, as the system sends
// them: it needs no interpreter lock at any point, so a test can hold the lock
// while the broadcast is under way.
struct Broadcast {
  // Written only by the broadcast thread and read only after join, so no further synchronisation
  // is needed.
  std::thread thread;
  int handled = 0;
};
std::map<long, std::unique_ptr<Broadcast>> g_broadcasts;  // guarded by the interpreter lock
// Broadcast ids start at 1 and only increase, so a finished id is never reused.
long g_next_broadcast = 1;

// Like send_device_change but returns at once with an id for join_device_change. Here device_type
// and unit_mask are required and there is no raw record.
PyObject* StartDeviceChange(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"window",    "event",      "device_type",
                                 "unit_mask", "timeout_ms", nullptr};
  unsigned long long window, event;
  unsigned long device_type = 0, unit_mask = 0;
  int timeout_ms = 5000;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KKkk|i", const_cast<char**>(kwlist), &window,
                                   &event, &device_type, &unit_mask, &timeout_ms))
    return nullptr;
  // The Broadcast lives on the heap, so the pointer b captured by the thread stays valid after the
  // unique_ptr moves into the map and out again in JoinDeviceChange.
  auto broadcast = std::make_unique<Broadcast>();
  Broadcast* b = broadcast.get();
  // The lambda copies its arguments and touches only b, so the thread never needs Python objects
  // or the interpreter lock.
  b->thread = std::thread([=] {
    b->handled = control::SendDeviceChange(WindowOf(window), static_cast<WParam>(event),
                                           static_cast<Dword>(device_type),
                                           static_cast<Dword>(unit_mask), timeout_ms);
  });
  const long id = g_next_broadcast++;
  g_broadcasts[id] = std::move(broadcast);
  return PyLong_FromLong(id);
}

// Waits for a broadcast of StartDeviceChange; the number of windows that
// handled it.
PyObject* JoinDeviceChange(PyObject*, PyObject* id_object) {
  // A non-int raises a conversion error. An unknown id, or one already joined, raises KeyError.
  const long id = PyLong_AsLong(id_object);
  if (PyErr_Occurred()) return nullptr;
  auto it = g_broadcasts.find(id);
  if (it == g_broadcasts.end()) {
    PyErr_SetString(PyExc_KeyError, "no such broadcast");
    return nullptr;
  }
  // The entry is taken out of the map before waiting, so the map is never touched without the
  // lock, and a second join of the same id fails.
  std::unique_ptr<Broadcast> b = std::move(it->second);
  g_broadcasts.erase(it);
  // The lock is released while joining so that handlers reached by the broadcast can run Python
  // and let the thread finish.
  PyThreadState* saved = PyEval_SaveThread();
  b->thread.join();
  PyEval_RestoreThread(saved);
  return PyLong_FromLong(b->handled);
}

// Waits up to `timeout_ms` for a call of `function` with text argument `arg`
// to show in the call record. It keeps the interpreter lock all along: no
// other thread runs Python code meanwhile.
PyObject* WaitForCallHoldingLock(PyObject*, PyObject* args) {
  const char* function;
  PyObject* arg;
  int timeout_ms;
  if (!PyArg_ParseTuple(args, "sUi", &function, &arg, &timeout_ms)) return nullptr;
  std::u16string wanted;
  if (!Wide(arg, &wanted)) return nullptr;
  // steady_clock keeps the deadline immune to wall-clock changes. A timeout of 0 or less still
  // scans the record once before returning False.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Rescans the whole record about every millisecond and returns True at the first exact match
    // of both name and text.
    for (const auto& [name, text] : control::Calls()) {
      if (name == function && text == wanted) Py_RETURN_TRUE;
    }
    if (std::chrono::steady_clock::now() >= deadline) Py_RETURN_FALSE;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Posts the message with wParam and lParam both 0 and returns PostMessageW's result as a bool.
PyObject* PostMessage(PyObject*, PyObject* args) {
  unsigned long long window;
  unsigned int message;
  if (!PyArg_ParseTuple(args, "KI", &window, &message)) return nullptr;
  return PyBool_FromLong(PostMessageW(WindowOf(window), message, 0, 0));
}

// DestroyWindow from the calling thread: (result, last error).
PyObject* DestroyWindowFn(PyObject*, PyObject* window) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(window);
  if (PyErr_Occurred()) return nullptr;
  // The last error is cleared first, so the returned code comes only from this DestroyWindow call:
  // 0 if it set none.
  SetLastError(0);
  const Bool destroyed = DestroyWindow(WindowOf(value));
  return Py_BuildValue("(Nk)", PyBool_FromLong(destroyed),
                       static_cast<unsigned long>(GetLastError()));
}

// Python-visible names. Entries taking keywords go through AsMethod, and the all-null entry ends
// the table.
PyMethodDef kMethods[] = {
    {"reset_volumes", ResetVolumes, METH_NOARGS, nullptr},
    {"reset_classes", ResetClasses, METH_NOARGS, nullptr},
    {"add_volume", AsMethod(AddVolume), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_file_handle", SetFileHandle, METH_VARARGS, nullptr},
    {"fail", AsMethod(Fail), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"calls", Calls, METH_NOARGS, nullptr},
    {"clear_calls", ClearCalls, METH_NOARGS, nullptr},
    {"open_find_handles", OpenFindHandles, METH_NOARGS, nullptr},
    {"set_last_error", SetLastErrorFn, METH_O, nullptr},
    {"class_registered", ClassRegistered, METH_O, nullptr},
    {"window_class", WindowClass, METH_O, nullptr},
    {"window_creation", WindowCreation, METH_O, nullptr},
    {"windows", Windows, METH_NOARGS, nullptr},
    {"window_prop", WindowProp, METH_VARARGS, nullptr},
    {"notifications", Notifications, METH_NOARGS, nullptr},
    {"send_device_change", AsMethod(SendDeviceChange), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"start_device_change", AsMethod(StartDeviceChange), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"join_device_change", JoinDeviceChange, METH_O, nullptr},
    {"wait_for_call_holding_lock", WaitForCallHoldingLock, METH_VARARGS, nullptr},
    {"post_message", PostMessage, METH_VARARGS, nullptr},
    {"destroy_window", DestroyWindowFn, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 means the module keeps no per-module state. The broadcast table above is process-global
// instead.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "winplatform_control",
                       "Test controls of the in-memory platform.",
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

// Import finds the module through this function, whose suffix must match the module name
// "winplatform_control".
PyMODINIT_FUNC PyInit_winplatform_control() { return PyModule_Create(&kModule); }
