// Test controls of the in-memory platform: they set up the volume table, make
// chosen calls fail, inspect windows and deliver device broadcasts. Only test
// code includes this header.
#ifndef KOBAL_WINDOWS_PLATFORM_MEMORY_CONTROL_H_
#define KOBAL_WINDOWS_PLATFORM_MEMORY_CONTROL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "windows/platform/win32.h"

namespace kobal_win::control {

struct Volume {
  std::u16string guid_path;  // \\?\Volume{...}\ as enumerated
  std::u16string label;
  Dword serial_number = 0;
  Dword max_component_length = 255;
  Dword file_system_flags = 0;
  std::u16string file_system;
  std::vector<std::u16string> mount_points;  // in the order the system reports them
  Uint drive_type = kDriveFixed;
  std::uint64_t total_bytes = 0;
};

// Clears volumes, file handles, failures and the call log. Windows, classes
// and message queues are kept: they belong to objects that may still live.
void ResetVolumes();
// Also forgets registered window classes.
void ResetClasses();

void AddVolume(const Volume& volume);
// Makes `handle` an open file on the volume enumerated as `guid_path`.
void SetFileHandle(std::uintptr_t handle, const std::u16string& guid_path);

// The next `times` calls (-1: every call) of `function` whose text argument
// equals `match` (empty: any) fail with `error` as the last-error value.
void FailCall(const std::string& function, Dword error, const std::u16string& match, int times);

// Every call made so far: the function's name and its text argument.
std::vector<std::pair<std::string, std::u16string>> Calls();
void ClearCalls();

int OpenFindHandles();
bool ClassRegistered(const std::u16string& name);
std::vector<Hwnd> Windows();
bool WindowExists(Hwnd window);
void* WindowProp(Hwnd window, const std::u16string& name);
// The window and the class GUID of each live device-notification registration.
std::vector<std::pair<Hwnd, Guid>> Notifications();

// Sends WM_DEVICECHANGE with `event` and a volume broadcast record to
// `window`, or to every window when it is null, the way the system's
// broadcast does: a window of the calling thread is called directly, any
// other one from its thread's message pump, waited for up to `timeout_ms`.
// Returns the number of windows that handled the message.
int SendDeviceChange(Hwnd window, WParam event, Dword device_type, Dword unit_mask, int timeout_ms);

}  // namespace kobal_win::control

#endif  // KOBAL_WINDOWS_PLATFORM_MEMORY_CONTROL_H_
