/*
 * Tests the stack-dump writers and line formats, and the raw-log prefix and hooks, by matching the
 * produced text against regular expressions or exact strings rebuilt with snprintf. Fixture tests
 * build on BaseStateTest, and tests that need the once-per-process time zone or flags-parsed mark
 * return early unless InFreshProcess() holds. Prefix() drives RawLogPrefix with a buffer of known
 * room and checks its size bookkeeping, while ParseFlags() runs initialization with its
 * standard-error output captured. Dump tests switch FLAGS_symbolize_stacktrace to choose the line
 * format and pass AppendToString as the writer so each dump lands in a std::string.
 */
#include "base/examine_stack.h"

#include <signal.h>
#include <stdio.h>
#include <ucontext.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_split.h"
#include "base/init_orvane.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base_system.h"
#include "testing/base_state.h"
#include "testing/capture_stderr.h"
#include "testing/fresh_process.h"

namespace {

using ::kobal::testing::InFreshProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The flags and the stack-dump hook are put back. The time zone of raw-log
// prefixes and the flags-parsed mark are set once per process: the tests that
// set them run in a process of their own.
class RawLogPrefixTest : public ::kobal::testing::BaseStateTest {};
class StackTraceTest : public ::kobal::testing::BaseStateTest {};

// Calls RawLogPrefix into a fresh buffer; returns the prefix, or "<dropped>".
std::string Prefix(absl::LogSeverity severity, const char* file, int line, int room = 200) {
  // One byte beyond `room` is allocated, but RawLogPrefix is told only `room`; the result is read
  // back only up to where the pointer was advanced.
  std::vector<char> buffer(static_cast<size_t>(room) + 1, '#');
  char* out = buffer.data();
  int size = room;
  // A false return means the message is dropped; mapping it to a marker string lets tests compare
  // plain strings.
  if (!RawLogPrefix(severity, file, line, &out, &size)) return "<dropped>";
  // The remaining size must shrink by exactly the bytes written: a 40-character prefix in a room
  // of 200 must leave 160.
  EXPECT_EQ(size, room - (out - buffer.data()));
  return std::string(buffer.data(), static_cast<size_t>(out - buffer.data()));
}

using ::kobal::testing::CaptureStderrOf;

// Marks the flags as parsed, as a program's start does.
void ParseFlags() {
  // Set so that initialization itself logs no INFO lines; whatever it still writes to standard
  // error is captured below.
  FLAGS_silent_init = true;
  int argc = 1;
  char arg0[] = "examine_stack_test";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  // Initialization may run only once per process (a second run fails its state CHECK), so callers
  // of ParseFlags must run in a fresh process.
  CaptureStderrOf([&] { InitOrvaneSkippingIdentity("usage", &argc, &argv, true); });
  ASSERT_TRUE(CommandLineFlagsParsed());
}

TEST_F(RawLogPrefixTest, BeforeTimeZoneShowsEpochSeconds) {
  // A backslash-separated path still shows only its last component, "foo.cc", in the prefix.
  const std::string prefix = Prefix(absl::LogSeverity::kError, "C:\\src\\foo.cc", 12);
  const std::string tid = std::to_string(base_platform::GetCurrentThreadId());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      prefix, m, std::regex("E0000 00:00:([0-9]+)\\.[0-9]{6} +([0-9]+) foo\\.cc:12\\] RAW: ")))
      << prefix;
  // Without a time zone the date reads "0000 00:00" and the seconds field carries the seconds
  // since the epoch, compared to time() within five seconds.
  const long long seconds = std::stoll(m[1]);
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(time(nullptr)), 5.0);
  EXPECT_EQ(m[2], tid);
  // The thread id is right-aligned in seven characters.
  if (tid.size() < 7) {
    // With a five-digit id, 7 - 5 + 1 = 3 blanks precede it: two of padding and one separator.
    EXPECT_THAT(prefix, HasSubstr(std::string(7 - tid.size() + 1, ' ') + tid));
  }
}

TEST_F(RawLogPrefixTest, SeverityLetters) {
  EXPECT_THAT(Prefix(absl::LogSeverity::kInfo, "a/b.cc", 1), StartsWith("I"));
  EXPECT_THAT(Prefix(absl::LogSeverity::kWarning, "a/b.cc", 1), StartsWith("W"));
  EXPECT_THAT(Prefix(absl::LogSeverity::kFatal, "a/b.cc", 1), StartsWith("F"));
  // A severity outside the known values is shown with the letter U.
  EXPECT_THAT(Prefix(static_cast<absl::LogSeverity>(9), "a/b.cc", 1), StartsWith("U"));
}

TEST_F(RawLogPrefixTest, WithTimeZoneShowsCalendarTime) {
  // The raw-log time zone is created once per process, so this runs only in a process of its own.
  if (!InFreshProcess()) return;
  InitRawLogTimeZone();
  InitRawLogTimeZone();  // a second call changes nothing
  const std::string prefix = Prefix(absl::LogSeverity::kWarning, "x/y.cc", 7);
  EXPECT_TRUE(std::regex_match(
      prefix, std::regex("W(0[1-9]|1[0-2])[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} "
                         "+[0-9]+ y\\.cc:7\\] RAW: ")))
      << prefix;
}

// Room must exceed the prefix length: with room equal to the length the message is dropped, with
// one byte more the full prefix comes back, and zero room drops it too.
TEST_F(RawLogPrefixTest, TooLittleRoomDropsMessage) {
  const std::string full = Prefix(absl::LogSeverity::kError, "f.cc", 1);
  ASSERT_NE(full, "<dropped>");
  const int len = static_cast<int>(full.size());
  EXPECT_EQ(Prefix(absl::LogSeverity::kError, "f.cc", 1, len), "<dropped>");
  EXPECT_EQ(Prefix(absl::LogSeverity::kError, "f.cc", 1, 0), "<dropped>");
  EXPECT_EQ(Prefix(absl::LogSeverity::kError, "f.cc", 1, len + 1).size(), full.size());
}

TEST_F(RawLogPrefixTest, InfoAndWarningShownBeforeFlagParsing) {
  // Before the flags are parsed, INFO and WARNING pass even with logging to standard error turned
  // off.
  FLAGS_logtostderr = false;
  EXPECT_NE(Prefix(absl::LogSeverity::kInfo, "f.cc", 1), "<dropped>");
  EXPECT_NE(Prefix(absl::LogSeverity::kWarning, "f.cc", 1), "<dropped>");
}

// After parsing, with both standard-error flags off and threshold 2, INFO (0) and WARNING (1) drop
// while ERROR (2) passes; alsologtostderr or threshold 0 lets INFO through again.
TEST_F(RawLogPrefixTest, AfterFlagParsingBelowThresholdDropped) {
  if (!InFreshProcess()) return;
  ParseFlags();
  // ParseFlags leaves silent_init set, which would drop INFO on its own.
  FLAGS_silent_init = false;
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = 2;
  EXPECT_EQ(Prefix(absl::LogSeverity::kInfo, "f.cc", 1), "<dropped>");
  EXPECT_EQ(Prefix(absl::LogSeverity::kWarning, "f.cc", 1), "<dropped>");
  EXPECT_NE(Prefix(absl::LogSeverity::kError, "f.cc", 1), "<dropped>");
  FLAGS_alsologtostderr = true;
  EXPECT_NE(Prefix(absl::LogSeverity::kInfo, "f.cc", 1), "<dropped>");
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = 0;
  EXPECT_NE(Prefix(absl::LogSeverity::kInfo, "f.cc", 1), "<dropped>");
}

TEST_F(RawLogPrefixTest, SilentInitDropsInfo) {
  // silent_init drops INFO only; WARNING still gets a prefix.
  FLAGS_silent_init = true;
  EXPECT_EQ(Prefix(absl::LogSeverity::kInfo, "f.cc", 1), "<dropped>");
  EXPECT_NE(Prefix(absl::LogSeverity::kWarning, "f.cc", 1), "<dropped>");
}

TEST(RawLogHooksTest, InstalledAtLoad) {
  // No setup: the hooks installed at load already give raw messages the prefix with the zero date
  // and this file's base name.
  const std::string out = CaptureStderrOf([] { ABSL_RAW_LOG(WARNING, "raw %d", 5); });
  EXPECT_TRUE(std::regex_match(
      out, std::regex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ examine_stack_test\\.cc:[0-9]+\\] "
                      "RAW: raw 5\n")))
      << out;
}

TEST(RawLogHooksDeathTest, RawFatalDumpsStackAndAborts) {
  // A fatal raw message is followed by at least one frame line before the process dies.
  EXPECT_DEATH(ABSL_RAW_LOG(FATAL, "raw end"), "\\] RAW: raw end\n(    @ [^\n]*\n)+");
}

// --- Stack dumps -------------------------------------------------------------

TEST_F(StackTraceTest, FrameLineFormats) {
  FLAGS_symbolize_stacktrace = false;
  std::string plain;
  base::DumpStackTrace(0, &base::AppendToString, &plain);
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(std::regex_match(plain, std::regex("(    @ [ ]*0x[0-9a-f]+\n)+"))) << plain;
  // The address is right-aligned in 18 characters.
  EXPECT_EQ(plain.find('\n'), 4u + 2 + 18);

  FLAGS_symbolize_stacktrace = true;
  std::string symbolized;
  base::DumpStackTrace(0, &base::AppendToString, &symbolized);
  EXPECT_TRUE(std::regex_match(symbolized, std::regex("(    @ [ ]*0x[0-9a-f]+  [^\n]+\n)+")))
      << symbolized;
  // The frame of the test body itself appears by its symbol name.
  EXPECT_THAT(symbolized, HasSubstr("StackTraceTest_FrameLineFormats_Test::TestBody"));
}

TEST_F(StackTraceTest, CurrentStackTraceSkipsItself) {
  // Neither CurrentStackTrace nor the DumpStackTrace it calls may show up as frames.
  const std::string trace = base::CurrentStackTrace();
  EXPECT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  EXPECT_THAT(trace, Not(HasSubstr("base::CurrentStackTrace")));
  EXPECT_THAT(trace, Not(HasSubstr("base::DumpStackTrace")));
  EXPECT_THAT(trace, HasSubstr("StackTraceTest_CurrentStackTraceSkipsItself_Test::TestBody"));
}

TEST_F(StackTraceTest, Writers) {
  std::ostringstream stream;
  base::WriteToStream("to stream", &stream);
  EXPECT_EQ(stream.str(), "to stream");

  std::string text;
  base::AppendToString("a", &text);
  base::AppendToString("b", &text);
  EXPECT_EQ(text, "ab");

  char buf[64] = {};
  FILE* f = fmemopen(buf, sizeof(buf), "w");
  ASSERT_NE(f, nullptr);
  base::WriteToFile("to file", f);
  fclose(f);
  EXPECT_STREQ(buf, "to file");

  // errno is set before the write and checked after it to show WriteToStderr leaves it untouched.
  errno = EDOM;
  const std::string out = CaptureStderrOf([] { base::WriteToStderr("to stderr", nullptr); });
  EXPECT_EQ(out, "to stderr");
  EXPECT_EQ(errno, EDOM);
}

// Holds what RecordingHook saw on its calls; it is global because a hook is a plain function
// pointer.
struct HookRecord {
  int calls = 0;
  std::vector<void*> frames;
  size_t text_size_at_call = 0;
};
HookRecord hook_record;

// Records the frames and the text length at call time, then writes the seven-character "[hook]\n"
// through the writer it was given.
void RecordingHook(void* const stack[], int depth, base::DebugWriter* writer, void* arg) {
  ++hook_record.calls;
  hook_record.frames.assign(stack, stack + depth);
  hook_record.text_size_at_call = static_cast<std::string*>(arg)->size();
  writer("[hook]\n", arg);
}

TEST_F(StackTraceTest, DumpHookRunsAfterLastLineWithSameFrames) {
  // BaseStateTest puts the hook back, so each test starts without one.
  EXPECT_EQ(GetStackDumpHook(), nullptr);
  SetStackDumpHook(&RecordingHook);
  EXPECT_EQ(GetStackDumpHook(), &RecordingHook);
  FLAGS_symbolize_stacktrace = false;
  std::string text;
  base::DumpStackTrace(0, &base::AppendToString, &text);
  EXPECT_EQ(hook_record.calls, 1);
  ASSERT_FALSE(hook_record.frames.empty());
  // The text grew by exactly the seven bytes the hook wrote, so the hook ran after the last frame
  // line.
  EXPECT_EQ(hook_record.text_size_at_call + 7, text.size());
  EXPECT_THAT(text, testing::EndsWith("\n[hook]\n"));
  // Each frame line carries the address the hook received.
  std::string expected;
  for (void* pc : hook_record.frames) {
    char line[64];
    // Rebuilds each frame line with the address right-aligned in 18, as the dump formats it
    // without symbols.
    snprintf(line, sizeof(line), "    @ %*p\n", 18, pc);
    expected += line;
  }
  EXPECT_EQ(text, expected + "[hook]\n");
}

TEST_F(StackTraceTest, DumpPcAndStackTrace) {
  FLAGS_symbolize_stacktrace = false;
  // Made-up addresses: no symbol resolves for them, which the last case relies on.
  void* frames[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x2000)};
  std::string text;
  DumpPcAndStackTrace(reinterpret_cast<void*>(0x42), frames, 2, &base::AppendToString, &text);
  char expected[256];
  snprintf(expected, sizeof(expected), "PC: @ %*p\n    @ %*p\n    @ %*p\n", 18,
           reinterpret_cast<void*>(0x42), 18, frames[0], 18, frames[1]);
  EXPECT_EQ(text, expected);

  text.clear();
  // With a null pc there is no "PC: " line, only the single frame line.
  DumpPcAndStackTrace(nullptr, frames, 1, &base::AppendToString, &text);
  EXPECT_EQ(text.rfind("    @ ", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  FLAGS_symbolize_stacktrace = true;
  text.clear();
  DumpPcAndStackTrace(nullptr, frames, 1, &base::AppendToString, &text);
  // A frame whose symbol cannot be found ends in "(unknown)" when symbolizing.
  EXPECT_THAT(text, testing::EndsWith("  (unknown)\n"));
}

TEST_F(StackTraceTest, CaptureStackTrace) {
  StackTrace trace;
  // With skip 0 the first captured frame is the test body, which the symbolized dump below checks.
  const int depth = CaptureStackTrace(&trace, 0);
  EXPECT_GT(depth, 0);
  EXPECT_LE(depth, 32);
  EXPECT_EQ(trace.depth, depth);
  std::string first;
  FLAGS_symbolize_stacktrace = true;
  DumpPcAndStackTrace(nullptr, trace.stack, 1, &base::AppendToString, &first);
  EXPECT_THAT(first, HasSubstr("StackTraceTest_CaptureStackTrace_Test::TestBody"));
}

// Every line of a context dump carries the frame-size column: the size in a
// field of 9, or "(unknown)" (always for the program counter), then the
// symbol when symbolizing. Nothing follows the last frame.
TEST_F(StackTraceTest, DumpFromContextHasTheFrameSizeColumn) {
  // With no hook installed, nothing follows the last frame line.
  SetStackDumpHook(nullptr);
  ucontext_t context;
  ASSERT_EQ(getcontext(&context), 0);
  // Leader, "@ ", the address, two blanks, then a size padded to 9 or "(unknown)".
  const std::regex plain("(PC: |    )@ +0x[0-9a-f]+  ( {0,8}[0-9]+|\\(unknown\\))");
  const std::regex symbolized("(PC: |    )@ +0x[0-9a-f]+  ( {0,8}[0-9]+|\\(unknown\\))  .+");
  struct Case {
    bool symbolize;
    const void* context;
    const std::regex* line;
  };
  for (const Case& c : {Case{false, &context, &plain}, Case{true, &context, &symbolized},
                        Case{false, nullptr, &plain}}) {
    FLAGS_symbolize_stacktrace = c.symbolize;
    std::string text;
    DumpStackTraceFromContext(c.context, &base::AppendToString, &text);
    ASSERT_THAT(text, testing::EndsWith("\n"));
    std::vector<std::string> lines = absl::StrSplit(text, '\n');
    // Splitting after the final newline leaves an empty last element.
    lines.pop_back();  // after the last "\n"
    ASSERT_GE(lines.size(), 2u) << text;
    // At most 64 lines: one "PC: " line plus 63 frames.
    EXPECT_LE(lines.size(), 64u) << text;
    // The "PC: " line appears exactly when a context is given.
    EXPECT_EQ(lines[0].rfind("PC: @ ", 0) == 0, c.context != nullptr) << text;
    if (c.context != nullptr) {
      EXPECT_THAT(lines[0], HasSubstr("  (unknown)")) << text;
    }
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, *c.line)) << "line: " << line << "\nin:\n" << text;
    }
    if (c.symbolize) {
      EXPECT_THAT(text, HasSubstr("DumpFromContextHasTheFrameSizeColumn")) << text;
    }
  }
}

TEST_F(StackTraceTest, FlagsRegistered) {
  struct Case {
    const char* name;
    const char* default_value;
  };
  for (const Case& c : {Case{"symbolize_stacktrace", "true"}, Case{"skip_address_map", "false"},
                        Case{"dump_all_maps_on_failure", "false"}}) {
    // Looking the flags up in Abseil's registry shows the old-style flags are registered there
    // too, with these defaults.
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->DefaultValue(), c.default_value) << c.name;
  }
}

TEST_F(StackTraceTest, DumpRegisters) {
  std::string text;
  DumpRegisters(nullptr, &base::AppendToString, &text);
  EXPECT_EQ(text, "Register dump on this platform in not yet supported\n");
}

}  // namespace
