// An in-memory stand-in for the volume and window services of win32.h. It
// behaves like the services the modules were written against, as far as the
// modules can tell; the volumes it serves and the device broadcasts it
// delivers come from test controls (memory_control.h), which live in a
// test-only library and reach this state through memory_machine.h.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "windows/platform/memory_machine.h"
#include "windows/platform/win32.h"

namespace kobal_win {
namespace {

using machine::Machine;
using machine::Sent;
using machine::ThreadId;

// Each thread has its own last-error value: a failure on one thread never changes what
// GetLastError reports on another. Successful calls here leave it as it was.
thread_local Dword t_last_error = 0;

// A null pointer reads as an empty string, so failure matching and lookups see u"" and never
// dereference null.
std::u16string Text(const Char* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// Widens the ASCII decimal digits one by one, e.g. 537 becomes u"537". It only builds the text
// argument shown to the observer.
std::u16string Number(std::uintmax_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// Gives the handle's numeric value in decimal, e.g. handle 0x100 gives u"256", so a failure can be
// aimed at one particular handle.
std::u16string HandleText(const void* h) { return Number(reinterpret_cast<std::uintptr_t>(h)); }

// Shows the call to the observer, if any, and applies the failure it asks
// for. `arg` builds the call's text argument only when someone looks. Call
// with the lock held.
template <typename ArgText>
bool Fails(Machine& m, const char* function, ArgText arg) {
  // Without an observer no argument text is built and every call goes ahead.
  if (m.observer == nullptr) return false;
  Dword error = 0;
  // The lambda runs only here, after an observer is known to exist.
  if (!m.observer->Fails(function, arg(), &error)) return false;
  // The last-error value is set only when the observer chooses failure. The caller then returns
  // its failure result without touching the machine.
  t_last_error = error;
  return true;
}

bool Fails(Machine& m, const char* function, const std::u16string& arg) {
  return Fails(m, function, [&arg] { return arg; });
}

bool Fails(Machine& m, const char* function) {
  return Fails(m, function, [] { return std::u16string(); });
}

// Folds only ASCII A to Z; other code units compare as they are.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// Compares ASCII letters without regard to case, e.g. u"C:\\" matches u"c:\\". Names of different
// lengths never match.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Copies `text` with its NUL into `out` when it fits.
bool CopyOut(const std::u16string& text, Char* out, Dword size) {
  // A null buffer counts as success with nothing written, so a caller can skip an output.
  if (out == nullptr) return true;
  // The size counts the NUL: u"NTFS" needs 5, and with 4 nothing is written.
  if (text.size() + 1 > size) return false;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return true;
}

// A path matches a volume by its GUID path or by any of its mount points. The first volume in
// table order that matches wins.
const machine::Volume* FindVolume(Machine& m, const std::u16string& path) {
  for (const auto& v : m.volumes) {
    if (SameName(v.guid_path, path)) return &v;
    for (const auto& mount : v.mount_points)
      if (SameName(mount, path)) return &v;
  }
  return nullptr;
}

Bool FillInformation(const machine::Volume& v, Char* label, Dword label_size, Dword* serial,
                     Dword* max_component, Dword* flags, Char* fs, Dword fs_size) {
  // The label is copied before the file-system name is checked, so when only the name is too long
  // the label buffer is already filled. The numeric outputs are written only after both fit.
  if (!CopyOut(v.label, label, label_size) || !CopyOut(v.file_system, fs, fs_size)) {
    t_last_error = 24;  // ERROR_BAD_LENGTH
    return 0;
  }
  // Each numeric output is optional; a null pointer skips it.
  if (serial != nullptr) *serial = v.serial_number;
  if (max_component != nullptr) *max_component = v.max_component_length;
  if (flags != nullptr) *flags = v.file_system_flags;
  return 1;
}

bool EndsWithBackslash(const std::u16string& p) { return !p.empty() && p.back() == u'\\'; }

// Runs the sent messages queued for the calling thread. Called and returns
// with `lock` held; the window procedures run without it.
bool RunSent(Machine& m, std::unique_lock<std::mutex>& lock) {
  bool ran = false;
  const ThreadId self = machine::CurrentThread();
  // The queue is looked up again on each pass because the lock is released while a procedure runs.
  // Messages sent in the meantime are therefore also run before this returns.
  for (;;) {
    auto q = m.queues.find(self);
    if (q == m.queues.end() || q->second.sent.empty()) return ran;
    std::shared_ptr<Sent> sent = q->second.sent.front();
    q->second.sent.pop_front();
    auto w = m.windows.find(sent->window);
    // A window destroyed after the message was queued drops it, and the waiting sender then
    // returns false.
    if (w == m.windows.end()) {
      sent->state = Sent::State::kDropped;
    } else {
      sent->state = Sent::State::kRunning;
      WndProc proc = w->second.proc;
      // Unlocked so the procedure can call back into the platform without blocking on the
      // machine's mutex.
      lock.unlock();
      proc(sent->window, sent->message, sent->wparam,
           reinterpret_cast<LParam>(sent->record.data()));
      lock.lock();
      sent->state = Sent::State::kDone;
    }
    // Wakes the senders waiting on a message's state, whether it is done or dropped.
    m.cv.notify_all();
    ran = true;
  }
}

// The system destroys a thread's windows when the thread ends, and its
// message queue goes with it; messages still sent to it are never handled.
void EndThread(ThreadId id) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  // No procedure runs for the windows removed here, and their props go with them.
  for (auto w = m.windows.begin(); w != m.windows.end();)
    w = w->second.thread == id ? m.windows.erase(w) : std::next(w);
  auto q = m.queues.find(id);
  if (q != m.queues.end()) {
    // Marks each pending send dropped, so each waiting sender ends with false instead of waiting
    // on a queue that no longer exists.
    for (auto& sent : q->second.sent) sent->state = Sent::State::kDropped;
    m.queues.erase(q);
  }
  // Wakes those senders, and any other waiter, to re-check their state.
  m.cv.notify_all();
}

// Starts at 1 so that 0 in t_thread means the thread has no number yet.
std::atomic<ThreadId> g_next_thread{1};
// Plain data, so that it stays readable while other thread-exit work runs.
thread_local ThreadId t_thread = 0;

// Its thread_local instance is destroyed at thread exit, and only then, when armed, ends the
// thread's windows and queue. A thread that never asked for its number does nothing here.
struct ThreadEnd {
  bool armed = false;
  ~ThreadEnd() {
    if (armed) EndThread(t_thread);
  }
};
thread_local ThreadEnd t_thread_end;

}  // namespace

namespace machine {

Machine& TheMachine() {
  // Allocated and never deleted, so no destructor of it runs at exit while other modules' teardown
  // still calls the platform.
  static Machine* m = new Machine;  // outlives every module's teardown
  return *m;
}

ThreadId CurrentThread() {
  if (t_thread == 0) {
    // The first thread to ask gets 1 and the next gets 2. The atomic increment keeps two threads
    // asking at once from getting the same number.
    t_thread = g_next_thread++;
    // Arming here, at first use, ties the thread's exit to EndThread.
    t_thread_end.armed = true;
  }
  return t_thread;
}

bool SendMessageTimeout(Hwnd window, Uint message, WParam wparam, const void* record,
                        std::size_t size, int timeout_ms) {
  Machine& m = TheMachine();
  std::unique_lock<std::mutex> lock(m.mu);
  auto w = m.windows.find(window);
  if (w == m.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return false;
  }
  // The record is copied into the shared Sent, so lparam stays valid even after a sender that
  // timed out has returned and released its own bytes.
  auto sent = std::make_shared<Sent>();
  sent->window = window;
  sent->message = message;
  sent->wparam = wparam;
  const auto* bytes = static_cast<const unsigned char*>(record);
  sent->record.assign(bytes, bytes + size);
  // For a window of the calling thread the procedure runs at once, without the lock, and no
  // timeout applies. The result is true whatever the procedure returns.
  if (w->second.thread == CurrentThread()) {
    WndProc proc = w->second.proc;
    lock.unlock();
    proc(window, message, wparam, reinterpret_cast<LParam>(sent->record.data()));
    return true;
  }
  // operator[] creates the target thread's queue if it has none yet. The notify wakes that thread
  // if it is in WaitMessage.
  m.queues[w->second.thread].sent.push_back(sent);
  m.cv.notify_all();
  // The deadline bounds only the wait for the procedure to start. For example, timeout_ms 50 gives
  // the target thread 50 ms to reach its WaitMessage or PeekMessageW.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The state is re-checked after every wake, since the condition variable is shared with posts
  // and with other sends.
  while (sent->state == Sent::State::kQueued) {
    if (m.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
        sent->state == Sent::State::kQueued) {
      // A timed-out message is removed from whichever queue still holds it, so the target never
      // runs it later.
      for (auto& [id, q] : m.queues) {
        auto it = std::find(q.sent.begin(), q.sent.end(), sent);
        if (it != q.sent.end()) q.sent.erase(it);
      }
      t_last_error = 1460;  // ERROR_TIMEOUT
      return false;
    }
  }
  while (sent->state == Sent::State::kRunning) m.cv.wait(lock);
  // Once the procedure has started, the sender waits with no deadline until it finishes. kDropped,
  // from a destroyed window or an ended thread, gives false.
  return sent->state == Sent::State::kDone;
}

}  // namespace machine

Dword GetLastError() { return t_last_error; }
void SetLastError(Dword code) { t_last_error = code; }

// Enumeration handles come from next_handle, the counter that also numbers notification handles,
// starting at 0x100.
Handle FindFirstVolumeW(Char* volume_name, Dword buffer_length) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "FindFirstVolumeW")) return kInvalidHandleValue;
  if (m.volumes.empty()) {
    t_last_error = kErrorNoMoreFiles;
    return kInvalidHandleValue;
  }
  if (!CopyOut(m.volumes[0].guid_path, volume_name, buffer_length)) {
    t_last_error = 206;  // ERROR_FILENAME_EXCED_RANGE
    return kInvalidHandleValue;
  }
  Handle h = reinterpret_cast<Handle>(m.next_handle++);
  // The cursor is 1 because volume 0 was just returned. With two volumes, FindNextVolumeW returns
  // the second and then fails with no more files.
  m.finds[h] = 1;
  return h;
}

Bool FindNextVolumeW(Handle find, Char* volume_name, Dword buffer_length) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "FindNextVolumeW")) return 0;
  auto it = m.finds.find(find);
  if (it == m.finds.end()) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  // The cursor is compared with the current table size, so a volume added after the enumeration
  // began is still reached.
  if (it->second >= m.volumes.size()) {
    t_last_error = kErrorNoMoreFiles;
    return 0;
  }
  if (!CopyOut(m.volumes[it->second].guid_path, volume_name, buffer_length)) {
    t_last_error = 206;
    return 0;
  }
  // The cursor advances only after a successful copy, so a retry with a larger buffer returns the
  // same volume.
  ++it->second;
  return 1;
}

Bool FindVolumeClose(Handle find) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "FindVolumeClose")) return 0;
  // erase returns 0 for an unknown or already closed handle.
  if (m.finds.erase(find) == 0) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  return 1;
}

Bool GetVolumeInformationByHandleW(Handle file, Char* label, Dword label_size, Dword* serial,
                                   Dword* max_component, Dword* flags, Char* fs, Dword fs_size) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "GetVolumeInformationByHandleW", [file] { return HandleText(file); })) return 0;
  // The handle must have been tied to a GUID path by the test controls. That path is then looked
  // up, so a handle whose volume is gone from the table fails as invalid.
  auto it = m.file_handles.find(reinterpret_cast<std::uintptr_t>(file));
  const machine::Volume* v = it == m.file_handles.end() ? nullptr : FindVolume(m, it->second);
  if (v == nullptr) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  return FillInformation(*v, label, label_size, serial, max_component, flags, fs, fs_size);
}

Bool GetVolumeInformationW(const Char* root_path, Char* label, Dword label_size, Dword* serial,
                           Dword* max_component, Dword* flags, Char* fs, Dword fs_size) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string path = Text(root_path);
  if (Fails(m, "GetVolumeInformationW", path)) return 0;
  // Only paths ending in a backslash are accepted: u"C:" fails as an invalid name, while u"C:\\"
  // is looked up.
  if (!EndsWithBackslash(path)) {
    t_last_error = kErrorInvalidName;
    return 0;
  }
  const machine::Volume* v = FindVolume(m, path);
  if (v == nullptr) {
    t_last_error = kErrorPathNotFound;
    return 0;
  }
  return FillInformation(*v, label, label_size, serial, max_component, flags, fs, fs_size);
}

Bool GetVolumePathNamesForVolumeNameW(const Char* volume_name, Char* names, Dword length,
                                      Dword* returned) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string name = Text(volume_name);
  if (Fails(m, "GetVolumePathNamesForVolumeNameW", name)) return 0;
  const machine::Volume* v = nullptr;
  // Unlike FindVolume, this matches GUID paths only, not mount points. With duplicate GUID paths
  // the last one wins, since the loop does not stop.
  for (const auto& candidate : m.volumes)
    if (SameName(candidate.guid_path, name)) v = &candidate;
  if (v == nullptr) {
    // An unknown name that ends in a backslash is reported as not found; anything else is reported
    // as an invalid name.
    t_last_error = EndsWithBackslash(name) ? kErrorFileNotFound : kErrorInvalidName;
    return 0;
  }
  // Mounts u"C:\\" and u"D:\\mnt\\" give 4 + 8 characters plus the final NUL, 13 in all. A volume
  // with no mount points gives a single NUL, length 1.
  std::u16string list;
  for (const auto& mount : v->mount_points) {
    list += mount;
    list.push_back(0);
  }
  list.push_back(0);
  // The needed length is stored before the size check, so a caller can size its buffer from a
  // failed call.
  if (returned != nullptr) *returned = static_cast<Dword>(list.size());
  // A null buffer always fails with more data, whatever `length` says.
  if (list.size() > length || names == nullptr) {
    t_last_error = kErrorMoreData;
    return 0;
  }
  std::copy(list.begin(), list.end(), names);
  return 1;
}

Uint GetDriveTypeW(const Char* root_path) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string path = Text(root_path);
  // This call returns a drive type instead of a success flag, so an injected failure shows as the
  // unknown type and an unknown path as no root directory.
  if (Fails(m, "GetDriveTypeW", path)) return kDriveUnknown;
  // The path is matched as given, without the trailing-backslash check of GetVolumeInformationW.
  const machine::Volume* v = FindVolume(m, path);
  return v == nullptr ? kDriveNoRootDir : v->drive_type;
}

Bool GetDiskFreeSpaceExW(const Char* directory, std::uint64_t* free_bytes_available,
                         std::uint64_t* total_bytes, std::uint64_t* total_free_bytes) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string path = Text(directory);
  if (Fails(m, "GetDiskFreeSpaceExW", path)) return 0;
  const machine::Volume* v = FindVolume(m, path);
  if (v == nullptr) {
    t_last_error = kErrorPathNotFound;
    return 0;
  }
  // Both free values are half the total by integer division, e.g. 1001 total bytes give 500 free.
  if (free_bytes_available != nullptr) *free_bytes_available = v->total_bytes / 2;
  if (total_bytes != nullptr) *total_bytes = v->total_bytes;
  if (total_free_bytes != nullptr) *total_free_bytes = v->total_bytes / 2;
  return 1;
}

Bool GetModuleHandleExW(Dword flags, const void* address, Hmodule* module) {
  Machine& m = machine::TheMachine();
  {
    // The lock is held only while the observer is asked; dladdr runs without it.
    std::lock_guard<std::mutex> lock(m.mu);
    if (Fails(m, "GetModuleHandleExW")) {
      if (module != nullptr) *module = nullptr;
      return 0;
    }
  }
  Dl_info info;
  // Only the from-address form is served. The address must lie in a loaded shared object, and the
  // module handle returned is that object's base address.
  if (module == nullptr || (flags & kGetModuleHandleExFlagFromAddress) == 0 ||
      dladdr(address, &info) == 0) {
    if (module != nullptr) *module = nullptr;
    t_last_error = kErrorInvalidParameter;
    return 0;
  }
  *module = static_cast<Hmodule>(info.dli_fbase);
  // No module reference count is kept, so the unchanged-refcount flag makes no difference.
  return 1;
}

Atom RegisterClassExW(const WndClassExW* window_class) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  // The class name is read before validation, so the observer can match on it even for a record
  // that will be rejected.
  const std::u16string name = window_class == nullptr ? u"" : Text(window_class->lpszClassName);
  if (Fails(m, "RegisterClassExW", name)) return 0;
  // The system checks the record's size against its own layout's.
  if (window_class == nullptr || window_class->cbSize != 80 || name.empty() ||
      window_class->lpfnWndProc == nullptr) {
    t_last_error = kErrorInvalidParameter;
    return 0;
  }
  // Only the size, style, procedure and instance are kept; the icon, cursor, brush, menu name and
  // extra-byte counts are ignored.
  machine::WindowClass c;
  c.size = window_class->cbSize;
  c.style = window_class->style;
  c.proc = window_class->lpfnWndProc;
  c.instance = window_class->hInstance;
  // Names are keyed exactly, so u"A" and u"a" make two classes, while the same name twice fails.
  if (!m.classes.emplace(name, c).second) {
    t_last_error = kErrorClassAlreadyExists;
    return 0;
  }
  // The atom is 0xC000 plus the class count after the insert, e.g. 0xC001 for the first class
  // registered.
  return static_cast<Atom>(0xC000 + m.classes.size());
}

Hwnd CreateWindowExW(Dword ex_style, const Char* class_name, const Char* window_name, Dword style,
                     int x, int y, int width, int height, Hwnd parent, void* menu, Hmodule instance,
                     void* param) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string name = Text(class_name);
  if (Fails(m, "CreateWindowExW", name)) return nullptr;
  // The class lookup is case-sensitive, unlike the volume path lookups.
  auto c = m.classes.find(name);
  if (c == m.classes.end()) {
    t_last_error = kErrorCannotFindWndClass;
    return nullptr;
  }
  // A parent may be null, the message-only marker, or an existing window of any thread.
  if (parent != nullptr && parent != machine::kHwndMessage && m.windows.count(parent) == 0) {
    t_last_error = kErrorInvalidWindowHandle;
    return nullptr;
  }
  // Window handles start at 0x80000000 and step by 0x10.
  Hwnd h = reinterpret_cast<Hwnd>(m.next_window);
  m.next_window += 0x10;
  machine::Window& w = m.windows[h];
  w.class_name = name;
  // The procedure is copied at creation, so the window keeps it even if its class is later
  // forgotten.
  w.proc = c->second.proc;
  // The window belongs to the creating thread: its posted and sent messages go to that thread's
  // queue, and it ends with that thread.
  w.thread = machine::CurrentThread();
  // has_name tells a null window name from an empty one.
  w.creation = machine::Creation{ex_style,
                                 window_name != nullptr,
                                 Text(window_name),
                                 style,
                                 x,
                                 y,
                                 width,
                                 height,
                                 parent,
                                 menu,
                                 instance,
                                 param};
  return h;
}

Bool DestroyWindow(Hwnd window) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "DestroyWindow", [window] { return HandleText(window); })) return 0;
  auto w = m.windows.find(window);
  if (w == m.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  // Only the thread that created a window may destroy it.
  if (w->second.thread != machine::CurrentThread()) {
    t_last_error = kErrorAccessDenied;
    return 0;
  }
  // Posted messages still queued for the window are removed, so a later PeekMessageW returns none
  // for a handle that no longer exists. Sent ones still queued are dropped by RunSent when it
  // finds the window gone.
  auto q = m.queues.find(w->second.thread);
  if (q != m.queues.end()) {
    auto& posted = q->second.posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(),
                                [window](const Msg& msg) { return msg.hwnd == window; }),
                 posted.end());
  }
  m.windows.erase(w);
  return 1;
}

Bool SetPropW(Hwnd window, const Char* name, void* data) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string key = Text(name);
  if (Fails(m, "SetPropW", key)) return 0;
  auto w = m.windows.find(window);
  if (w == m.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  // A second SetPropW with the same name replaces the stored pointer.
  w->second.props[key] = data;
  return 1;
}

void* GetPropW(Hwnd window, const Char* name) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string key = Text(name);
  if (Fails(m, "GetPropW", key)) return nullptr;
  auto w = m.windows.find(window);
  // An unknown window or name gives null without setting a last-error value, so a stored null and
  // a missing prop look alike.
  if (w == m.windows.end()) return nullptr;
  auto p = w->second.props.find(key);
  return p == w->second.props.end() ? nullptr : p->second;
}

void* RemovePropW(Hwnd window, const Char* name) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::u16string key = Text(name);
  if (Fails(m, "RemovePropW", key)) return nullptr;
  auto w = m.windows.find(window);
  if (w == m.windows.end()) return nullptr;
  auto p = w->second.props.find(key);
  if (p == w->second.props.end()) return nullptr;
  // Hands back the pointer that was stored under the name being removed.
  void* data = p->second;
  w->second.props.erase(p);
  return data;
}

Hdevnotify RegisterDeviceNotificationW(Hwnd recipient, const void* filter, Dword flags) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "RegisterDeviceNotificationW", [recipient] { return HandleText(recipient); }))
    return nullptr;
  // The system reads the record by the platform's offsets: its size at 0 and
  // its type at 4. A device-interface filter is at least 32 bytes.
  Dword size = 0, type = 0;
  // The two fields are read with memcpy, so the record need not be aligned.
  if (filter != nullptr) {
    std::memcpy(&size, filter, 4);
    std::memcpy(&type, static_cast<const unsigned char*>(filter) + 4, 4);
  }
  // With kMaxPath at 260, the declared size must lie between 32 and 552 bytes. Only window
  // recipients and device-interface filters pass.
  if (filter == nullptr || flags != kDeviceNotifyWindowHandle || size < 32 ||
      size > 32 + 2 * kMaxPath || type != kDbtDevtypDeviceInterface) {
    t_last_error = kErrorInvalidParameter;
    return nullptr;
  }
  // The recipient may belong to any thread.
  if (m.windows.count(recipient) == 0) {
    t_last_error = kErrorInvalidWindowHandle;
    return nullptr;
  }
  Hdevnotify h = reinterpret_cast<Hdevnotify>(m.next_handle++);
  const auto* bytes = static_cast<const unsigned char*>(filter);
  // Exactly the declared number of bytes is kept, so the notification does not refer to the
  // caller's record.
  m.notifications[h] = machine::Notification{recipient, {bytes, bytes + size}};
  return h;
}

Bool UnregisterDeviceNotification(Hdevnotify handle) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "UnregisterDeviceNotification", [handle] { return HandleText(handle); })) return 0;
  if (m.notifications.erase(handle) == 0) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  return 1;
}

LResult DefWindowProcW(Hwnd, Uint message, WParam wparam, LParam) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  // The observer sees the message and wparam, e.g. u"537:32768" for a device arrival. Its answer
  // is ignored, since this call has no failure result.
  Fails(m, "DefWindowProcW", [=] { return Number(message) + u":" + Number(wparam); });
  // A device-change message is answered with 1; every other message with 0.
  return message == kWmDeviceChange ? 1 : 0;
}

Bool WaitMessage() {
  Machine& m = machine::TheMachine();
  std::unique_lock<std::mutex> lock(m.mu);
  if (Fails(m, "WaitMessage")) return 0;
  const ThreadId self = machine::CurrentThread();
  for (;;) {
    if (RunSent(m, lock)) return 1;
    // operator[] creates the thread's queue if it has none. The flag stays set until PeekMessageW
    // clears it, so repeated waits return at once until the thread peeks.
    if (m.queues[self].new_posted) return 1;
    // Woken by any post or send to any thread, so the loop re-checks its own queue each time.
    m.cv.wait(lock);
  }
}

Bool PeekMessageW(Msg* msg, Hwnd window, Uint filter_min, Uint filter_max, Uint remove) {
  Machine& m = machine::TheMachine();
  std::unique_lock<std::mutex> lock(m.mu);
  // The observer's answer is ignored here.
  Fails(m, "PeekMessageW");
  // Sent messages run before the posted ones are looked at.
  RunSent(m, lock);
  machine::Queue& q = m.queues[machine::CurrentThread()];
  // Cleared on every peek, even when nothing matches, so WaitMessage then waits for a message
  // posted after this peek.
  q.new_posted = false;
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    // A null window matches every window of the calling thread.
    if (window != nullptr && it->hwnd != window) continue;
    // A filter of 0, 0 accepts every message. Otherwise the bounds are inclusive, e.g. 0x400 to
    // 0x400 takes only that message.
    if ((filter_min != 0 || filter_max != 0) &&
        (it->message < filter_min || it->message > filter_max))
      continue;
    *msg = *it;
    // Without kPmRemove the message stays queued and the next peek returns it again. Returning
    // right after the erase never uses the erased iterator.
    if (remove & kPmRemove) q.posted.erase(it);
    return 1;
  }
  return 0;
}

Bool TranslateMessage(const Msg* msg) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  // The observer sees the message number.
  Fails(m, "TranslateMessage", [msg] { return Number(msg->message); });
  return 0;  // no keyboard messages to translate
}

LResult DispatchMessageW(const Msg* msg) {
  Machine& m = machine::TheMachine();
  WndProc proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    Fails(m, "DispatchMessageW", [msg] { return Number(msg->message); });
    // The procedure is looked up under the lock and called without it, so it can call back into
    // the platform. An unknown window gives 0.
    auto w = m.windows.find(msg->hwnd);
    if (w != m.windows.end()) proc = w->second.proc;
  }
  return proc == nullptr ? 0 : proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

Bool PostMessageW(Hwnd window, Uint message, WParam wparam, LParam lparam) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  if (Fails(m, "PostMessageW", [message] { return Number(message); })) return 0;
  auto w = m.windows.find(window);
  if (w == m.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  machine::Queue& q = m.queues[w->second.thread];
  // The time and point are zero. lparam is stored as given, without copying what it points to.
  q.posted.push_back(Msg{window, message, wparam, lparam, 0, {0, 0}});
  q.new_posted = true;
  // Wakes the target thread if it is in WaitMessage; that wait then sees new_posted.
  m.cv.notify_all();
  return 1;
}

}  // namespace kobal_win
