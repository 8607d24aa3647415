// windows.volumes: the host's volume-information service. Free functions
// query the platform's volume services; VolumeInfo keeps the cached table of
// mounted volumes. Failed platform calls are raised through the host's
// Windows-error service. The module never releases the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "windows/platform/win32.h"
#include "windows/py_support.h"

namespace kobal_win {
namespace {

using py::Ref;

// Room for a path of kMaxPath characters plus its terminating NUL; every buffer below passes this
// same count as its length, so the platform can never write past it.
constexpr Dword kNameBuffer = kMaxPath + 1;

// The docstring of the module object; the VolumeInfo class gets its own, longer text from
// kVolumeInfoDoc.
constexpr char kModuleDoc[] = "Volume information cache service.";

// Private state: the FAT-family names and the per-volume answers of IsFAT.
PyObject* g_fat_set = nullptr;
// Keys are interned volume identifiers and values are True or False; PopulateLocked clears it
// after each rebuild, so the next IsFAT call queries the volume again.
PyObject* g_fat_cache = nullptr;
// Volume identifiers in use. bytes cannot be interned by the interpreter, so
// the module keeps one object per identifier itself. The table holds each
// identifier twice, as key and as value; one that nothing else refers to is
// dropped by the next sweep, which runs whenever the table has doubled since
// the last one, so the table stays within twice the identifiers in use.
PyObject* g_volume_ids = nullptr;
// Lower bound for the sweep threshold, so a small table is not swept on every new identifier.
constexpr Py_ssize_t kMinVolumeIdSweep = 64;
// VolumeIdFromSerialNumber sweeps once the table reaches this size; SweepVolumeIds then resets it
// from the surviving count.
Py_ssize_t g_volume_ids_sweep_at = kMinVolumeIdSweep;

// Drops identifiers that only the table still refers to. The loop collects them first and deletes
// them afterwards, because the dictionary must not change while PyDict_Next walks it.
bool SweepVolumeIds() {
  // The dictionary iteration hands out borrowed pointers, so the victims are held in a list until
  // they are deleted.
  Ref unused(PyList_New(0));
  if (!unused) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(g_volume_ids, &pos, &key, &value)) {
    // Stored as both key and value, an entry that nothing outside the table references has a count
    // of exactly 2. Any further holder, such as a cached FAT answer or a VolumeEntry, keeps it
    // alive.
    if (key == value && Py_REFCNT(key) == 2 && PyList_Append(unused.get(), key) != 0) return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unused.get()); ++i) {
    // Deleting the entry drops both of its references, so the list now holds the last one, and the
    // object is freed together with the list.
    if (PyDict_DelItem(g_volume_ids, PyList_GET_ITEM(unused.get(), i)) != 0) return false;
  }
  // After a sweep that leaves 40 entries, the next one runs at max(64, 80) = 80 entries; with 10
  // left, it runs at 64.
  g_volume_ids_sweep_at = std::max(kMinVolumeIdSweep, 2 * PyDict_GET_SIZE(g_volume_ids));
  return true;
}

// A module global, looked up at call time so that the host may replace it.
Ref Global(PyObject* module, const char* name) {
  // Reads the module dictionary directly, so a replacement assigned by the host is seen on the
  // next call; the result is borrowed, and the function suppresses lookup errors.
  PyObject* value = PyDict_GetItemString(PyModule_GetDict(module), name);
  if (value == nullptr) {
    // Mirrors the error Python itself raises for an unbound global.
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    return Ref();
  }
  // Taking ownership keeps the object alive for the caller even if the host rebinds the global
  // during the call.
  return Ref::Borrow(value);
}

// Logs through the module's LOGGER global; a missing LOGGER yields NameError, and a logger failure
// returns false with its exception set.
bool LogAt(PyObject* module, const char* method, const char* format, PyObject* args = nullptr) {
  Ref logger = Global(module, "LOGGER");
  return logger && py::Log(logger.get(), method, format, args);
}

// Used inside handlers that already hold a pending exception, which py::LogHandled presents to
// logger.exception as the one being handled.
bool LogException(PyObject* module, const char* format, PyObject* args = nullptr) {
  Ref logger = Global(module, "LOGGER");
  if (!logger) return false;  // the NameError replaces the exception being logged
  return py::LogHandled(logger.get(), "exception", format, args);
}

// The 5-tuple of the volume-information functions.
PyObject* InformationRecord(const Char* label, Dword serial, Dword max_component, Dword flags,
                            const Char* file_system) {
  // The label and the file-system name come back from the platform as NUL-terminated UTF-16.
  Ref label_text(py::FromWide(label));
  if (!label_text) return nullptr;
  Ref fs_text(py::FromWide(file_system));
  if (!fs_text) return nullptr;
  // The system's ANSI code page has the locale's encoding as its counterpart.
  Ref fs(PyUnicode_EncodeLocale(fs_text.get(), "strict"));
  if (!fs) return nullptr;
  // The k codes build Python ints from unsigned long, so every Dword value keeps its full unsigned
  // range.
  return Py_BuildValue("(OkkkO)", label_text.get(), static_cast<unsigned long>(serial),
                       static_cast<unsigned long>(max_component), static_cast<unsigned long>(flags),
                       fs.get());
}

// "serial:%s" % serial_number as bytes, one object per identifier.
PyObject* VolumeIdFromSerialNumber(PyObject* serial_number) {
  // Without this check, a str serial would pass through PyObject_Str and produce an identifier
  // from text rather than from a number.
  if (PyUnicode_Check(serial_number)) {  // would make the identifier text
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes",
                 Py_TYPE(serial_number)->tp_name);
    return nullptr;
  }
  Ref digits;
  if (PyBytes_Check(serial_number)) {
    // bytes are used verbatim as the digits.
    digits = Ref::Borrow(serial_number);
  } else {
    // Any other object, usually the int st_dev, is rendered with str() and then encoded as ASCII:
    // st_dev 1234 gives b"1234" and finally b"serial:1234".
    Ref text(PyObject_Str(serial_number));
    if (!text) return nullptr;
    digits.reset(PyUnicode_AsASCIIString(text.get()));
    if (!digits) return nullptr;
  }
  PyObject* joined = PyBytes_FromStringAndSize("serial:", 7);
  // PyBytes_Concat replaces `joined` with the concatenation, or with null on failure, which the
  // check after wrapping it in a Ref catches.
  PyBytes_Concat(&joined, digits.get());
  Ref id(joined);
  if (!id) return nullptr;
  // The sweep runs before the insert, so the new identifier can never be mistaken for an
  // unreferenced one.
  if (PyDict_GET_SIZE(g_volume_ids) >= g_volume_ids_sweep_at && !SweepVolumeIds()) return nullptr;
  // SetDefault returns the stored object when an equal identifier is already present, so equal
  // serial numbers always yield the same bytes object. Because the result is borrowed, it is
  // increfed before being returned.
  PyObject* interned = PyDict_SetDefault(g_volume_ids, id.get(), id.get());  // borrowed
  Py_XINCREF(interned);
  return interned;
}

// --- Module functions --------------------------------------------------------

PyObject* ListVolumeNames(PyObject* module, PyObject*) {
  // Zero-filled so that whatever the platform writes is always NUL-terminated within the buffer.
  Char buffer[kNameBuffer] = {};
  // The first call both opens the enumeration and returns the first volume name.
  Handle find = FindFirstVolumeW(buffer, kNameBuffer);
  if (find == kInvalidHandleValue) {
    if (py::RaiseWindowsError()) return nullptr;
    return PyList_New(0);  // the service declined to raise: nothing was enumerated
  }
  // Closes the search handle on every return path below, including error returns.
  struct Closer {
    Handle h;
    ~Closer() { FindVolumeClose(h); }
  } closer{find};

  Ref names(PyList_New(0));
  if (!names) return nullptr;
  Ref first(py::FromWide(buffer));
  // The list holds the first name before the loop starts, so the repeat check in the loop always
  // has a previous entry to compare with.
  if (!first || PyList_Append(names.get(), first.get()) != 0) return nullptr;
  for (;;) {
    // Cleared before each call so that no leftover characters from a longer previous name survive.
    std::fill(std::begin(buffer), std::end(buffer), Char{0});
    if (!FindNextVolumeW(find, buffer, kNameBuffer)) {
      // Read at once, before any other call can overwrite the thread's last error.
      const Dword code = GetLastError();
      if (code == kErrorNoMoreFiles) break;
      if (py::RaiseWindowsError(static_cast<int>(code))) return nullptr;
      break;  // the service declined to raise; the enumeration cannot go on
    }
    Ref name(py::FromWide(buffer));
    if (!name) return nullptr;
    // Compares against the most recently appended name; a repeated answer would otherwise make the
    // loop spin forever on the same volume.
    PyObject* last = PyList_GET_ITEM(names.get(), PyList_GET_SIZE(names.get()) - 1);
    const int same = PyObject_RichCompareBool(name.get(), last, Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      Ref args(PyTuple_Pack(1, name.get()));
      if (!args ||
          !LogAt(module, "error", "FindNextVolume improperly returned same value %s", args.get()))
        return nullptr;
      // After the repetition is logged, the names gathered so far are returned.
      break;
    }
    if (PyList_Append(names.get(), name.get()) != 0) return nullptr;
  }
  return names.release();
}

PyObject* GetVolumeInformationByHandleImpl(PyObject* handle) {
  // Accepts ints and any object with __index__, which PyLong_AsLongLong then converts.
  if (!PyLong_Check(handle) && !PyIndex_Check(handle)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  const long long value = PyLong_AsLongLong(handle);
  // -1 is a valid handle value, so only a pending exception marks a failed conversion.
  if (value == -1 && PyErr_Occurred()) return nullptr;
  Char label[kNameBuffer] = {};
  Char fs[kNameBuffer] = {};
  Dword serial = 0, max_component = 0, flags = 0;
  // The integer travels through intptr_t to become the pointer-sized handle the platform expects.
  if (!GetVolumeInformationByHandleW(reinterpret_cast<Handle>(static_cast<std::intptr_t>(value)),
                                     label, kNameBuffer, &serial, &max_component, &flags, fs,
                                     kNameBuffer)) {
    // If the service declines to raise, the zeroed buffers and counters produce a record with
    // empty strings and zero numbers.
    if (py::RaiseWindowsError()) return nullptr;
  }
  return InformationRecord(label, serial, max_component, flags, fs);
}

// The METH_O entry point; IsFAT calls the implementation directly with the handle it reads from
// its argument.
PyObject* GetVolumeInformationByHandle(PyObject*, PyObject* handle) {
  return GetVolumeInformationByHandleImpl(handle);
}

PyObject* GetVolumeInformation(PyObject*, PyObject* path) {
  // None gets its own message, separate from the general type error below.
  if (path == Py_None) {
    PyErr_SetString(PyExc_TypeError, "Expected str, got None");
    return nullptr;
  }
  if (!PyUnicode_Check(path)) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "path",
                 "str", Py_TYPE(path)->tp_name);
    return nullptr;
  }
  std::u16string root;
  // The true flag rejects embedded NULs, which would otherwise cut the root path short without any
  // error.
  if (!py::ToWide(path, &root, true)) return nullptr;
  // The platform wants a root with a trailing backslash: "C:" becomes "C:\", and an empty string
  // becomes "\".
  if (root.empty() || root.back() != u'\\') root.push_back(u'\\');
  Char label[kNameBuffer] = {};
  Char fs[kNameBuffer] = {};
  Dword serial = 0, max_component = 0, flags = 0;
  if (!GetVolumeInformationW(root.c_str(), label, kNameBuffer, &serial, &max_component, &flags, fs,
                             kNameBuffer)) {
    if (py::RaiseWindowsError()) return nullptr;
  }
  return InformationRecord(label, serial, max_component, flags, fs);
}

// Buffers from PyMem_Calloc must go back through PyMem_Free, which is what this deleter does.
struct PyMemFree {
  void operator()(Char* p) const { PyMem_Free(p); }
};
using NameBuffer = std::unique_ptr<Char, PyMemFree>;

PyObject* GetVolumePathNamesForVolumeName(PyObject* module, PyObject* guid_path) {
  Ref name;
  if (PyUnicode_Check(guid_path)) {
    name = Ref::Borrow(guid_path);
  } else if (PyBytes_Check(guid_path)) {
    // With no encoding given, the bytes are decoded as UTF-8 in strict mode, so invalid sequences
    // raise UnicodeDecodeError.
    name.reset(PyUnicode_FromEncodedObject(guid_path, nullptr, "strict"));
    if (!name) return nullptr;
  } else if (guid_path == Py_None) {
    // Converted like any other text: the system then rejects the name "None".
    name.reset(PyObject_Str(guid_path));
    if (!name) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "guid_path",
                 "str or bytes", Py_TYPE(guid_path)->tp_name);
    return nullptr;
  }
  std::u16string wide;
  if (!py::ToWide(name.get(), &wide, true)) return nullptr;

  // The count is in UTF-16 units: 5 characters is the 10 bytes named in the allocation error
  // below.
  Dword length = 5;
  NameBuffer buffer(static_cast<Char*>(PyMem_Calloc(length, sizeof(Char))));
  if (!buffer) {
    PyErr_Format(PyExc_MemoryError, "Could not allocate %s bytes.", "10");
    return nullptr;
  }
  Dword returned = 0;
  for (;;) {
    const Bool ok = GetVolumePathNamesForVolumeNameW(wide.c_str(), buffer.get(), length, &returned);
    // A failed call says nothing through the count: check the result first, or
    // an error would read as "no mount points".
    if (ok) break;
    const Dword code = GetLastError();
    // On a too-small buffer, `returned` holds the number of characters needed; a retry happens
    // only if that is larger than the current length.
    if (code == kErrorMoreData && returned > length) {
      // The log reports bytes (characters times 2): length 5 and returned 14 log "10 isn't big
      // enough, allocating 28 bytes."
      Ref args(Py_BuildValue("(kk)", static_cast<unsigned long>(length) * 2,
                             static_cast<unsigned long>(returned) * 2));
      if (!args || !LogAt(module, "debug", "%s isn't big enough, allocating %s bytes.", args.get()))
        return nullptr;
      // The old buffer is freed before the larger one is allocated, so the two never exist at the
      // same time.
      buffer.reset();
      length = returned;
      buffer.reset(static_cast<Char*>(PyMem_Calloc(length, sizeof(Char))));
      if (!buffer) {
        PyErr_Format(PyExc_MemoryError, "Could not allocate %s bytes.",
                     std::to_string(static_cast<unsigned long long>(length) * 2).c_str());
        return nullptr;
      }
      // Asks again with the larger buffer; the loop ends on success or on a failure other than a
      // too-small buffer.
      continue;
    }
    Ref args(Py_BuildValue("(k)", static_cast<unsigned long>(length) * 2));
    if (!args ||
        !LogAt(module, "error", "Could not write path names into %s-byte buffer.", args.get()))
      return nullptr;
    SetLastError(code);  // the logging above may have run other platform calls
    if (py::RaiseWindowsError()) return nullptr;
    return PyList_New(0);  // the service declined to raise: no names to report
  }
  // An empty answer is just the final terminator (one character), so a count of 0 or 1 means the
  // volume has no mount points.
  if (returned <= 1) return PyList_New(0);

  Ref result(PyList_New(0));
  if (!result) return nullptr;
  // The count is capped at the buffer length so the scan stays inside the allocation.
  const Dword count = returned < length ? returned : length;
  Dword start = 0;
  // A list of NUL-terminated names that ends with one extra NUL. For "C:\", NUL, "D:\", NUL, NUL
  // (returned 9), names are cut at 3 and 7; the empty piece at 8 is skipped because i equals
  // start.
  for (Dword i = 0; i <= count; ++i) {
    // Running up to count, inclusive, emits a final name even when its terminator lies past the
    // capped count.
    if (i < count && buffer.get()[i] != 0) continue;
    if (i > start) {
      Ref piece(py::FromWide(buffer.get() + start, i - start));
      if (!piece || PyList_Append(result.get(), piece.get()) != 0) return nullptr;
    }
    start = i + 1;
  }
  return result.release();
}

PyObject* FindVolumeID(PyObject*, PyObject* stat_result) {
  // Any object with an st_dev attribute works here, not only os.stat results.
  Ref st_dev(PyObject_GetAttrString(stat_result, "st_dev"));
  if (!st_dev) return nullptr;
  return VolumeIdFromSerialNumber(st_dev.get());
}

PyObject* VolumeIDFromSerialNumber(PyObject*, PyObject* serial_number) {
  return VolumeIdFromSerialNumber(serial_number);
}

PyObject* IsFAT(PyObject* module, PyObject* args, PyObject* kwargs) {
  // Both arguments are required, and either may be passed by keyword.
  static const char* kwlist[] = {"serial_number", "handle", nullptr};
  PyObject *serial_number, *handle;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:IsFAT", const_cast<char**>(kwlist),
                                   &serial_number, &handle))
    return nullptr;
  Ref id(VolumeIdFromSerialNumber(serial_number));
  if (!id) return nullptr;
  // GetItemWithError tells a missing key (null, no exception) apart from a failed lookup, such as
  // an unhashable key.
  PyObject* cached = PyDict_GetItemWithError(g_fat_cache, id.get());
  if (cached == nullptr && PyErr_Occurred()) return nullptr;
  // A stored None counts as not cached, so the volume is queried again.
  if (cached != nullptr && cached != Py_None) return Py_NewRef(cached);

  Ref raw_handle(PyObject_GetAttrString(handle, "handle"));
  if (!raw_handle) return nullptr;
  Ref record(GetVolumeInformationByHandleImpl(raw_handle.get()));
  if (!record) {
    // WindowsError's counterpart here is OSError, which the host's service raises.
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return nullptr;
    // The string "WindowsError" is the log message, and logger.exception attaches the OSError
    // being handled.
    if (!LogException(module, "WindowsError")) return nullptr;
    // A volume that cannot be queried is reported as not FAT, and that answer is not cached.
    Py_RETURN_FALSE;
  }
  // Item 4 of the record is the file-system name as bytes, so bytes.lower applies: b"FAT32"
  // becomes b"fat32", which is in the set and gives True, while b"FAT" gives b"fat" and False.
  Ref lowered(PyObject_CallMethod(PyTuple_GET_ITEM(record.get(), 4), "lower", nullptr));
  if (!lowered) return nullptr;
  const int is_fat = PySet_Contains(g_fat_set, lowered.get());
  if (is_fat < 0) return nullptr;
  PyObject* answer = is_fat ? Py_True : Py_False;
  // The answer is cached under the interned identifier, and this reference keeps that identifier
  // alive through identifier sweeps.
  if (PyDict_SetItem(g_fat_cache, id.get(), answer) != 0) return nullptr;
  return Py_NewRef(answer);
}

// --- VolumeInfo --------------------------------------------------------------

// Calls the module global `name` with `args`.
PyObject* CallGlobal(PyObject* module, const char* name, PyObject* arg) {
  Ref fn = Global(module, name);
  if (!fn) return nullptr;
  // A null arg means a call with no arguments, as in the _ListVolumeNames call from
  // PopulateLocked.
  return arg == nullptr ? PyObject_CallNoArgs(fn.get()) : PyObject_CallOneArg(fn.get(), arg);
}

PyObject* VolumeInfoInit(PyObject* module, PyObject* args, PyObject* kwargs) {
  // The method arrives as a plain function with the instance as its first positional argument, so
  // `self` is parsed like any other argument.
  static const char* kwlist[] = {"self", nullptr};
  PyObject* self;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char**>(kwlist), &self))
    return nullptr;
  // The empty _volume_ids dictionary serves only as a generation token, compared by identity in
  // PopulateLocked.
  Ref ids(PyDict_New());
  Ref entries(PyDict_New());
  if (!ids || !entries) return nullptr;
  Ref platform_utils = Global(module, "platform_utils");
  if (!platform_utils) return nullptr;
  // A fresh lock from the host's platform_utils, entered and exited by _PopulateVolumeTable around
  // each rebuild.
  Ref lock(PyObject_CallMethod(platform_utils.get(), "Lock", nullptr));
  if (!lock) return nullptr;
  if (PyObject_SetAttrString(self, "_volume_ids", ids.get()) != 0 ||
      PyObject_SetAttrString(self, "_volume_entries", entries.get()) != 0 ||
      PyObject_SetAttrString(self, "_lock", lock.get()) != 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* VolumeInfoFindVolumeID(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "stat_result", nullptr};
  PyObject *self, *stat_result;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:FindVolumeID", const_cast<char**>(kwlist),
                                   &self, &stat_result))
    return nullptr;
  // FindVolumeID does not use its module argument, so passing null is enough.
  return FindVolumeID(nullptr, stat_result);
}

PyObject* VolumeInfoAllVolumeEntries(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "force_update", nullptr};
  PyObject* self;
  PyObject* force_update = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:AllVolumeEntries", const_cast<char**>(kwlist),
                                   &self, &force_update))
    return nullptr;
  Ref entries(PyObject_GetAttrString(self, "_volume_entries"));
  if (!entries) return nullptr;
  // An empty table forces a rebuild on first use, even when force_update is false.
  int refresh = PyObject_Not(entries.get());
  if (refresh < 0) return nullptr;
  if (!refresh) refresh = PyObject_IsTrue(force_update);
  if (refresh < 0) return nullptr;
  if (refresh) {
    // The current generation token is read before the rebuild is requested; if another thread
    // rebuilds first, the token no longer matches and the rebuild is skipped.
    Ref token(PyObject_GetAttrString(self, "_volume_ids"));
    if (!token) return nullptr;
    // The call goes through the instance, so an override of _PopulateVolumeTable takes effect; its
    // return value is not needed here.
    Ref ignored(PyObject_CallMethod(self, "_PopulateVolumeTable", "O", token.get()));
    if (!ignored) return nullptr;
  }
  // Read again because a rebuild replaces the _volume_entries attribute with a new dictionary.
  entries.reset(PyObject_GetAttrString(self, "_volume_entries"));
  if (!entries) return nullptr;
  // A shallow copy, so callers cannot change the cached table.
  return PyObject_CallMethod(entries.get(), "copy", nullptr);
}

PyObject* VolumeInfoGetVolumeEntryForVolumeID(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "volume_id", nullptr};
  PyObject *self, *volume_id;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:GetVolumeEntryForVolumeID",
                                   const_cast<char**>(kwlist), &self, &volume_id))
    return nullptr;
  Ref entries(PyObject_GetAttrString(self, "_volume_entries"));
  if (!entries) return nullptr;
  // dict.get returns None for an unknown volume ID instead of raising.
  return PyObject_CallMethod(entries.get(), "get", "O", volume_id);
}

PyObject* VolumeInfoGetVolumeEntryForDeviceNumber(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "st_dev", nullptr};
  PyObject *self, *st_dev;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:GetVolumeEntryForDeviceNumber",
                                   const_cast<char**>(kwlist), &self, &st_dev))
    return nullptr;
  // Both steps are looked up on self, so overrides of either method are honored.
  Ref id(PyObject_CallMethod(self, "_FindVolumeIDForDeviceNumber", "O", st_dev));
  if (!id) return nullptr;
  return PyObject_CallMethod(self, "GetVolumeEntryForVolumeID", "O", id.get());
}

PyObject* VolumeInfoFindVolumeIDForDeviceNumber(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "st_dev", nullptr};
  PyObject *self, *st_dev;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_FindVolumeIDForDeviceNumber",
                                   const_cast<char**>(kwlist), &self, &st_dev))
    return nullptr;
  // The device number is the volume serial number, so the identifier comes from it directly.
  return VolumeIdFromSerialNumber(st_dev);
}

// Adds one volume to `table`. Returns false with an exception set only for
// failures that end the rebuild; per-volume failures are logged and skipped.
bool AddVolumeEntry(PyObject* module, PyObject* guid_path, PyObject* table) {
  // Goes through the module global, so a replacement assigned by the host is used.
  Ref mounts(CallGlobal(module, "_GetVolumePathNamesForVolumeName", guid_path));
  if (!mounts) {
    // Exceptions outside Exception, such as KeyboardInterrupt, end the rebuild; all others are
    // logged, and the volume is skipped.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    Ref args(PyTuple_Pack(1, guid_path));
    return args && LogException(module, "Could not determine mount point for %s", args.get());
  }
  const int empty = PyObject_Not(mounts.get());
  if (empty < 0) return false;
  // A volume without a mount point is skipped with only a debug message.
  if (empty) {
    Ref args(PyTuple_Pack(1, guid_path));
    return args && LogAt(module, "debug", "Volume %s has no mount point. Skipping.", args.get());
  }
  const Py_ssize_t count = PyObject_Length(mounts.get());
  if (count < 0) return false;
  if (count > 1) {
    // list.sort with key=len sorts in place, shortest first, so item 0 below is the shortest mount
    // point; a mounts object without a sort method ends the rebuild.
    Ref sort(PyObject_GetAttrString(mounts.get(), "sort"));
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!sort || !builtins) return false;
    Ref len(PyObject_GetAttrString(builtins.get(), "len"));
    if (!len) return false;
    Ref kwargs(Py_BuildValue("{sO}", "key", len.get()));
    Ref empty_args(PyTuple_New(0));
    if (!sort || !kwargs || !empty_args) return false;
    Ref sorted(PyObject_Call(sort.get(), empty_args.get(), kwargs.get()));
    if (!sorted) return false;
    // The log shows the list after sorting.
    Ref args(PyTuple_Pack(2, guid_path, mounts.get()));
    if (!args || !LogAt(module, "debug", "Got multiple mounts for %s: %s", args.get()))
      return false;
  }
  Ref mountpoint(PySequence_GetItem(mounts.get(), 0));
  if (!mountpoint) return false;

  Ref label, serial, fs;
  {
    Ref info(CallGlobal(module, "GetVolumeInformation", guid_path));
    Ref items;
    if (info) items.reset(PySequence_Tuple(info.get()));
    // Reproduces the ValueError of Python's five-name tuple unpacking for records of any other
    // length.
    if (items && PyTuple_GET_SIZE(items.get()) != 5) {
      PyErr_Format(PyExc_ValueError,
                   PyTuple_GET_SIZE(items.get()) > 5
                       ? "too many values to unpack (expected 5)"
                       : "not enough values to unpack (expected 5, got %zd)",
                   PyTuple_GET_SIZE(items.get()));
      items.reset();
    }
    if (!items) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
      // The message names the mount point rather than the GUID path.
      Ref args(PyTuple_Pack(1, mountpoint.get()));
      return args &&
             LogException(module, "Unable to fetch volume info for %r, skipping.", args.get());
    }
    // Borrowed references are taken so the values outlive the tuple released when the block ends.
    label = Ref::Borrow(PyTuple_GET_ITEM(items.get(), 0));
    serial = Ref::Borrow(PyTuple_GET_ITEM(items.get(), 1));
    fs = Ref::Borrow(PyTuple_GET_ITEM(items.get(), 4));
  }

  std::u16string wide;
  if (!py::ToWide(guid_path, &wide, true)) return false;
  // GetDriveTypeW's numeric code becomes the key into DRIVE_TYPE_MAP; any code missing from the
  // map falls back to DeviceType.UNKNOWN through the get default below.
  Ref drive_type(PyLong_FromUnsignedLong(GetDriveTypeW(wide.c_str())));
  Ref drive_map = Global(module, "DRIVE_TYPE_MAP");
  Ref volume_entry = Global(module, "volume_entry");
  if (!drive_type || !drive_map || !volume_entry) return false;
  Ref device_types(PyObject_GetAttrString(volume_entry.get(), "DeviceType"));
  if (!device_types) return false;
  Ref unknown(PyObject_GetAttrString(device_types.get(), "UNKNOWN"));
  if (!unknown) return false;
  Ref device_type(
      PyObject_CallMethod(drive_map.get(), "get", "OO", drive_type.get(), unknown.get()));
  if (!device_type) return false;

  std::uint64_t total = 0;
  // Only the total size is requested; on failure the size is recorded as 0 and a debug line is
  // logged.
  if (!GetDiskFreeSpaceExW(wide.c_str(), nullptr, &total, nullptr)) {
    total = 0;
    Ref args(PyTuple_Pack(1, mountpoint.get()));
    if (!args || !LogAt(module, "debug", "Could not determine volume capacity for %r", args.get()))
      return false;
  }
  Ref size(PyLong_FromUnsignedLongLong(total));
  if (!size) return false;

  // uuid stays None for paths that do not match the GUID pattern.
  Ref uuid = Ref::Borrow(Py_None);
  Ref matcher = Global(module, "VOLUME_NAME_GUID_MATCHER");
  if (!matcher) return false;
  Ref match(PyObject_CallMethod(matcher.get(), "match", "O", guid_path));
  if (!match) return false;
  if (match.get() != Py_None) {
    Ref group(PyObject_CallMethod(match.get(), "group", "i", 1));
    if (!group) return false;
    // The captured group is encoded as ASCII; the compiled pattern's ASCII flag limits \w to ASCII
    // characters.
    uuid.reset(PyObject_CallMethod(group.get(), "encode", "s", "ascii"));
    if (!uuid) return false;
  }

  // The same serial yields the same interned identifier, which the entry then keeps alive.
  Ref volume_id(VolumeIdFromSerialNumber(serial.get()));
  if (!volume_id) return false;
  Ref filesystem(PyObject_CallMethod(fs.get(), "lower", nullptr));
  if (!filesystem) return false;
  // Each value is paired with the VolumeEntry keyword of the same name; model is always None.
  Ref kwargs(Py_BuildValue("{sOsOsOsOsOsOsOsOsOsO}", "volume", volume_id.get(), "mountpoint",
                           mountpoint.get(), "device_file", guid_path, "device_number",
                           serial.get(), "uuid", uuid.get(), "model", Py_None, "device_type",
                           device_type.get(), "label", label.get(), "filesystem", filesystem.get(),
                           "size", size.get()));
  Ref entry_class(PyObject_GetAttrString(volume_entry.get(), "VolumeEntry"));
  Ref no_args(PyTuple_New(0));
  if (!kwargs || !entry_class || !no_args) return false;
  Ref entry(PyObject_Call(entry_class.get(), no_args.get(), kwargs.get()));
  if (!entry) return false;
  // Entries are keyed by their own volume attribute, so two volumes with the same serial keep only
  // the one added last.
  Ref key(PyObject_GetAttrString(entry.get(), "volume"));
  return key && PyObject_SetItem(table, key.get(), entry.get()) == 0;
}

// The rebuild inside the lock; returns the token to hand back.
PyObject* PopulateLocked(PyObject* module, PyObject* self, PyObject* current_volume_ids) {
  // The token must still be the one the caller read; otherwise another rebuild finished while this
  // call waited for the lock.
  Ref token(PyObject_GetAttrString(self, "_volume_ids"));
  if (!token) return nullptr;
  // The current token is returned without a rebuild, which folds concurrent refresh requests into
  // one.
  if (current_volume_ids != token.get()) return token.release();

  if (!LogAt(module, "info", "Refreshing volume information table.")) return nullptr;
  Ref utils = Global(module, "utils");
  if (!utils) return nullptr;
  Ref start(PyObject_CallMethod(utils.get(), "GetMonotonicTime", nullptr));
  if (!start) return nullptr;
  // A new, empty dictionary becomes the next token; its identity is what marks this generation.
  Ref new_ids(PyDict_New());
  Ref table(PyDict_New());
  if (!new_ids || !table) return nullptr;

  Ref names(CallGlobal(module, "_ListVolumeNames", nullptr));
  if (!names) return nullptr;
  Ref it(PyObject_GetIter(names.get()));
  if (!it) return nullptr;
  // PyIter_Next returns null both at the end and on error; the check after the loop tells the two
  // apart.
  while (Ref path{PyIter_Next(it.get())}) {
    // Any failure that AddVolumeEntry does not absorb ends the rebuild and leaves the previous
    // table in place.
    if (!AddVolumeEntry(module, path.get(), table.get())) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;

  // The new token and table are published only after every volume has been handled.
  if (PyObject_SetAttrString(self, "_volume_ids", new_ids.get()) != 0 ||
      PyObject_SetAttrString(self, "_volume_entries", table.get()) != 0)
    return nullptr;

  Ref args(PyTuple_Pack(1, table.get()));
  if (!args || !LogAt(module, "info", "Got new volume entries: %r", args.get())) return nullptr;
  Ref end(PyObject_CallMethod(utils.get(), "GetMonotonicTime", nullptr));
  if (!end) return nullptr;
  Ref elapsed(PyNumber_Subtract(end.get(), start.get()));
  if (!elapsed) return nullptr;
  args.reset(PyTuple_Pack(1, elapsed.get()));
  if (!args || !LogAt(module, "info", "Volume information refresh complete in %gs.", args.get()))
    return nullptr;
  // Cached FAT answers belong to the old table, so they are dropped.
  PyDict_Clear(g_fat_cache);
  return new_ids.release();
}

PyObject* VolumeInfoPopulateVolumeTable(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"self", "current_volume_ids", nullptr};
  PyObject *self, *current_volume_ids;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_PopulateVolumeTable",
                                   const_cast<char**>(kwlist), &self, &current_volume_ids))
    return nullptr;
  // with self._lock: ...
  Ref lock(PyObject_GetAttrString(self, "_lock"));
  if (!lock) return nullptr;
  // Like a with statement, __exit__ is fetched before __enter__ is called.
  Ref exit(PyObject_GetAttrString(lock.get(), "__exit__"));
  if (!exit) return nullptr;
  Ref entered(PyObject_CallMethod(lock.get(), "__enter__", nullptr));
  if (!entered) return nullptr;

  Ref result(PopulateLocked(module, self, current_volume_ids));
  if (result) {
    // A successful rebuild exits the lock with three Nones; if that call fails, its exception is
    // returned and the result is dropped.
    Ref done(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
    if (!done) return nullptr;
    return result.release();
  }
  PyObject *type, *value, *traceback;
  // The pending exception is taken out and normalized so __exit__ receives a proper exception
  // instance, with the traceback attached to it.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  // __exit__ runs with the exception as the one being handled, as in a with
  // statement.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(value);
  Ref suppress(PyObject_CallFunctionObjArgs(exit.get(), type, value,
                                            traceback != nullptr ? traceback : Py_None, nullptr));
  // The previously handled exception is restored, whatever __exit__ returned.
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  if (!suppress) return nullptr;
  const int dropped = PyObject_IsTrue(suppress.get());
  if (dropped < 0) return nullptr;
  // A true result from __exit__ suppresses the exception, and the method then returns None.
  if (dropped) Py_RETURN_NONE;
  // Otherwise the original exception is raised again unchanged.
  PyErr_Restore(type_ref.release(), value_ref.release(), traceback_ref.release());
  return nullptr;
}

// The docstring of the VolumeInfo class, which AddVolumeInfo stores as its __doc__.
constexpr char kVolumeInfoDoc[] =
    "Volume information cache service.\n\n"
    "  Keeps one VolumeEntry per mounted volume, keyed by volume ID. The table is\n"
    "  built on first use and rebuilt on request; concurrent rebuild requests are\n"
    "  folded into one.\n  ";

// Each entry becomes a class attribute; its C function receives the module as its first parameter
// and the instance inside args.
PyMethodDef kVolumeInfoMethods[] = {
    {"__init__", py::AsMethod(VolumeInfoInit), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"FindVolumeID", py::AsMethod(VolumeInfoFindVolumeID), METH_VARARGS | METH_KEYWORDS,
     "Gets the volume ID from the service for a raw stat result.\n\n"
     "    Args:\n      stat_result: A stat result; its st_dev is the volume serial number.\n\n"
     "    Returns:\n      The volume ID, b\"serial:\" followed by the serial number.\n    "},
    {"AllVolumeEntries", py::AsMethod(VolumeInfoAllVolumeEntries), METH_VARARGS | METH_KEYWORDS,
     "Returns the dictionary mapping volume IDs to VolumeEntry values.\n\n"
     "    Args:\n      force_update: Repopulate the table first when true.\n\n"
     "    Returns:\n      A copy of the table, volume ID to VolumeEntry.\n    "},
    {"GetVolumeEntryForVolumeID", py::AsMethod(VolumeInfoGetVolumeEntryForVolumeID),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"GetVolumeEntryForDeviceNumber", py::AsMethod(VolumeInfoGetVolumeEntryForDeviceNumber),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_FindVolumeIDForDeviceNumber", py::AsMethod(VolumeInfoFindVolumeIDForDeviceNumber),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_PopulateVolumeTable", py::AsMethod(VolumeInfoPopulateVolumeTable),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Builds `class VolumeInfo(object)` and applies the host's service.Singleton.
bool AddVolumeInfo(PyObject* module) {
  // The class namespace, assembled as a class statement would assemble it.
  Ref dict(PyDict_New());
  if (!dict) return false;
  Ref module_name(PyObject_GetAttrString(module, "__name__"));
  Ref doc(PyUnicode_FromString(kVolumeInfoDoc));
  if (!module_name || !doc || PyDict_SetItemString(dict.get(), "__module__", module_name.get()) ||
      PyDict_SetItemString(dict.get(), "__doc__", doc.get()))
    return false;
  for (PyMethodDef* def = kVolumeInfoMethods; def->ml_name != nullptr; ++def) {
    // Binding the module makes the module the C function's first parameter, which gives the
    // methods their access to the module globals.
    Ref fn(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return false;
    // PyInstanceMethod_New makes attribute access on an instance pass that instance as the first
    // argument, as a Python function defined in the class would.
    Ref method(PyInstanceMethod_New(fn.get()));
    if (!method || PyDict_SetItemString(dict.get(), def->ml_name, method.get())) return false;
  }
  // Equivalent to type("VolumeInfo", (object,), dict).
  Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "VolumeInfo",
                                reinterpret_cast<PyObject*>(&PyBaseObject_Type), dict.get()));
  if (!cls) return false;
  Ref service = Global(module, "service");
  if (!service) return false;
  // The module exports the object returned by service.Singleton, not the bare class.
  Ref decorated(PyObject_CallMethod(service.get(), "Singleton", "O", cls.get()));
  return decorated && PyModule_AddObjectRef(module, "VolumeInfo", decorated.get()) == 0;
}

// The module-level functions; IsFAT takes keywords, while the others take no argument or exactly
// one.
PyMethodDef kModuleMethods[] = {
    {"_ListVolumeNames", ListVolumeNames, METH_NOARGS,
     "_ListVolumeNames()\n\nLists the volume GUID paths in the order the system enumerates "
     "them.\n\nReturns:\n  A list of str such as \\\\?\\Volume{...}\\.\n\nRaises:\n  "
     "WindowsError if the enumeration fails."},
    {"GetVolumeInformationByHandle", GetVolumeInformationByHandle, METH_O,
     "GetVolumeInformationByHandle(handle)\n\nReads the information of the volume holding an "
     "open file.\n\nArgs:\n  handle: The integer handle of an open file.\n\nReturns:\n  "
     "(label, serial number, maximum component length, file-system flags, file-system name "
     "as bytes). The serial number equals st_dev of a stat result for a file on the volume."
     "\n\nRaises:\n  WindowsError if the query fails."},
    {"GetVolumeInformation", GetVolumeInformation, METH_O,
     "GetVolumeInformation(path)\n\nReads the information of a volume.\n\nArgs:\n  path: A "
     "root path, mount point or volume GUID path (str); a missing trailing backslash is "
     "added.\n\nReturns:\n  (label, serial number, maximum component length, file-system "
     "flags, file-system name as bytes). The serial number equals st_dev of a stat result "
     "for a file on the volume.\n\nRaises:\n  WindowsError if the query fails."},
    {"_GetVolumePathNamesForVolumeName", GetVolumePathNamesForVolumeName, METH_O,
     "_GetVolumePathNamesForVolumeName(guid_path)\n\nLists the mount points of a volume.\n\n"
     "Args:\n  guid_path: The volume GUID path, str or bytes.\n\nReturns:\n  A list of str "
     "mount points in the system's order, possibly empty.\n\nRaises:\n  WindowsError if the "
     "query fails; MemoryError if no buffer can be allocated."},
    {"FindVolumeID", FindVolumeID, METH_O,
     "FindVolumeID(stat_result)\n\nReturns the volume ID (b\"serial:\" and the serial "
     "number) of the volume a stat result belongs to, from its st_dev.\n\nRaises:\n  "
     "AttributeError if stat_result has no st_dev."},
    {"_VolumeIDFromSerialNumber", VolumeIDFromSerialNumber, METH_O, nullptr},
    {"IsFAT", py::AsMethod(IsFAT), METH_VARARGS | METH_KEYWORDS,
     "IsFAT(serial_number, handle)\n\nTells whether a volume's file system belongs to the FAT "
     "family (FAT32, exFAT), caching the answer per volume.\n\nArgs:\n  serial_number: The "
     "volume serial number.\n  handle: An object whose handle attribute is an open file on "
     "that volume.\n\nReturns:\n  True or False; False also when the volume cannot be "
     "queried (WindowsError is logged)."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 means single-phase initialization; the module state lives in the file's globals.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "volumes",  // the import system qualifies it as windows.volumes
    kModuleDoc,
    -1,
    kModuleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Stores the module under the name passed in, so it is used only with undotted names.
bool ImportInto(PyObject* module, const char* name) {
  Ref m(PyImport_ImportModule(name));
  return m && PyModule_AddObjectRef(module, name, m.get()) == 0;
}

bool BuildModule(PyObject* module) {
  // The Windows-error service is bound before anything below can need it.
  if (!py::BindRaiseWindowsError()) return false;
  if (!ImportInto(module, "logging") || !ImportInto(module, "re") ||
      !py::ImportFromInto(module, "common", "utils") ||
      !py::ImportFromInto(module, "common", "volume_entry") ||
      !py::ImportFromInto(module, "common.service", "service") ||
      !py::ImportFromInto(module, "platforms", "platform_utils"))
    return false;

  Ref logging = Global(module, "logging");
  Ref name(PyObject_GetAttrString(module, "__name__"));
  if (!logging || !name) return false;
  // The logger is named after the module's own __name__.
  Ref logger(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
  if (!logger || PyModule_AddObjectRef(module, "LOGGER", logger.get())) return false;

  Ref volume_entry = Global(module, "volume_entry");
  if (!volume_entry) return false;
  Ref device_type(PyObject_GetAttrString(volume_entry.get(), "DeviceType"));
  if (!device_type) return false;
  // Indexed by the drive-type code from GetDriveTypeW, 0 through 6; the loop below turns each
  // entry into a DeviceType member.
  static const char* const kDeviceTypes[] = {"UNKNOWN", "UNKNOWN",   "REMOVABLE", "INTERNAL",
                                             "NETWORK", "REMOVABLE", "RAM"};
  Ref drive_map(PyDict_New());
  if (!drive_map) return false;
  for (long code = 0; code < 7; ++code) {
    Ref key(PyLong_FromLong(code));
    Ref member(PyObject_GetAttrString(device_type.get(), kDeviceTypes[code]));
    if (!key || !member || PyDict_SetItem(drive_map.get(), key.get(), member.get())) return false;
  }
  if (PyModule_AddObjectRef(module, "DRIVE_TYPE_MAP", drive_map.get())) return false;

  // ASCII matching keeps \w to the GUID characters; a Unicode \w would accept
  // names whose uuid cannot be encoded as ASCII.
  Ref re = Global(module, "re");
  if (!re) return false;
  Ref ascii(PyObject_GetAttrString(re.get(), "ASCII"));
  if (!ascii) return false;
  Ref matcher(PyObject_CallMethod(re.get(), "compile", "sO",
                                  "\\\\\\\\\\?\\\\Volume\\{([\\w-]+)\\}\\\\", ascii.get()));
  if (!matcher || PyModule_AddObjectRef(module, "VOLUME_NAME_GUID_MATCHER", matcher.get()))
    return false;

  // bytes, because InformationRecord encodes the file-system name to bytes before IsFAT compares
  // it.
  Ref fat32(PyBytes_FromString("fat32"));
  Ref exfat(PyBytes_FromString("exfat"));
  Ref names(PyTuple_Pack(2, fat32.get(), exfat.get()));
  if (!fat32 || !exfat || !names) return false;
  Ref fat_set(PyFrozenSet_New(names.get()));
  Ref fat_cache(PyDict_New());
  Ref volume_ids(PyDict_New());
  if (!fat_set || !fat_cache || !volume_ids) return false;

  // The class is built before the globals are set, so a failure here leaves the previous state
  // untouched.
  if (!AddVolumeInfo(module)) return false;
  // Py_XSETREF releases objects left over from an earlier initialization.
  Py_XSETREF(g_fat_set, fat_set.release());
  Py_XSETREF(g_fat_cache, fat_cache.release());
  Py_XSETREF(g_volume_ids, volume_ids.release());
  return true;
}

}  // namespace
}  // namespace kobal_win

// The name must match the module's last name component for the import system to find it.
PyMODINIT_FUNC PyInit_volumes() {
  kobal_win::py::Ref module(PyModule_Create(&kobal_win::kModuleDef));
  if (!module) return nullptr;
  // On failure the Ref drops the partly built module, and the exception stays set for the import
  // machinery.
  if (!kobal_win::BuildModule(module.get())) return nullptr;
  return module.release();
}
