#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/steady_clock_override.h"

namespace kobal {
namespace platform {

namespace internal {

// Cached because it is read for every log line and thread check. A forked
// child's thread has a new id, so the cache is dropped there.
__thread uint64_t cached_thread_id = 0;

}  // namespace internal

namespace {

void ForgetThreadIdInChild() { internal::cached_thread_id = 0; }

}  // namespace

namespace internal {

uint64_t ReadCurrentThreadId() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild), true);
  (void)registered;
  // gettid() needs glibc 2.30; the system call works everywhere.
  cached_thread_id = static_cast<uint64_t>(syscall(SYS_gettid));
  return cached_thread_id;
}

}  // namespace internal

int64_t SteadyTimeNs() {
  if (SteadyClockFunction clock = SteadyClockForTesting()) return clock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t SystemTimeTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int LocalTime(int64_t seconds, std::tm* result) {
  // The product's C run time accepts 0 up to the last second of the year
  // 3000 (UTC); keep that range so that callers see the same errors.
  constexpr int64_t kLastSecond = 32535215999;  // 3000-12-31 23:59:59 UTC
  if (result == nullptr) return EINVAL;
  if (seconds < 0 || seconds > kLastSecond) {
    std::memset(result, 0, sizeof(*result));
    result->tm_sec = result->tm_min = result->tm_hour = -1;
    result->tm_mday = result->tm_mon = result->tm_year = -1;
    result->tm_wday = result->tm_yday = result->tm_isdst = -1;
    return EINVAL;
  }
  const time_t t = static_cast<time_t>(seconds);
  errno = 0;
  if (localtime_r(&t, result) == nullptr) return errno != 0 ? errno : EINVAL;
  return 0;
}

void SetCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  // The kernel takes at most 15 characters and refuses longer names.
  char shortened[16];
  std::strncpy(shortened, name, sizeof(shortened) - 1);
  shortened[sizeof(shortened) - 1] = '\0';
  pthread_setname_np(pthread_self(), shortened);
}

size_t PageSize() {
  static const size_t page_size = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page_size;
}

void* AllocateGuardedStack(size_t size) {
  const size_t page = PageSize();
  if (size < 2 * page || size % page != 0) return nullptr;
  void* base =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, size);
    return nullptr;
  }
  return base;
}

void FreeGuardedStack(void* base, size_t size) {
  if (base != nullptr) munmap(base, size);
}

bool IsDebuggerAttached() {
  // Plain system calls only: this runs where a debugger is wanted, possibly
  // with a broken heap.
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t length = 0;
  while (length < sizeof(buffer) - 1) {
    const ssize_t n = read(fd, buffer + length, sizeof(buffer) - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  buffer[length] = '\0';
  const char* field = std::strstr(buffer, "TracerPid:");
  if (field == nullptr) return false;
  field += std::strlen("TracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  return *field >= '1' && *field <= '9';
}

void DebugBreak() {
  if (IsDebuggerAttached()) raise(SIGTRAP);
}

}  // namespace platform
}  // namespace kobal
