/*
 * Tests the Linux system-information layer against the live process: its own thread and process
 * ids, its parent, the process list walked twice, TempPath under four TMPDIR settings, path and
 * memory queries, and silent debugger output with no tracer. Each test reads real kernel state, so
 * expectations compare against getpid, getppid and similar calls made in the same process.
 */
#include "platform/base_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace base_platform {
namespace {

// Google Test runs tests on the main thread, whose kernel thread id equals the process id.
TEST(BaseSystemTest, ThreadIdOfMainThreadIsPid) {
  EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(getpid()));
}

TEST(BaseSystemTest, ProcessRowSurvivesOddCommandNames) {
  // The kernel's command name may hold spaces and parentheses; the parent id
  // after it must still be read correctly.
  char old_name[32] = {};
  prctl(PR_GET_NAME, old_name);
  // Seven characters, under the kernel's 15-character limit, so the name is stored whole.
  prctl(PR_SET_NAME, "x) (y z");
  ProcessEntry entry;
  const bool found = ReadProcessEntry(static_cast<uint32_t>(getpid()), &entry);
  // Restored before any assertion can return early, so later tests see the usual name.
  prctl(PR_SET_NAME, old_name);
  ASSERT_TRUE(found);
  EXPECT_EQ(entry.process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(entry.parent_process_id, static_cast<uint32_t>(getppid()));
  // The row was read while renamed, yet must match the invocation name, so exe_file is not taken
  // from the command name.
  EXPECT_EQ(entry.exe_file, program_invocation_short_name);
}

TEST(BaseSystemTest, SnapshotListsThisProcessAndItsParent) {
  ProcessSnapshot snapshot;
  ASSERT_TRUE(snapshot.valid());
  bool self = false, parent = false;
  int rows = 0;
  ProcessEntry entry;
  for (bool ok = snapshot.First(&entry); ok; ok = snapshot.Next(&entry)) {
    ++rows;
    self |= entry.process_id == static_cast<uint32_t>(getpid());
    parent |= entry.process_id == static_cast<uint32_t>(getppid());
  }
  EXPECT_TRUE(self);
  EXPECT_TRUE(parent);
  // First() restarts the walk.
  int again = 0;
  for (bool ok = snapshot.First(&entry); ok; ok = snapshot.Next(&entry)) ++again;
  EXPECT_GT(again, 0);
  // Processes may start or end between the two walks, so the counts need only be close: with 200
  // rows, within 105.
  EXPECT_NEAR(again, rows, rows / 2 + 5);
  // An id no running process has, so the direct read reports absence.
  EXPECT_FALSE(ReadProcessEntry(0xFFFFFFF0u, &entry));
}

TEST(BaseSystemTest, TempPath) {
  struct Case {
    const char* tmpdir;  // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/x", "/var/x/"}, {"/var/y/", "/var/y/"}};
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(TempPath(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(BaseSystemTest, PathExistsAndMemory) {
  EXPECT_TRUE(PathExists("/"));
  EXPECT_FALSE(PathExists("/no/such/path/here"));
  // At least 1 MiB, which also rules out the 0 returned when the size is unknown.
  EXPECT_GT(TotalPhysicalMemory(), uint64_t{1} << 20);
}

TEST(BaseSystemTest, DebuggerOutputWithoutTracerWritesNothing) {
  // Flushed first so output buffered earlier is not captured.
  fflush(stderr);
  testing::internal::CaptureStderr();
  // A marker value: the call must leave errno as it found it.
  errno = EDOM;
  DebuggerOutput("for the debugger\n");
  EXPECT_EQ(errno, EDOM);
  fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace base_platform
