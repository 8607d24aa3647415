/*
 * Tests the start sequence of the base library and the helpers around it. Covered are the report
 * and flag handling of InitOrvane, the fatal second call, the identity notes, the checks on calls
 * made before InitOrvane returns and their allow-list, kernel version parsing, the main-thread
 * record, the post-initialization hook and the timing note for slow initializers. Init passes an
 * argument list through InitOrvane or InitOrvaneSkippingIdentity and returns the captured stderr.
 * Every test that touches once-per-process state returns early unless InFreshProcess() is true.
 * Death tests run the fatal call in a child process, so state set earlier in the same test stays
 * in place afterwards.
 */
#include "base/init_orvane.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/usage.h"
#include "base/orvaneinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"
#include "testing/fresh_process.h"
#include "testing/temp_file.h"

// The placeholder initializers are declared here so that the tests can name them in
// REQUIRE_MODULE_INITIALIZED and ORVANE_INITIALIZER_OBJECT.
DECLARE_MODULE_INITIALIZER(command_line_flags_parsing);
DECLARE_MODULE_INITIALIZER(command_line_flags_parsed);

namespace {

using ::kobal::testing::InFreshProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// InitOrvane runs once per process, and so do the main-thread record, the
// post-initialization hook and the reports of early calls: the tests of those
// run in a process of their own. The fixture puts back the flags.
class InitOrvaneTest : public ::kobal::testing::BaseStateTest {};

// Runs InitOrvane (or the variant without identity notes) on `args` and
// returns what it wrote to standard error.
std::string Init(std::vector<const char*> args, const char* usage = nullptr, bool identity = true) {
  // The arguments are kept in a static heap vector that is never freed, so the argv pointers
  // handed to InitOrvane stay valid after Init returns.
  static std::vector<const char*>* storage = new std::vector<const char*>;
  *storage = args;
  int argc = static_cast<int>(storage->size());
  char** argv = const_cast<char**>(storage->data());
  // Capturing starts before the call, so the whole start-up report written to stderr ends up in
  // the returned string.
  testing::internal::CaptureStderr();
  if (identity) {
    InitOrvane(usage, &argc, &argv, true);
  } else {
    InitOrvaneSkippingIdentity(usage, &argc, &argv, true);
  }
  return testing::internal::GetCapturedStderr();
}

TEST_F(InitOrvaneTest, StartSequenceAndReport) {
  // The body runs only where InFreshProcess() is true, because InitOrvane can run only once in a
  // process.
  if (!InFreshProcess()) return;
  // Before InitOrvane the flags are not yet parsed and the start-time text is empty.
  EXPECT_FALSE(CommandLineFlagsParsed());
  EXPECT_STREQ(GetStartTimeText(), "");
  const std::string err = Init({"prog", "pos"}, "my usage text");
  EXPECT_TRUE(CommandLineFlagsParsed());
  const std::string start = GetStartTimeText();
  // ctime text has 24 characters once its newline is removed; the check only asks for at least 20.
  EXPECT_GE(start.size(), 20u);
  EXPECT_EQ(start.find('\n'), std::string::npos);
  EXPECT_EQ(absl::ProgramUsageMessage(), "my usage text");
  EXPECT_TRUE(IsMainThread());
  // The kernel version line of this platform is the "not available" text, not a real version.
  EXPECT_THAT(err, HasSubstr("<The kernel version is not available on this platform>"));
  EXPECT_THAT(err, HasSubstr("Command line arguments:"));
  EXPECT_THAT(err, HasSubstr("argv[0]: 'prog'"));
  EXPECT_THAT(err, HasSubstr("argv[1]: 'pos'"));
  EXPECT_THAT(err, HasSubstr("Process id "));
  // The working directory is reported as an absolute path, so the text continues with '/'.
  EXPECT_THAT(err, HasSubstr("Current working directory /"));
  EXPECT_THAT(err, HasSubstr("Build tool: "));
  EXPECT_THAT(err, HasSubstr("Build target: "));
  EXPECT_THAT(err, HasSubstr("Built on "));
  // InitOrvane marks the placeholder initializer done itself; it cannot be required directly.
  EXPECT_TRUE(ORVANE_INITIALIZER_OBJECT(module, command_line_flags_parsed).done());
}

TEST_F(InitOrvaneTest, SecondCallIsFatal) {
  if (!InFreshProcess()) return;
  Init({"prog"});
  const char* args[] = {"prog"};
  int argc = 1;
  char** argv = const_cast<char**>(args);
  // After a full start the state check finds 2 where it requires BEFORE_INIT_ORVANE (0), and the
  // process dies.
  EXPECT_DEATH(InitOrvane(nullptr, &argc, &argv, true),
               "Check failed: previous_init_orvane_state == BEFORE_INIT_ORVANE \\(2 vs\\. 0\\)");
}

TEST_F(InitOrvaneTest, NullUsageLeavesTheUsageMessageUnset) {
  if (!InFreshProcess()) return;
  const std::string before(absl::ProgramUsageMessage());
  Init({"prog"}, "");
  EXPECT_EQ(absl::ProgramUsageMessage(), before);
}

TEST_F(InitOrvaneTest, SilentInitWritesNoReportAndIsClearedAfterwards) {
  if (!InFreshProcess()) return;
  // --silent_init suppresses the whole report, and InitOrvane sets the flag back to false before
  // it returns.
  const std::string err = Init({"prog", "--silent_init"});
  EXPECT_THAT(err, Not(HasSubstr("Command line arguments:")));
  EXPECT_THAT(err, Not(HasSubstr("kernel version")));
  EXPECT_FALSE(FLAGS_silent_init);
}

TEST_F(InitOrvaneTest, GroupFollowsUser) {
  if (!InFreshProcess()) return;
  // No --gid is given, so gid takes the value of --uid; the identity notes of this platform are
  // only notes and do not change the process.
  const std::string err = Init({"prog", "--uid=alice", "--v=1", "--chroot=/jail"});
  EXPECT_EQ(FLAGS_gid, "alice");
  EXPECT_THAT(err, HasSubstr("Running on Windows.  No attempt to change to group alice"));
  EXPECT_THAT(err, HasSubstr("Running on Windows.  No attempt to setuid to user alice"));
  EXPECT_THAT(err, HasSubstr("Running on Windows.  No attempt to chroot to /jail"));
}

TEST_F(InitOrvaneTest, EmptyUserGivesNoGroupNote) {
  if (!InFreshProcess()) return;
  // Without --uid, gid stays empty and there is no group note; the nice level is still reported.
  const std::string err = Init({"prog", "--v=1", "--nice_priority_level=5"});
  EXPECT_EQ(FLAGS_gid, "");
  EXPECT_THAT(err, Not(HasSubstr("No attempt to change to group")));
  EXPECT_THAT(err, HasSubstr("Running on Windows.  No attempt to set nice to 5"));
}

TEST_F(InitOrvaneTest, SkippingIdentityLeavesGroupAlone) {
  if (!InFreshProcess()) return;
  // identity=false selects InitOrvaneSkippingIdentity, which writes none of the notes on uid, gid
  // or chroot.
  const std::string err = Init({"prog", "--uid=bob", "--v=1"}, nullptr, false);
  EXPECT_EQ(FLAGS_gid, "=uid");
  EXPECT_THAT(err, Not(HasSubstr("No attempt to setuid")));
}

TEST_F(InitOrvaneTest, PlaceholdersCannotBeRequiredDirectly) {
  // No fresh process is needed here, because each fatal call runs in its own death-test child.
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing),
               "Can't call REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsing\\): InitOrvane "
               "does it for you\\.");
  EXPECT_DEATH(REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed),
               "Can't call REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitOrvane "
               "does it for you\\.");
}

TEST_F(InitOrvaneTest, EarlyCallsAreFatalByDefault) {
  if (!InFreshProcess()) return;
  // With the default action flags an early call is fatal; no module initializer is running, so the
  // braces are empty.
  EXPECT_DEATH(ReportCallBeforeInitOrvaneReturns("RPC"),
               "RPC: InitOrvane\\(\\) has not finished yet\\.  .*Initializers running: \\{  \\}");
  // With both action flags at 0 an early call is neither logged nor fatal.
  FLAGS_temp_bad_calls_before_init_orvane_returns_action = 0;
  FLAGS_temp_grandfathered_bad_calls_before_init_orvane_returns_action = 0;
  ReportCallBeforeInitOrvaneReturns("RPC");  // Both actions 0: nothing.
  // With action 2 the report is written and the call returns, so the captured stderr holds it.
  FLAGS_temp_bad_calls_before_init_orvane_returns_action = 2;
  testing::internal::CaptureStderr();
  ReportCallBeforeInitOrvaneReturns("FILE");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("FILE: InitOrvane() has not finished yet."));
}

TEST_F(InitOrvaneTest, EarlyCallsAfterInitAreFine) {
  if (!InFreshProcess()) return;
  // Once InitOrvane has returned, ReportCallBeforeInitOrvaneReturns writes nothing.
  Init({"prog"});
  testing::internal::CaptureStderr();
  ReportCallBeforeInitOrvaneReturns("RPC");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(InitOrvaneTest, AllowListedCallsAreReportedOnce) {
  if (!InFreshProcess()) return;
  // Pairs of caller kind and initializer that are on the allow-list give their action, here 1; any
  // other pair gives -1.
  EXPECT_EQ(InitOrvaneAllowListAction("FILE", "command_line_flags_parsed"), 1);
  EXPECT_EQ(InitOrvaneAllowListAction("RPC", "command_line_flags_parsed"), 1);
  EXPECT_EQ(InitOrvaneAllowListAction("RPC", "command_line_flags_parsing"), -1);
  EXPECT_EQ(InitOrvaneAllowListAction("FILE", "not_listed"), -1);
  testing::internal::CaptureStderr();
  // Of the two running initializers, only the allow-listed one shows up under "grandfathered";
  // "zz" is only listed as running.
  init_orvane_internal::ReportForRunningInitializers("FILE", {"command_line_flags_parsed", "zz"});
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_THAT(first, HasSubstr("Initializers running: { command_line_flags_parsed zz }   "
                               "grandfathered: command_line_flags_parsed  "));
  testing::internal::CaptureStderr();
  // A second report for the same caller kind and grandfathered initializer is silent, so each pair
  // is reported once.
  init_orvane_internal::ReportForRunningInitializers("FILE", {"command_line_flags_parsed"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct KernelCase {
  const char* line;
  bool ok;
  int major, minor, revision, patch, patch_minor;
};

TEST(KernelVersionTest, ParsesVersionLines) {
  // Each row gives the file content and the numbers expected from it. For example "5.10.7 #3.4"
  // gives revision 7, patch 3 and patch_minor 4, while a line without '#' leaves patch and
  // patch_minor at -1.
  const KernelCase kCases[] = {
      {"Linux version 4.15.0 #1 SMP\n", true, 4, 15, 0, 1, 0},
      {"Linux version 3.2 #DEV x\n", true, 3, 2, 0, 0, -1},
      {"Linux version 5.10.7 #3.4 SMP\n", true, 5, 10, 7, 3, 4},
      {"Linux version 5.10.7 #gg\n", true, 5, 10, 7, 0, -1},
      {"Linux version 5.10.7\n", true, 5, 10, 7, -1, -1},
      {"no dots here\n", false, -1, -1, -1, -1, -1},
      {"nodot.5.6\n", false, -1, -1, -1, -1, -1},
      {"Linux version 4 .x\n", false, -1, -1, -1, -1, -1},
      {"Linux version 4.15.0 #SMP\n", false, -1, -1, -1, -1, -1},
  };
  const std::string path = kobal::testing::ProcessTempPath("kernel_version");
  for (const KernelCase& c : kCases) {
    // The temporary ofstream is closed at the end of this statement, so the line is on disk before
    // KernelVersion reads the file.
    std::ofstream(path) << c.line;
    testing::internal::CaptureStderr();
    KernelVersion version(path);
    const std::string err = testing::internal::GetCapturedStderr();
    // A default KernelVersion starts with every number at -1 and receives the copy made by
    // GetNumbers.
    KernelVersion numbers;
    EXPECT_EQ(version.GetNumbers(&numbers), c.ok) << c.line;
    // The text is kept as read, trailing newline included, whether parsing succeeds or fails.
    EXPECT_EQ(version.text, c.line);
    EXPECT_EQ(numbers.major, c.major) << c.line;
    EXPECT_EQ(numbers.minor, c.minor) << c.line;
    EXPECT_EQ(numbers.revision, c.revision) << c.line;
    EXPECT_EQ(numbers.patch, c.patch) << c.line;
    EXPECT_EQ(numbers.patch_minor, c.patch_minor) << c.line;
    if (!c.ok) {
      EXPECT_THAT(err, HasSubstr("Failed to parse version string read from " + path));
    }
  }
  std::remove(path.c_str());
  // A path that cannot be opened ends the process with a message naming the path.
  EXPECT_DEATH(KernelVersion("/nonexistent/kernel"), "Failed to open /nonexistent/kernel");
  KernelVersion platform;
  EXPECT_FALSE(GetKernelVersion(&platform));
  EXPECT_EQ(GetKernelVersionString(), "<The kernel version is not available on this platform>");
}

TEST_F(InitOrvaneTest, MainThread) {
  if (!InFreshProcess()) return;
  bool other = false;
  // Before RecordMainThread, IsMainThread is true on every thread, the spawned thread included.
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_TRUE(other);
  RecordMainThread();
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(IsMainThread());
}

// The hook is a plain function pointer, so the captureless lambda records that it was called in a
// global instead of a capture.
bool hook_called = false;

TEST_F(InitOrvaneTest, PostInitializationHook) {
  if (!InFreshProcess()) return;
  DravinLibPhantomDetectionInit::Set([] { hook_called = true; });
  // Both failing Set calls die in death-test children, so the first hook stays installed in this
  // process.
  EXPECT_DEATH(DravinLibPhantomDetectionInit::Set([] {}),
               "previous_phantom_init == nullptr.*DravinLibPhantomDetectionInit::Set\\(\\) called "
               "twice\\.");
  EXPECT_DEATH(DravinLibPhantomDetectionInit::Set(nullptr), "initializer != nullptr");
  // Set only installs the hook; it first runs inside InitOrvane.
  EXPECT_FALSE(hook_called);
  Init({"prog"});
  EXPECT_TRUE(hook_called);
}

void Sleep150() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

TEST_F(InitOrvaneTest, SlowInitializersAreReportedAfterFlagParsing) {
  if (!InFreshProcess()) return;
  Init({"prog"});
  testing::internal::CaptureStderr();
  // Registered after InitOrvane, the initializer runs at once inside RequireInitializer. Its
  // timing note must show 150 ms or more: 1[5-9][0-9] covers 150–199, [2-9][0-9][0-9] covers
  // 200–999, and four or more digits cover the rest.
  static OrvaneInitializer slow("module", "slow_after_parse", &Sleep150);
  RequireInitializer(slow);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ::testing::ContainsRegex("Finished      module:slow_after_parse in "
                                       "(1[5-9][0-9]|[2-9][0-9][0-9]|[0-9]{4,}) ms"));
}

TEST_F(InitOrvaneTest, ModeWordsAndCurrentDirectory) {
  for (const char* word :
       {"", "all", "none", "startup", "executable", "executable-hot", "executable-all"}) {
    EXPECT_TRUE(IsValidModeWord(word)) << word;
  }
  // Matching is exact and case-sensitive, so "All" and a bare "executable-" are rejected.
  EXPECT_FALSE(IsValidModeWord("All"));
  EXPECT_FALSE(IsValidModeWord("executable-"));
  std::string dir = "unchanged";
  // GetCurrentDir overwrites the placeholder text with the absolute current directory.
  EXPECT_TRUE(GetCurrentDir(&dir));
  EXPECT_EQ(dir[0], '/');
}

}  // namespace
