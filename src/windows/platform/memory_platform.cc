// An in-memory stand-in for the volume and window services of win32.h. The
// volume table, the failures and the device broadcasts are set by tests
// through memory_control.h; everything else behaves like the services the
// modules were written against, as far as the modules can tell.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "windows/platform/memory_control.h"
#include "windows/platform/win32.h"

namespace kobal_win {
namespace {

thread_local Dword t_last_error = 0;

struct Failure {
  std::string function;
  Dword error;
  std::u16string match;
  int times;
};

struct Find {
  std::size_t next = 0;
};

struct Window {
  std::u16string class_name;
  WndProc proc = nullptr;
  std::map<std::u16string, void*> props;
  std::thread::id thread;
};

// A message sent from another thread: its record lives here so that a
// sender that gave up waiting leaves nothing dangling.
struct Sent {
  enum class State { kQueued, kRunning, kDone };
  Hwnd window;
  Uint message;
  WParam wparam;
  DevBroadcastVolume record;
  State state = State::kQueued;
};

struct Queue {
  std::deque<Msg> posted;
  bool new_posted = false;  // a message was posted since the last peek
  std::deque<std::shared_ptr<Sent>> sent;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<control::Volume> volumes;
  std::map<std::uintptr_t, std::u16string> file_handles;
  std::vector<Failure> failures;
  std::vector<std::pair<std::string, std::u16string>> calls;
  std::map<Handle, Find> finds;
  std::uintptr_t next_handle = 0x100;
  std::map<std::u16string, WndProc> classes;
  std::map<Hwnd, Window> windows;
  std::uintptr_t next_window = 0x80000000u;
  std::map<Hdevnotify, std::pair<Hwnd, Guid>> notifications;
  std::map<std::thread::id, Queue> queues;
};

State& S() {
  static State* state = new State;  // outlives every module's teardown
  return *state;
}

std::u16string Text(const Char* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

std::u16string HandleText(const void* h) {
  std::string n = std::to_string(reinterpret_cast<std::uintptr_t>(h));
  return std::u16string(n.begin(), n.end());
}

// Logs the call and applies an injected failure. Call with the lock held.
bool Fails(State& s, const char* function, const std::u16string& arg) {
  s.calls.emplace_back(function, arg);
  for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
    if (it->function != function || (!it->match.empty() && it->match != arg)) continue;
    t_last_error = it->error;
    if (it->times > 0 && --it->times == 0) s.failures.erase(it);
    return true;
  }
  return false;
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Copies `text` with its NUL into `out` when it fits.
bool CopyOut(const std::u16string& text, Char* out, Dword size) {
  if (out == nullptr) return true;
  if (text.size() + 1 > size) return false;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return true;
}

const control::Volume* FindVolume(State& s, const std::u16string& path) {
  for (const auto& v : s.volumes) {
    if (SameName(v.guid_path, path)) return &v;
    for (const auto& m : v.mount_points)
      if (SameName(m, path)) return &v;
  }
  return nullptr;
}

Bool FillInformation(const control::Volume& v, Char* label, Dword label_size, Dword* serial,
                     Dword* max_component, Dword* flags, Char* fs, Dword fs_size) {
  if (!CopyOut(v.label, label, label_size) || !CopyOut(v.file_system, fs, fs_size)) {
    t_last_error = 24;  // ERROR_BAD_LENGTH
    return 0;
  }
  if (serial != nullptr) *serial = v.serial_number;
  if (max_component != nullptr) *max_component = v.max_component_length;
  if (flags != nullptr) *flags = v.file_system_flags;
  return 1;
}

bool EndsWithBackslash(const std::u16string& p) { return !p.empty() && p.back() == u'\\'; }

// Runs the sent messages queued for the calling thread. Called and returns
// with `lock` held; the window procedures run without it.
bool RunSent(State& s, std::unique_lock<std::mutex>& lock) {
  bool ran = false;
  Queue& q = s.queues[std::this_thread::get_id()];
  while (!q.sent.empty()) {
    std::shared_ptr<Sent> m = q.sent.front();
    q.sent.pop_front();
    m->state = Sent::State::kRunning;
    auto w = s.windows.find(m->window);
    WndProc proc = w == s.windows.end() ? nullptr : w->second.proc;
    lock.unlock();
    if (proc != nullptr)
      proc(m->window, m->message, m->wparam, reinterpret_cast<LParam>(&m->record));
    lock.lock();
    m->state = Sent::State::kDone;
    s.cv.notify_all();
    ran = true;
  }
  return ran;
}

}  // namespace

Dword GetLastError() { return t_last_error; }
void SetLastError(Dword code) { t_last_error = code; }

Handle FindFirstVolumeW(Char* volume_name, Dword buffer_length) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "FindFirstVolumeW", u"")) return kInvalidHandleValue;
  if (s.volumes.empty()) {
    t_last_error = kErrorNoMoreFiles;
    return kInvalidHandleValue;
  }
  if (!CopyOut(s.volumes[0].guid_path, volume_name, buffer_length)) {
    t_last_error = 206;  // ERROR_FILENAME_EXCED_RANGE
    return kInvalidHandleValue;
  }
  Handle h = reinterpret_cast<Handle>(s.next_handle++);
  s.finds[h].next = 1;
  return h;
}

Bool FindNextVolumeW(Handle find, Char* volume_name, Dword buffer_length) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "FindNextVolumeW", u"")) return 0;
  auto it = s.finds.find(find);
  if (it == s.finds.end()) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  if (it->second.next >= s.volumes.size()) {
    t_last_error = kErrorNoMoreFiles;
    return 0;
  }
  if (!CopyOut(s.volumes[it->second.next].guid_path, volume_name, buffer_length)) {
    t_last_error = 206;
    return 0;
  }
  ++it->second.next;
  return 1;
}

Bool FindVolumeClose(Handle find) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "FindVolumeClose", u"")) return 0;
  if (s.finds.erase(find) == 0) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  return 1;
}

Bool GetVolumeInformationByHandleW(Handle file, Char* label, Dword label_size, Dword* serial,
                                   Dword* max_component, Dword* flags, Char* fs, Dword fs_size) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "GetVolumeInformationByHandleW", HandleText(file))) return 0;
  auto it = s.file_handles.find(reinterpret_cast<std::uintptr_t>(file));
  const control::Volume* v = it == s.file_handles.end() ? nullptr : FindVolume(s, it->second);
  if (v == nullptr) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  return FillInformation(*v, label, label_size, serial, max_component, flags, fs, fs_size);
}

Bool GetVolumeInformationW(const Char* root_path, Char* label, Dword label_size, Dword* serial,
                           Dword* max_component, Dword* flags, Char* fs, Dword fs_size) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string path = Text(root_path);
  if (Fails(s, "GetVolumeInformationW", path)) return 0;
  if (!EndsWithBackslash(path)) {
    t_last_error = kErrorInvalidName;
    return 0;
  }
  const control::Volume* v = FindVolume(s, path);
  if (v == nullptr) {
    t_last_error = kErrorPathNotFound;
    return 0;
  }
  return FillInformation(*v, label, label_size, serial, max_component, flags, fs, fs_size);
}

Bool GetVolumePathNamesForVolumeNameW(const Char* volume_name, Char* names, Dword length,
                                      Dword* returned) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string name = Text(volume_name);
  if (Fails(s, "GetVolumePathNamesForVolumeNameW", name)) return 0;
  const control::Volume* v = nullptr;
  for (const auto& candidate : s.volumes)
    if (SameName(candidate.guid_path, name)) v = &candidate;
  if (v == nullptr) {
    t_last_error = EndsWithBackslash(name) ? kErrorFileNotFound : kErrorInvalidName;
    return 0;
  }
  std::u16string list;
  for (const auto& m : v->mount_points) {
    list += m;
    list.push_back(0);
  }
  list.push_back(0);
  if (returned != nullptr) *returned = static_cast<Dword>(list.size());
  if (list.size() > length || names == nullptr) {
    t_last_error = kErrorMoreData;
    return 0;
  }
  std::copy(list.begin(), list.end(), names);
  return 1;
}

Uint GetDriveTypeW(const Char* root_path) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string path = Text(root_path);
  if (Fails(s, "GetDriveTypeW", path)) return kDriveUnknown;
  const control::Volume* v = FindVolume(s, path);
  return v == nullptr ? kDriveNoRootDir : v->drive_type;
}

Bool GetDiskFreeSpaceExW(const Char* directory, std::uint64_t* free_bytes_available,
                         std::uint64_t* total_bytes, std::uint64_t* total_free_bytes) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string path = Text(directory);
  if (Fails(s, "GetDiskFreeSpaceExW", path)) return 0;
  const control::Volume* v = FindVolume(s, path);
  if (v == nullptr) {
    t_last_error = kErrorPathNotFound;
    return 0;
  }
  if (free_bytes_available != nullptr) *free_bytes_available = v->total_bytes / 2;
  if (total_bytes != nullptr) *total_bytes = v->total_bytes;
  if (total_free_bytes != nullptr) *total_free_bytes = v->total_bytes / 2;
  return 1;
}

Bool GetModuleHandleExW(Dword flags, const void* address, Hmodule* module) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (Fails(s, "GetModuleHandleExW", u"")) {
      if (module != nullptr) *module = nullptr;
      return 0;
    }
  }
  Dl_info info;
  if (module == nullptr || (flags & kGetModuleHandleExFlagFromAddress) == 0 ||
      dladdr(address, &info) == 0) {
    if (module != nullptr) *module = nullptr;
    t_last_error = kErrorInvalidParameter;
    return 0;
  }
  *module = static_cast<Hmodule>(info.dli_fbase);
  return 1;
}

Atom RegisterClassExW(const WndClassExW* window_class) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string name = window_class == nullptr ? u"" : Text(window_class->lpszClassName);
  if (Fails(s, "RegisterClassExW", name)) return 0;
  if (window_class == nullptr || window_class->cbSize != sizeof(WndClassExW) || name.empty() ||
      window_class->lpfnWndProc == nullptr) {
    t_last_error = kErrorInvalidParameter;
    return 0;
  }
  if (!s.classes.emplace(name, window_class->lpfnWndProc).second) {
    t_last_error = kErrorClassAlreadyExists;
    return 0;
  }
  return static_cast<Atom>(0xC000 + s.classes.size());
}

Hwnd CreateWindowExW(Dword, const Char* class_name, const Char*, Dword, int, int, int, int, Hwnd,
                     void*, Hmodule, void*) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string name = Text(class_name);
  if (Fails(s, "CreateWindowExW", name)) return nullptr;
  auto c = s.classes.find(name);
  if (c == s.classes.end()) {
    t_last_error = kErrorCannotFindWndClass;
    return nullptr;
  }
  Hwnd h = reinterpret_cast<Hwnd>(s.next_window);
  s.next_window += 0x10;
  Window& w = s.windows[h];
  w.class_name = name;
  w.proc = c->second;
  w.thread = std::this_thread::get_id();
  return h;
}

Bool DestroyWindow(Hwnd window) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "DestroyWindow", HandleText(window))) return 0;
  auto w = s.windows.find(window);
  if (w == s.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  Queue& q = s.queues[w->second.thread];
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [window](const Msg& m) { return m.hwnd == window; }),
                 q.posted.end());
  s.windows.erase(w);
  return 1;
}

Bool SetPropW(Hwnd window, const Char* name, void* data) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string key = Text(name);
  if (Fails(s, "SetPropW", key)) return 0;
  auto w = s.windows.find(window);
  if (w == s.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  w->second.props[key] = data;
  return 1;
}

void* GetPropW(Hwnd window, const Char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string key = Text(name);
  if (Fails(s, "GetPropW", key)) return nullptr;
  auto w = s.windows.find(window);
  if (w == s.windows.end()) return nullptr;
  auto p = w->second.props.find(key);
  return p == w->second.props.end() ? nullptr : p->second;
}

void* RemovePropW(Hwnd window, const Char* name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string key = Text(name);
  if (Fails(s, "RemovePropW", key)) return nullptr;
  auto w = s.windows.find(window);
  if (w == s.windows.end()) return nullptr;
  auto p = w->second.props.find(key);
  if (p == w->second.props.end()) return nullptr;
  void* data = p->second;
  w->second.props.erase(p);
  return data;
}

Hdevnotify RegisterDeviceNotificationW(Hwnd recipient, const void* filter, Dword flags) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "RegisterDeviceNotificationW", HandleText(recipient))) return nullptr;
  DevBroadcastDeviceInterfaceW f;
  if (filter != nullptr) std::memcpy(&f, filter, sizeof(f));
  if (filter == nullptr || flags != kDeviceNotifyWindowHandle || f.dbcc_size != sizeof(f) ||
      f.dbcc_devicetype != kDbtDevtypDeviceInterface) {
    t_last_error = kErrorInvalidParameter;
    return nullptr;
  }
  if (s.windows.count(recipient) == 0) {
    t_last_error = kErrorInvalidWindowHandle;
    return nullptr;
  }
  Hdevnotify h = reinterpret_cast<Hdevnotify>(s.next_handle++);
  s.notifications[h] = {recipient, f.dbcc_classguid};
  return h;
}

Bool UnregisterDeviceNotification(Hdevnotify handle) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (Fails(s, "UnregisterDeviceNotification", HandleText(handle))) return 0;
  if (s.notifications.erase(handle) == 0) {
    t_last_error = kErrorInvalidHandle;
    return 0;
  }
  return 1;
}

LResult DefWindowProcW(Hwnd, Uint message, WParam wparam, LParam) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string m = std::to_string(message) + ":" + std::to_string(wparam);
  s.calls.emplace_back("DefWindowProcW", std::u16string(m.begin(), m.end()));
  return message == kWmDeviceChange ? 1 : 0;
}

Bool WaitMessage() {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  if (Fails(s, "WaitMessage", u"")) return 0;
  for (;;) {
    if (RunSent(s, lock)) return 1;
    if (s.queues[std::this_thread::get_id()].new_posted) return 1;
    s.cv.wait(lock);
  }
}

Bool PeekMessageW(Msg* msg, Hwnd window, Uint filter_min, Uint filter_max, Uint remove) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  s.calls.emplace_back("PeekMessageW", u"");
  RunSent(s, lock);
  Queue& q = s.queues[std::this_thread::get_id()];
  q.new_posted = false;
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (window != nullptr && it->hwnd != window) continue;
    if ((filter_min != 0 || filter_max != 0) &&
        (it->message < filter_min || it->message > filter_max))
      continue;
    *msg = *it;
    if (remove & kPmRemove) q.posted.erase(it);
    return 1;
  }
  return 0;
}

Bool TranslateMessage(const Msg* msg) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string m = std::to_string(msg->message);
  s.calls.emplace_back("TranslateMessage", std::u16string(m.begin(), m.end()));
  return 0;  // no keyboard messages to translate
}

LResult DispatchMessageW(const Msg* msg) {
  State& s = S();
  WndProc proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    std::string m = std::to_string(msg->message);
    s.calls.emplace_back("DispatchMessageW", std::u16string(m.begin(), m.end()));
    auto w = s.windows.find(msg->hwnd);
    if (w != s.windows.end()) proc = w->second.proc;
  }
  return proc == nullptr ? 0 : proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

Bool PostMessageW(Hwnd window, Uint message, WParam wparam, LParam lparam) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::string m = std::to_string(message);
  if (Fails(s, "PostMessageW", std::u16string(m.begin(), m.end()))) return 0;
  auto w = s.windows.find(window);
  if (w == s.windows.end()) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  Queue& q = s.queues[w->second.thread];
  q.posted.push_back(Msg{window, message, wparam, lparam, 0, {0, 0}});
  q.new_posted = true;
  s.cv.notify_all();
  return 1;
}

namespace control {

void ResetVolumes() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.volumes.clear();
  s.file_handles.clear();
  s.failures.clear();
  s.calls.clear();
  s.finds.clear();
}

void ResetClasses() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.classes.clear();
}

void AddVolume(const Volume& volume) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.volumes.push_back(volume);
}

void SetFileHandle(std::uintptr_t handle, const std::u16string& guid_path) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.file_handles[handle] = guid_path;
}

void FailCall(const std::string& function, Dword error, const std::u16string& match, int times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.failures.push_back(Failure{function, error, match, times});
}

std::vector<std::pair<std::string, std::u16string>> Calls() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.calls;
}

void ClearCalls() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.calls.clear();
}

int OpenFindHandles() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<int>(s.finds.size());
}

bool ClassRegistered(const std::u16string& name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.classes.count(name) != 0;
}

std::vector<Hwnd> Windows() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<Hwnd> out;
  for (const auto& w : s.windows) out.push_back(w.first);
  return out;
}

bool WindowExists(Hwnd window) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.windows.count(window) != 0;
}

void* WindowProp(Hwnd window, const std::u16string& name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto w = s.windows.find(window);
  if (w == s.windows.end()) return nullptr;
  auto p = w->second.props.find(name);
  return p == w->second.props.end() ? nullptr : p->second;
}

std::vector<std::pair<Hwnd, Guid>> Notifications() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::pair<Hwnd, Guid>> out;
  for (const auto& n : s.notifications) out.push_back(n.second);
  return out;
}

int SendDeviceChange(Hwnd window, WParam event, Dword device_type, Dword unit_mask,
                     int timeout_ms) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  std::vector<std::pair<Hwnd, Window>> targets;
  for (const auto& w : s.windows)
    if (window == nullptr || w.first == window) targets.push_back(w);
  int handled = 0;
  for (const auto& [hwnd, w] : targets) {
    auto m = std::make_shared<Sent>();
    m->window = hwnd;
    m->message = kWmDeviceChange;
    m->wparam = event;
    m->record = DevBroadcastVolume{sizeof(DevBroadcastVolume), device_type, 0, unit_mask, 0};
    if (w.thread == std::this_thread::get_id()) {
      lock.unlock();
      w.proc(hwnd, m->message, m->wparam, reinterpret_cast<LParam>(&m->record));
      lock.lock();
      ++handled;
      continue;
    }
    Queue& q = s.queues[w.thread];
    q.sent.push_back(m);
    s.cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m->state != Sent::State::kDone) {
      if (m->state == Sent::State::kQueued &&
          s.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
          m->state == Sent::State::kQueued) {
        Queue& again = s.queues[w.thread];
        again.sent.erase(std::find(again.sent.begin(), again.sent.end(), m));
        break;
      }
      if (m->state == Sent::State::kRunning) s.cv.wait(lock);
    }
    if (m->state == Sent::State::kDone) ++handled;
  }
  return handled;
}

}  // namespace control
}  // namespace kobal_win
