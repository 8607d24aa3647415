// The state behind the in-memory platform of win32.h, shared with the test
// controls of memory_control.h, which live in a test-only library. The
// platform library owns the one Machine; the windows.* modules never include
// this header and reach the platform through win32.h alone.
//
// Like the system, the machine ties windows and message queues to the thread
// that made them: they end with that thread, and thread numbers are never
// reused, so a later thread cannot inherit an ended one's windows or messages.
#ifndef KOBAL_WINDOWS_PLATFORM_MEMORY_MACHINE_H_
#define KOBAL_WINDOWS_PLATFORM_MEMORY_MACHINE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "windows/platform/win32.h"

namespace kobal_win::machine {

using ThreadId = std::uint64_t;  // 1, 2, ... in order of first use; never reused

// The parent that makes a window message-only: such a window receives no
// broadcasts.
inline Hwnd const kHwndMessage = reinterpret_cast<Hwnd>(static_cast<std::intptr_t>(-3));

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

// What RegisterClassExW was given, as the system keeps it.
struct WindowClass {
  Uint size = 0;  // cbSize
  Uint style = 0;
  WndProc proc = nullptr;
  Hmodule instance = nullptr;
};

// The arguments of CreateWindowExW.
struct Creation {
  Dword ex_style = 0;
  bool has_name = false;
  std::u16string name;
  Dword style = 0;
  int x = 0, y = 0, width = 0, height = 0;
  Hwnd parent = nullptr;
  void* menu = nullptr;
  Hmodule instance = nullptr;
  void* param = nullptr;
};

struct Window {
  std::u16string class_name;
  WndProc proc = nullptr;
  Creation creation;
  std::map<std::u16string, void*> props;
  ThreadId thread = 0;
};

struct Notification {
  Hwnd recipient = nullptr;
  std::vector<unsigned char> filter;  // the filter record, as many bytes as it declares
};

// A message sent from another thread. Its record lives here so that a sender
// that gave up waiting leaves nothing dangling.
struct Sent {
  enum class State { kQueued, kRunning, kDone, kDropped };
  Hwnd window = nullptr;
  Uint message = 0;
  WParam wparam = 0;
  std::vector<unsigned char> record;  // lparam points at its bytes
  State state = State::kQueued;
};

// The message queue of one live thread.
struct Queue {
  std::deque<Msg> posted;
  bool new_posted = false;  // a message was posted since the last look at the queue
  std::deque<std::shared_ptr<Sent>> sent;
};

// Sees every platform call before it acts, with the machine's lock held; it
// must not call back into the platform.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // `function` is about to run with `arg`, the text form of its main
  // argument. Returning true, with `*error` set, makes a call that can fail
  // fail with that last-error value.
  virtual bool Fails(const char* function, const std::u16string& arg, Dword* error) = 0;
};

struct Machine {
  std::mutex mu;
  std::condition_variable cv;  // a posted or sent message, or a sent one done

  std::vector<Volume> volumes;
  std::map<std::uintptr_t, std::u16string> file_handles;  // open file -> volume GUID path
  std::map<Handle, std::size_t> finds;                    // enumeration -> next volume
  std::uintptr_t next_handle = 0x100;

  std::map<std::u16string, WindowClass> classes;
  std::map<Hwnd, Window> windows;
  std::uintptr_t next_window = 0x80000000u;
  std::map<Hdevnotify, Notification> notifications;
  std::map<ThreadId, Queue> queues;  // live threads only

  CallObserver* observer = nullptr;  // set by test controls only
};

// The process's machine; it outlives every module's teardown.
Machine& TheMachine();

// The calling thread's number. Its first use ties the thread's end to the
// end of its windows and queue.
ThreadId CurrentThread();

// Sends `message` to `window` and returns once its procedure has run, with
// lparam pointing at a copy of the `size` bytes at `record`, as the system's
// SendMessageTimeoutW: a window of the calling thread is called directly; a
// window of another thread is called from that thread's message wait or peek,
// waited for up to `timeout_ms` before it starts. False when the window does
// not exist, the wait timed out, or the window's thread ended first.
bool SendMessageTimeout(Hwnd window, Uint message, WParam wparam, const void* record,
                        std::size_t size, int timeout_ms);

}  // namespace kobal_win::machine

#endif  // KOBAL_WINDOWS_PLATFORM_MEMORY_MACHINE_H_
