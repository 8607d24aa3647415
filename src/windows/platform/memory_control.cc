// The test controls of memory_control.h. A test-only library: it is linked
// into the test host's native modules, never into the package a host loads.
#include "windows/platform/memory_control.h"

#include <cstring>
#include <mutex>

namespace kobal_win::control {
namespace {

using machine::Machine;

// One injected failure, for calls of `function` whose argument equals `match`, where an empty
// `match` means any argument. The first `after` matching calls pass through, then the next `times`
// matching calls fail.
struct Failure {
  std::string function;
  Dword error;
  std::u16string match;
  int times;  // -1: every call
  int after;  // matching calls still to let through
};

// Records every platform call and applies the failures asked for. Its data
// is guarded by the machine's lock, under which the platform calls it.
class Recorder : public machine::CallObserver {
 public:
  // Each call is logged first, so failed calls also show up in Calls(). Only the first matching
  // rule applies. A rule still counting down `after` takes the call and lets it through without
  // looking at later rules. For example, times 2 with after 1 lets one call pass, fails the next
  // two, and is then removed.
  bool Fails(const char* function, const std::u16string& arg, Dword* error) override {
    calls.emplace_back(function, arg);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->function != function || (!it->match.empty() && it->match != arg)) continue;
      if (it->after > 0) {
        --it->after;
        return false;
      }
      *error = it->error;
      // A `times` of zero or below is never counted down, so such a rule fails every matching
      // call. Returning right after erase keeps the invalidated iterator from being used.
      if (it->times > 0 && --it->times == 0) failures.erase(it);
      return true;
    }
    return false;
  }

  std::vector<Failure> failures;
  std::vector<std::pair<std::string, std::u16string>> calls;
};

Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;  // the machine may call it up to process exit
  return *recorder;
}

// Recording starts when this library is loaded.
const bool g_installed = [] {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  // Replaces any observer the machine already has.
  m.observer = &TheRecorder();
  return true;
}();

}  // namespace

// Clears the volumes, file handles, find handles, failure rules and call log, but leaves window
// classes and windows alone.
void ResetVolumes() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  m.volumes.clear();
  m.file_handles.clear();
  m.finds.clear();
  TheRecorder().failures.clear();
  TheRecorder().calls.clear();
}

void ResetClasses() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  m.classes.clear();
}

void AddVolume(const Volume& volume) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  m.volumes.push_back(volume);
}

// A second call for the same handle overwrites the earlier path.
void SetFileHandle(std::uintptr_t handle, const std::u16string& guid_path) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  m.file_handles[handle] = guid_path;
}

// times and after are stored as given. Rules are tried in the order they were added.
void FailCall(const std::string& function, Dword error, const std::u16string& match, int times,
              int after) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  TheRecorder().failures.push_back(Failure{function, error, match, times, after});
}

// Returns a copy made under the lock, so the caller can read it while platform calls keep
// appending.
std::vector<std::pair<std::string, std::u16string>> Calls() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  return TheRecorder().calls;
}

void ClearCalls() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  TheRecorder().calls.clear();
}

int OpenFindHandles() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  return static_cast<int>(m.finds.size());
}

std::optional<machine::WindowClass> Class(const std::u16string& name) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  auto c = m.classes.find(name);
  if (c == m.classes.end()) return std::nullopt;
  return c->second;
}

// Returns the handles in the iteration order of m.windows.
std::vector<Hwnd> Windows() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  std::vector<Hwnd> out;
  for (const auto& w : m.windows) out.push_back(w.first);
  return out;
}

std::optional<machine::Creation> WindowCreation(Hwnd window) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  auto w = m.windows.find(window);
  if (w == m.windows.end()) return std::nullopt;
  return w->second.creation;
}

// Returns nullptr both for an unknown window and for a property that window does not have.
void* WindowProp(Hwnd window, const std::u16string& name) {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  auto w = m.windows.find(window);
  if (w == m.windows.end()) return nullptr;
  auto p = w->second.props.find(name);
  return p == w->second.props.end() ? nullptr : p->second;
}

std::vector<machine::Notification> Notifications() {
  Machine& m = machine::TheMachine();
  std::lock_guard<std::mutex> lock(m.mu);
  std::vector<machine::Notification> out;
  for (const auto& n : m.notifications) out.push_back(n.second);
  return out;
}

// A null window targets every window whose parent is not kHwndMessage; otherwise only the matching
// handle is targeted. Targets are copied under the lock and sent to after it is released, so the
// lock is not held while a window handles the message.
int SendDeviceChange(Hwnd window, WParam event, const std::vector<unsigned char>& record,
                     int timeout_ms) {
  std::vector<Hwnd> targets;
  {
    Machine& m = machine::TheMachine();
    std::lock_guard<std::mutex> lock(m.mu);
    for (const auto& [hwnd, w] : m.windows) {
      if (window == nullptr ? w.creation.parent != machine::kHwndMessage : hwnd == window)
        targets.push_back(hwnd);
    }
  }
  int handled = 0;
  for (Hwnd hwnd : targets) {
    // Counts the targets for which SendMessageTimeout returns true, which gives 0 when no window
    // matched.
    if (machine::SendMessageTimeout(hwnd, kWmDeviceChange, event, record.data(), record.size(),
                                    timeout_ms))
      ++handled;
  }
  return handled;
}

int SendDeviceChange(Hwnd window, WParam event, Dword device_type, Dword unit_mask,
                     int timeout_ms) {
  // Fills a volume record whose first field is its own size, then copies its bytes so the
  // byte-record overload sends it unchanged.
  const DevBroadcastVolume volume{sizeof(DevBroadcastVolume), device_type, 0, unit_mask, 0};
  std::vector<unsigned char> record(sizeof(volume));
  std::memcpy(record.data(), &volume, sizeof(volume));
  return SendDeviceChange(window, event, record, timeout_ms);
}

}  // namespace kobal_win::control
