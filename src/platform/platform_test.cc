/*
 * Tests the Linux platform layer: the cached thread id across threads and fork, both clocks, the
 * LocalTime range and its error fields, thread naming and its 15-character cut, guarded stacks
 * with their size rules and faulting guard page, and DebugBreak without a tracer. The fork and
 * death tests run code in a child process and learn the result through a pipe or the child's fate.
 */
#include "platform/platform.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace kobal {
namespace platform {
namespace {

TEST(PlatformTest, ThreadIdIsTheKernelIdOfEachThread) {
  EXPECT_EQ(CurrentThreadId(), static_cast<uint64_t>(syscall(SYS_gettid)));
  // The second call returns the id cached by the first.
  EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
  uint64_t other = 0;
  // A new thread starts with its own zero cache, so it asks the kernel and gets a different id.
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, CurrentThreadId());
}

TEST(PlatformTest, ForkedChildSeesItsOwnThreadId) {
  // Called before fork so the parent's cache is filled and the fork handler registered; the child
  // inherits that cached id, which the handler must clear.
  const uint64_t parent = CurrentThreadId();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child answers through the pipe and leaves with _exit, skipping exit handlers and stdio
  // flushing inherited from the parent.
  if (child == 0) {
    const char ok = CurrentThreadId() == static_cast<uint64_t>(syscall(SYS_gettid)) &&
                            CurrentThreadId() != parent
                        ? 1
                        : 0;
    (void)!write(pipe_fds[1], &ok, 1);
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has written its one byte.
  ASSERT_EQ(read(pipe_fds[0], &ok, 1), 1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(ok, 1);
}

TEST(PlatformTest, ClocksAdvance) {
  const int64_t steady = SteadyTimeNs();
  const int64_t ticks = SystemTimeTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(SteadyTimeNs() - steady, 2000000);
  // 10,000 ticks of 100 ns is 1 ms, half the sleep.
  EXPECT_GE(SystemTimeTicks() - ticks, 10000);
  // 100-ns ticks since the epoch: after 2020 and before 2100.
  EXPECT_GT(ticks, int64_t{1577836800} * 10000000);
  EXPECT_LT(ticks, int64_t{4102444800} * 10000000);
}

TEST(PlatformTest, LocalTimeRange) {
  // With TZ set to UTC, local time equals UTC, so the expected fields are fixed.
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  // 86400 + 3661 seconds is one day plus 1 h 1 min 1 s: 1970-01-02 01:01:01, so tm_year is 70 and
  // tm_mday 2.
  EXPECT_EQ(LocalTime(86400 + 3661, &tm), 0);
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_mday, 2);
  EXPECT_EQ(tm.tm_hour, 1);
  EXPECT_EQ(tm.tm_min, 1);
  EXPECT_EQ(tm.tm_sec, 1);
  EXPECT_EQ(LocalTime(32535215999, &tm), 0);
  std::tm rejected{};
  // One second past the last accepted one is refused, and the fields are set to -1.
  EXPECT_EQ(LocalTime(32535216000, &rejected), EINVAL);
  EXPECT_EQ(rejected.tm_year, -1);
  EXPECT_EQ(rejected.tm_isdst, -1);
  EXPECT_EQ(LocalTime(-1, &rejected), EINVAL);
  EXPECT_EQ(LocalTime(0, nullptr), EINVAL);
}

TEST(PlatformTest, ThreadNameIsSetAndCut) {
  std::string short_name;
  std::string long_name;
  std::thread([&] {
    char buffer[32] = {};
    SetCurrentThreadName("Tolm");
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    short_name = buffer;
    // 27 characters; only the first 15 survive.
    SetCurrentThreadName("AVeryLongExecutorThreadName");
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    long_name = buffer;
    // Null is ignored and leaves the name as it was.
    SetCurrentThreadName(nullptr);
  }).join();
  EXPECT_EQ(short_name, "Tolm");
  EXPECT_EQ(long_name, "AVeryLongExecut");
}

TEST(PlatformTest, GuardedStackIsWritableAboveItsGuardPage) {
  const size_t page = PageSize();
  ASSERT_GT(page, 0u);
  // A page size is a power of two, so clearing its lowest set bit leaves 0.
  ASSERT_EQ(page & (page - 1), 0u);
  const size_t size = 32 * page;
  char* base = static_cast<char*>(AllocateGuardedStack(size));
  ASSERT_NE(base, nullptr);
  // Writes every byte above the guard page; the lowest page is left untouched.
  std::memset(base + page, 0xab, size - page);
  EXPECT_EQ(static_cast<unsigned char>(base[size - 1]), 0xab);
  FreeGuardedStack(base, size);
  FreeGuardedStack(nullptr, size);
}

TEST(PlatformTest, GuardedStackRefusesSizesWithoutRoomAboveTheGuard) {
  const size_t page = PageSize();
  EXPECT_EQ(AllocateGuardedStack(0), nullptr);
  // One page would be all guard, leaving no usable stack.
  EXPECT_EQ(AllocateGuardedStack(page), nullptr);
  // Three pages plus one byte is not a whole number of pages.
  EXPECT_EQ(AllocateGuardedStack(3 * page + 1), nullptr);
}

TEST(PlatformDeathTest, WritingIntoTheGuardPageFaults) {
  // The threadsafe style re-runs the test binary for the death statement, since earlier tests
  // started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t size = 8 * PageSize();
  // Writes the last byte of the guard page, which must fault; any message is accepted.
  EXPECT_DEATH(
      {
        volatile char* base = static_cast<volatile char*>(AllocateGuardedStack(size));
        base[PageSize() - 1] = 1;
      },
      "");
}

TEST(PlatformTest, DebugBreakWithoutDebuggerReturns) {
  // Fails under a debugger, where DebugBreak would stop instead of returning.
  ASSERT_FALSE(IsDebuggerAttached()) << "run without a debugger";
  DebugBreak();
  SUCCEED();
}

}  // namespace
}  // namespace platform
}  // namespace kobal
