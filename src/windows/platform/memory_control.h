// Test controls of the in-memory platform: they set up the volume table, make
// chosen calls fail, record and inspect the calls and windows, and deliver
// device broadcasts. They live in a test-only library (memory_control.cc),
// never in the modules a host loads; loading that library starts the call
// record.
#ifndef KOBAL_WINDOWS_PLATFORM_MEMORY_CONTROL_H_
#define KOBAL_WINDOWS_PLATFORM_MEMORY_CONTROL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "windows/platform/memory_machine.h"
#include "windows/platform/win32.h"

namespace kobal_win::control {

using Volume = machine::Volume;

// Clears volumes, file handles, failures and the call record. Windows,
// classes and message queues are kept: they belong to objects that may still
// live.
void ResetVolumes();
// Also forgets registered window classes.
void ResetClasses();

void AddVolume(const Volume& volume);
// Makes `handle` an open file on the volume enumerated as `guid_path`.
void SetFileHandle(std::uintptr_t handle, const std::u16string& guid_path);

// Of the calls of `function` whose text argument equals `match` (empty: any),
// lets the next `after` through and makes the `times` after them (-1: all)
// fail with `error` as the last-error value. Only calls that can fail do.
void FailCall(const std::string& function, Dword error, const std::u16string& match, int times,
              int after = 0);

// Every call made since the record was last cleared: the function's name and
// its text argument.
std::vector<std::pair<std::string, std::u16string>> Calls();
void ClearCalls();

int OpenFindHandles();
std::optional<machine::WindowClass> Class(const std::u16string& name);
std::vector<Hwnd> Windows();
std::optional<machine::Creation> WindowCreation(Hwnd window);
void* WindowProp(Hwnd window, const std::u16string& name);
// Each live device-notification registration.
std::vector<machine::Notification> Notifications();

// Sends WM_DEVICECHANGE with `event` and `record` as its broadcast record to
// `window`, or, as the system's broadcast does, to every window that is not
// message-only when it is null. A window of another thread is waited for up
// to `timeout_ms`. Returns the number of windows that handled the message.
int SendDeviceChange(Hwnd window, WParam event, const std::vector<unsigned char>& record,
                     int timeout_ms);
// The same with a volume broadcast record of `device_type` and `unit_mask`.
int SendDeviceChange(Hwnd window, WParam event, Dword device_type, Dword unit_mask, int timeout_ms);

}  // namespace kobal_win::control

#endif  // KOBAL_WINDOWS_PLATFORM_MEMORY_CONTROL_H_
