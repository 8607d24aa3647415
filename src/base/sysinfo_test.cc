#include "base/sysinfo.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/capture_stderr.h"
#include "testing/fresh_process.h"

namespace {

using ::testing::HasSubstr;

using ::kobal::testing::CaptureStderrOf;
using ::kobal::testing::InFreshProcess;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(SysinfoTest, StubReportsThreeTimes) {
  if (!InFreshProcess()) return;  // a stub reports only its first calls of a process
  int64_t result = 0;
  const std::string out = CaptureStderrOf([&] {
    for (int i = 0; i < 5; ++i) result += FreeMem();
  });
  EXPECT_EQ(result, -5);
  EXPECT_EQ(Count(out, "FreeMem(): OS not supported\n"), 3) << out;
  // An ordinary ERROR line from the reporting unit.
  EXPECT_THAT(out, testing::ContainsRegex("E[0-9]{4} [^\n]* sysinfo:[0-9]+\\] FreeMem"));
}

TEST(SysinfoTest, StubResults) {
  if (!InFreshProcess()) return;  // a stub reports only its first calls of a process
  const std::string out = CaptureStderrOf([] {
    EXPECT_EQ(VirtualProcessSize(), 0);
    EXPECT_FALSE(GetMemoryStats());
    EXPECT_EQ(GetProcessThreadCount(), -1);
    double load = 7.5;
    SystemLoadAverageForTimeRange(5, &load);
    EXPECT_EQ(load, 7.5);
    double l1 = 1, l5 = 5, l15 = 15;
    SystemLoadAverageForTimeRange(&l1, &l5, &l15);
    EXPECT_EQ(l1 + l5 + l15, 21);
    EXPECT_EQ(BootTime(), 0);
    EXPECT_EQ(MemoryUsage(), -1);
    EXPECT_EQ(MemoryUsage(getpid()), -1);
    EXPECT_EQ(VirtualMemorySize(), -1);
    EXPECT_EQ(CommandLine(), 0);
    EXPECT_FALSE(ProcessList());
    EXPECT_EQ(ProcessGroup(), 0);
    EXPECT_EQ(ProcessExePath(), "");
    EXPECT_EQ(Nice(), -2147483647);
    EXPECT_EQ(ThreadGroup(), 0);
    EXPECT_EQ(ProcessPageFaults(), 0);
    EXPECT_EQ(NumOpenFDs(), -1);
  });
  for (const char* message :
       {"VirtualProcessSize(): OS not supported", "GetMemoryStats(): OS not supported",
        "GetProcessThreadCount(): OS not supported", "BootTime(): OS not supported",
        "MemoryUsage(): OS not supported", "VirtualMemorySize(): OS not supported",
        "CommandLine(): OS not supported", "ProcessList: OS not supported",
        "ProcessGroup(): OS not supported", "ProcessExePath(): OS not supported",
        "Nice(): OS not supported", "ThreadGroup(): OS not supported",
        "ProcessPageFaults(): OS not supported", "NumOpenFDs: OS not supported"}) {
    EXPECT_THAT(out, HasSubstr(std::string("] ") + message + "\n"));
  }
  // The two load-average overloads share one message and counter.
  EXPECT_EQ(Count(out, "SystemLoadAverageForTimeRange(): OS not supported"), 2);
  EXPECT_EQ(Count(out, "MemoryUsage(): OS not supported"), 2);
}

TEST(SysinfoTest, SharedCountersAndRateGates) {
  if (!InFreshProcess()) return;  // a stub reports only its first calls of a process
  const std::string out = CaptureStderrOf([] {
    EXPECT_EQ(MemoryUsage(), -1);
    EXPECT_EQ(MemoryUsageCached(), -1);
    EXPECT_EQ(MemoryUsage(), -1);
    EXPECT_EQ(MemoryUsageCached(), -1);
  });
  EXPECT_EQ(Count(out, "MemoryUsage(): OS not supported"), 3) << out;

  // The cached form reports at most once per 300 seconds.
  const std::string cached = CaptureStderrOf([] {
    EXPECT_EQ(VirtualProcessSizeCached(), 0);
    EXPECT_EQ(VirtualProcessSizeCached(), 0);
    EXPECT_EQ(VirtualProcessSizeCached(), 0);
  });
  EXPECT_EQ(Count(cached, "VirtualProcessSize(): OS not supported"), 1) << cached;
}

TEST(SysinfoTest, MemoryStatsByAge) {
  if (!InFreshProcess()) return;  // a stub reports only its first calls of a process
  MemoryStats stats;
  stats.values[2] = 9;
  std::string out = CaptureStderrOf([&] { EXPECT_FALSE(GetMemoryStats(&stats, 0)); });
  EXPECT_THAT(out, HasSubstr("GetMemoryStats(): OS not supported"));
  EXPECT_EQ(stats.values[2], 9);
  out = CaptureStderrOf([&] { EXPECT_TRUE(GetMemoryStats(&stats, INT_MAX)); });
  EXPECT_EQ(out, "");
  for (int64_t v : stats.values) EXPECT_EQ(v, 0);
}

TEST(SysinfoTest, TimeStubsRawLogEveryCall) {
  const std::string out = CaptureStderrOf([] {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ProcessCpuTime(), absl::ZeroDuration());
    }
    EXPECT_EQ(ProcessUserTime(), absl::ZeroDuration());
    EXPECT_EQ(ProcessSystemTime(), absl::ZeroDuration());
    EXPECT_EQ(ThreadCpuTime(), absl::ZeroDuration());
    EXPECT_EQ(ProcessStartTime(), absl::InfinitePast());
  });
  EXPECT_EQ(Count(out, "] RAW: OS not supported\n"), 8) << out;
  EXPECT_THAT(out, testing::ContainsRegex("^E0000 [^\n]* sysinfo:[0-9]+\\] RAW: "));
}

TEST(SysinfoTest, ThreadIds) {
  const uint32_t main_id = CurrentThreadId();
  EXPECT_EQ(CurrentThreadId(), main_id);
  EXPECT_EQ(main_id, static_cast<uint32_t>(getpid()));  // the main thread's id is the pid
  uint32_t other_id = 0, other_again = 1;
  std::thread t([&] {
    other_id = CurrentThreadId();
    other_again = CurrentThreadId();
  });
  t.join();
  EXPECT_NE(other_id, main_id);
  EXPECT_EQ(other_id, other_again);
}

// A forked child is a new process whose only thread has a new id; its log
// lines must not carry the id its parent's thread had cached.
TEST(SysinfoTest, ForkedChildSeesItsOwnThreadId) {
  const uint32_t parent_id = CurrentThreadId();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t ids[2] = {CurrentThreadId(), 0};
    {
      base_logging::LogMessage message(__FILE__, __LINE__, base_logging::INFO);
      ids[1] = message.data().thread_id();
      message.SendTo(nullptr, /*also=*/false);  // nowhere: only the record matters
    }
    (void)!write(fds[1], ids, sizeof(ids));
    _exit(0);
  }
  close(fds[1]);
  uint32_t ids[2] = {0, 0};
  ASSERT_EQ(read(fds[0], ids, sizeof(ids)), static_cast<ssize_t>(sizeof(ids)));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ids[0], static_cast<uint32_t>(child));  // the child's only thread has the pid as id
  EXPECT_EQ(ids[1], static_cast<uint32_t>(child));
  EXPECT_EQ(CurrentThreadId(), parent_id);
}

TEST(SysinfoTest, PhysicalMemory) {
  const uint64_t bytes = PhysicalMemory();
  EXPECT_GT(bytes, uint64_t{64} << 20);
  EXPECT_EQ(PhysicalMemory(), bytes);
}

TEST(SysinfoTest, ProcessList) {
  EXPECT_EQ(ParentProcessId(static_cast<uint32_t>(getpid())), static_cast<uint32_t>(getppid()));
  base_platform::ProcessEntry entry;
  ASSERT_TRUE(FindProcessEntry(static_cast<uint32_t>(getpid()), &entry));
  EXPECT_EQ(entry.process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(entry.exe_file, program_invocation_short_name);
  EXPECT_EQ(ProcessExecutableName(static_cast<uint32_t>(getpid())), program_invocation_short_name);

  // Process ids never reach this value on Linux (the maximum is 2^22).
  const uint32_t missing = 0xFFFFFFF0u;
  EXPECT_FALSE(FindProcessEntry(missing, &entry));
  EXPECT_EQ(ParentProcessId(missing), 0u);
  EXPECT_EQ(ProcessExecutableName(missing), "");
}

}  // namespace
