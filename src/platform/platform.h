// The operating-system services the runtime uses, in one place. The product
// was written against Windows; this build runs on Linux, and every call to the
// kernel or the C library's platform-specific parts goes through here.
#ifndef KOBAL_PLATFORM_PLATFORM_H_
#define KOBAL_PLATFORM_PLATFORM_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kobal {
namespace platform {

// Error numbers are the C library's symbolic constants (EPERM, ENOENT, ...)
// from <cerrno>; their values are Linux's, not the Windows run time's.

namespace internal {

// The calling thread's id once it has been read, 0 before. Plain __thread
// data rather than thread_local, so that reading it from other files needs
// no initialisation check.
extern __thread uint64_t cached_thread_id;

// Asks the kernel for the calling thread's id and caches it.
uint64_t ReadCurrentThreadId();

}  // namespace internal

// The kernel's identifier of the calling thread (gettid), the same number
// Python's threading.get_native_id() reports. Inline: every log line and
// every thread check reads it.
inline uint64_t CurrentThreadId() {
  const uint64_t id = internal::cached_thread_id;
  return id != 0 ? id : internal::ReadCurrentThreadId();
}

// Nanoseconds on the monotonic clock.
int64_t SteadyTimeNs();

// The wall clock as 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
int64_t SystemTimeTicks();

// Reentrant conversion of seconds since the epoch to local broken-down time.
// Returns 0 on success or an error number. Negative times and times past the
// end of the year 3000 are refused with EINVAL, and every field of `result` is
// then set to -1.
int LocalTime(int64_t seconds, std::tm* result);

// Names the calling thread for debuggers and process listings. The kernel
// keeps at most 15 characters; longer names are cut.
void SetCurrentThreadName(const char* name);

// The virtual-memory page size, read once.
size_t PageSize();

// A read-write stack region of `size` bytes (a whole number of pages) whose
// lowest page is inaccessible, so that an overflowing stack faults instead of
// writing into its neighbour. Returns the lowest address of the region, or
// null when the memory cannot be had.
void* AllocateGuardedStack(size_t size);

// Releases a region from AllocateGuardedStack; `size` is the size it was
// allocated with. Null is accepted and ignored.
void FreeGuardedStack(void* base, size_t size);

// True when a debugger (a tracer) is attached to this process.
bool IsDebuggerAttached();

// Stops in an attached debugger. Without one it does nothing: a bare
// breakpoint trap would kill the host process.
void DebugBreak();

}  // namespace platform
}  // namespace kobal

#endif  // KOBAL_PLATFORM_PLATFORM_H_
