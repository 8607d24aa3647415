// The operating-system services the windows.volumes and windows.plugwatch
// modules call, declared with our own minimal types. Names and semantics
// follow the Windows functions of the same name, so a build for that platform
// can map this header onto the system's; this tree links the in-memory
// implementation of memory_platform.cc.
#ifndef KOBAL_WINDOWS_PLATFORM_WIN32_H_
#define KOBAL_WINDOWS_PLATFORM_WIN32_H_

#include <cstddef>
#include <cstdint>

namespace kobal_win {

using Char = char16_t;  // UTF-16 code unit
using Dword = std::uint32_t;
using Bool = int;
using Uint = unsigned int;
using Atom = std::uint16_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// Each handle kind is a pointer to its own incomplete struct, so one kind of handle cannot be
// passed where another is expected.
struct OpaqueHandle;
using Handle = OpaqueHandle*;
struct OpaqueWindow;
using Hwnd = OpaqueWindow*;
struct OpaqueModule;
using Hmodule = OpaqueModule*;
struct OpaqueNotify;
using Hdevnotify = OpaqueNotify*;

// All bits set. FindFirstVolumeW returns this, not null, on failure.
inline Handle const kInvalidHandleValue = reinterpret_cast<Handle>(~std::uintptr_t{0});

// Also bounds a device-notification filter, which may be at most 32 + 2 * 260 = 552 bytes.
constexpr Dword kMaxPath = 260;

// Error codes the modules test for or the platform reports.
constexpr Dword kErrorFileNotFound = 2;
constexpr Dword kErrorPathNotFound = 3;
constexpr Dword kErrorAccessDenied = 5;
constexpr Dword kErrorInvalidHandle = 6;
constexpr Dword kErrorNoMoreFiles = 18;
constexpr Dword kErrorInvalidParameter = 87;
constexpr Dword kErrorInvalidName = 123;
// GetVolumePathNamesForVolumeNameW reports this when the list does not fit or no buffer is given.
constexpr Dword kErrorMoreData = 234;
constexpr Dword kErrorInvalidWindowHandle = 1400;
constexpr Dword kErrorClassAlreadyExists = 1410;
constexpr Dword kErrorCannotFindWndClass = 1407;

// Drive types of GetDriveTypeW.
constexpr Uint kDriveUnknown = 0;
// What GetDriveTypeW returns for a path that matches no volume.
constexpr Uint kDriveNoRootDir = 1;
constexpr Uint kDriveRemovable = 2;
constexpr Uint kDriveFixed = 3;
constexpr Uint kDriveRemote = 4;
constexpr Uint kDriveCdrom = 5;
constexpr Uint kDriveRamdisk = 6;

// --- Volumes -----------------------------------------------------------------

Dword GetLastError();
// Sets only the calling thread's value.
void SetLastError(Dword code);

// Writes the first volume's GUID path with its NUL and returns a handle for FindNextVolumeW.
// FindVolumeClose then releases that handle.
Handle FindFirstVolumeW(Char* volume_name, Dword buffer_length);
Bool FindNextVolumeW(Handle find, Char* volume_name, Dword buffer_length);
Bool FindVolumeClose(Handle find);
Bool GetVolumeInformationByHandleW(Handle file, Char* volume_name, Dword volume_name_size,
                                   Dword* serial_number, Dword* max_component_length,
                                   Dword* file_system_flags, Char* file_system_name,
                                   Dword file_system_name_size);
// root_path must end in a backslash, or the call fails with an invalid name.
Bool GetVolumeInformationW(const Char* root_path, Char* volume_name, Dword volume_name_size,
                           Dword* serial_number, Dword* max_component_length,
                           Dword* file_system_flags, Char* file_system_name,
                           Dword file_system_name_size);
// `names` receives NUL-terminated paths followed by one more NUL; `returned`
// the length in characters that the full list needs, also on ERROR_MORE_DATA.
Bool GetVolumePathNamesForVolumeNameW(const Char* volume_name, Char* names, Dword length,
                                      Dword* returned);
Uint GetDriveTypeW(const Char* root_path);
Bool GetDiskFreeSpaceExW(const Char* directory, std::uint64_t* free_bytes_available,
                         std::uint64_t* total_bytes, std::uint64_t* total_free_bytes);

// --- Windows and messages --------------------------------------------------

using WndProc = LResult (*)(Hwnd, Uint, WParam, LParam);

// Must be exactly 80 bytes, and cbSize must say 80, or RegisterClassExW rejects the record.
struct WndClassExW {
  Uint cbSize;
  Uint style;
  WndProc lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  Hmodule hInstance;
  void* hIcon;
  void* hCursor;
  void* hbrBackground;
  const Char* lpszMenuName;
  const Char* lpszClassName;
  void* hIconSm;
};

struct Point {
  std::int32_t x;
  std::int32_t y;
};

// PostMessageW fills time and pt with zeros.
struct Msg {
  Hwnd hwnd;
  Uint message;
  WParam wParam;
  LParam lParam;
  Dword time;
  Point pt;
};

// DefWindowProcW answers this message with 1.
constexpr Uint kWmDeviceChange = 0x0219;
constexpr Uint kWmUser = 0x0400;
constexpr WParam kDbtDeviceArrival = 0x8000;
constexpr WParam kDbtDeviceQueryRemove = 0x8001;
constexpr WParam kDbtDeviceRemoveComplete = 0x8004;
constexpr WParam kDbtDevnodesChanged = 0x0007;
// The device type of a volume broadcast record, as SendDeviceChange builds one from a unit mask.
constexpr Dword kDbtDevtypVolume = 2;
// The only filter type RegisterDeviceNotificationW accepts.
constexpr Dword kDbtDevtypDeviceInterface = 5;
// The only flags value RegisterDeviceNotificationW accepts.
constexpr Dword kDeviceNotifyWindowHandle = 0;
constexpr Uint kPmRemove = 1;
// Accepted, but it has no effect, since no module reference count is kept.
constexpr Dword kGetModuleHandleExFlagUnchangedRefcount = 2;
// Required: GetModuleHandleExW fails with an invalid parameter without it.
constexpr Dword kGetModuleHandleExFlagFromAddress = 4;
// The bit pattern 0x80000000 as an int, the most negative 32-bit value. CreateWindowExW stores
// coordinates as given.
constexpr int kCwUseDefault = static_cast<int>(0x80000000u);

// 16 bytes, 4 + 2 + 2 + 8, with no padding between members.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

// The header every device broadcast starts with.
struct DevBroadcastHdr {
  // The record's full length in bytes, including whatever follows the header.
  Dword dbch_size;
  Dword dbch_devicetype;
  Dword dbch_reserved;
};

struct DevBroadcastVolume {
  Dword dbcv_size;
  Dword dbcv_devicetype;
  Dword dbcv_reserved;
  Dword dbcv_unitmask;
  std::uint16_t dbcv_flags;
};

// 4 + 4 + 4 + 16 + 2 = 30 bytes, padded to 32 by the 4-byte alignment of its Dword members.
// dbcc_name runs past its declared array for as many characters as dbcc_size allows.
struct DevBroadcastDeviceInterfaceW {
  Dword dbcc_size;
  Dword dbcc_devicetype;
  Dword dbcc_reserved;
  Guid dbcc_classguid;
  Char dbcc_name[1];
};

// {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}: the volume device-interface class.
inline constexpr Guid kGuidDevinterfaceVolume = {
    0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// The system's layouts on 64-bit Windows, which the records above must match
// byte for byte.
static_assert(sizeof(WndClassExW) == 80, "WNDCLASSEXW is 80 bytes");
// Checked at compile time, so a change to any member type fails the build instead of shifting the
// bytes that are read by offset.
static_assert(sizeof(DevBroadcastDeviceInterfaceW) == 32, "the filter record is 32 bytes");
static_assert(offsetof(DevBroadcastDeviceInterfaceW, dbcc_classguid) == 12 &&
                  offsetof(DevBroadcastDeviceInterfaceW, dbcc_name) == 28,
              "filter members at their offsets");
static_assert(offsetof(DevBroadcastHdr, dbch_devicetype) == 4, "broadcast type at offset 4");
static_assert(offsetof(DevBroadcastVolume, dbcv_unitmask) == 12, "unit mask at offset 12");

Bool GetModuleHandleExW(Dword flags, const void* address, Hmodule* module);
Atom RegisterClassExW(const WndClassExW* window_class);
Hwnd CreateWindowExW(Dword ex_style, const Char* class_name, const Char* window_name, Dword style,
                     int x, int y, int width, int height, Hwnd parent, void* menu, Hmodule instance,
                     void* param);
Bool DestroyWindow(Hwnd window);
Bool SetPropW(Hwnd window, const Char* name, void* data);
void* GetPropW(Hwnd window, const Char* name);
void* RemovePropW(Hwnd window, const Char* name);
// `filter` must be a device-interface record declaring 32 to 552 bytes, `flags` must be the
// window-handle value, and the recipient must exist.
Hdevnotify RegisterDeviceNotificationW(Hwnd recipient, const void* filter, Dword flags);
Bool UnregisterDeviceNotification(Hdevnotify handle);
LResult DefWindowProcW(Hwnd window, Uint message, WParam wparam, LParam lparam);
Bool WaitMessage();
Bool PeekMessageW(Msg* msg, Hwnd window, Uint filter_min, Uint filter_max, Uint remove);
Bool TranslateMessage(const Msg* msg);
// Returns the procedure's result, or 0 when the window no longer exists.
LResult DispatchMessageW(const Msg* msg);
Bool PostMessageW(Hwnd window, Uint message, WParam wparam, LParam lparam);

}  // namespace kobal_win

#endif  // KOBAL_WINDOWS_PLATFORM_WIN32_H_
