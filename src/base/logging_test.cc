/*
 * Tests the logging library: line and prefix formatting, severity clamping, routing among stderr,
 * registered sinks and per-message sinks, counters, errno suffixes, rate-limited and verbose
 * macros, flag defaults, and the FATAL and CHECK paths. Most tests build a LogMessage or use a LOG
 * macro, then read back what a RecordingSink recorded or what CaptureStderrOf captured. A message
 * is sent when it is destroyed or explicitly flushed, so each check comes after the message's
 * scope or full expression ends. Fatal cases run as death tests. Tests that need untouched
 * process-wide state return early unless InFreshProcess() holds.
 */
#include "base/logging.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"
#include "testing/capture_stderr.h"
#include "testing/fresh_process.h"

namespace base_logging {

// Reaches the private parts of a message for the cases that cannot be set up
// through the public interface (a chosen thread id, the fatal claim).
class TestPeer {
 public:
  // Returns a reference into the message's own data, so it is usable only while `msg` is alive.
  static LogMessageData& Data(LogMessage& msg) { return *msg.data_; }
  // The sink formats the line from this data at send time, so an id set before the send shows in
  // the prefix.
  static void SetThreadId(LogMessageData& data, uint32_t id) { data.thread_id_ = id; }
  static void SetText(LogMessageData& data, absl::string_view text) { data.text_ = text; }
  // Reports whether this message took the process-wide first-FATAL slot when it was constructed.
  static bool FirstFatal(LogMessage& msg) { return msg.data_->first_fatal_; }
  // As if `msg` had been the process's first FATAL message.
  static void ClaimFirstFatal(LogMessage& msg) { msg.data_->first_fatal_ = true; }
};

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records what each message looks like when it reaches a sink.
class RecordingSink : public absl::LogSink {
 public:
  // Called once per delivery. The four vectors grow together, so index i in each describes the
  // same message; `lines` holds the whole formatted line and `texts` only the text.
  void Send(const LogMessageData& entry) override {
    texts.emplace_back(entry.text());
    lines.push_back(FormatLogLine(entry));
    severities.push_back(entry.severity());
    verbosities.push_back(entry.verbosity());
  }
  // Counted so tests can check that each delivery is followed by exactly one flush.
  void Flush() override { ++flushes; }

  std::vector<std::string> texts;
  std::vector<std::string> lines;
  std::vector<int> severities;
  std::vector<int> verbosities;
  int flushes = 0;
};

// Routes lines to stderr only at or above `threshold`, like a process that
// logs to files.
void StderrOnlyAtOrAbove(int threshold) {
  // Both stderr-forcing flags must be off, or every severity would reach stderr regardless of the
  // threshold.
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = threshold;
}

using ::kobal::testing::CaptureStderrOf;
using ::kobal::testing::InFreshProcess;

// The groups below change flags, sinks and the exit-on-fatal switch.
class LogMessageTest : public ::kobal::testing::BaseStateTest {};
class FatalTest : public ::kobal::testing::BaseStateTest {};
class FatalDeathTest : public ::kobal::testing::BaseStateTest {};

// The expected prefix shape: letter, MMDD hh:mm:ss.uuuuuu, thread, file:line.
constexpr char kPrefixPattern[] = "^[IWEF][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ ";

TEST_F(LogMessageTest, LineGoesToStderrWithPrefix) {
  // The LOG temporary is sent at the end of its own statement, inside the captured lambda.
  const std::string out = CaptureStderrOf([] { LOG(INFO) << "hello " << 42; });
  EXPECT_TRUE(std::regex_search(
      out, std::regex(std::string(kPrefixPattern) + "logging_test\\.cc:[0-9]+\\] hello 42\n$")))
      << out;
}

TEST_F(LogMessageTest, SeverityIsClamped) {
  struct Case {
    int severity;
    int expected;
    char letter;
  };
  // Out-of-range values are clamped: negatives become INFO, but a value above FATAL, such as 7,
  // becomes ERROR, so only 3 yields 'F'.
  const Case cases[] = {{-3, INFO, 'I'}, {0, INFO, 'I'},  {1, WARNING, 'W'},
                        {2, ERROR, 'E'}, {7, ERROR, 'E'}, {3, FATAL, 'F'}};
  // Keeps the severity-3 case from ending the process when its message is sent.
  SetExitOnFatal(false);
  for (const Case& c : cases) {
    RecordingSink sink;
    {
      // No text is streamed, so each case sends an empty text. The inner block ends the message so
      // the sink has its entry before the checks.
      LogMessage msg("dir/x.cc", 5, c.severity);
      msg.SendOnlyTo(&sink);
    }
    ASSERT_EQ(sink.severities.size(), 1u);
    EXPECT_EQ(sink.severities[0], c.expected) << c.severity;
    EXPECT_EQ(sink.lines[0][0], c.letter) << c.severity;
  }
}

TEST_F(LogMessageTest, SeverityNames) {
  EXPECT_STREQ(LogSeverityName(0), "INFO");
  EXPECT_STREQ(LogSeverityName(1), "WARNING");
  EXPECT_STREQ(LogSeverityName(2), "ERROR");
  EXPECT_STREQ(LogSeverityName(3), "FATAL");
  EXPECT_STREQ(LogSeverityName(4), "UNKNOWN");
  EXPECT_STREQ(LogSeverityName(-1), "UNKNOWN");
}

TEST_F(LogMessageTest, PrefixFields) {
  RecordingSink sink;
  {
    // Backslash and slash both count as directory separators, so only foo.cc appears in the
    // prefix.
    LogMessage msg("C:\\src\\dir/foo.cc", 12, WARNING);
    // Set after construction but before the block ends, which is when the line is sent and
    // formatted.
    TestPeer::SetThreadId(TestPeer::Data(msg), 42);
    msg.SendOnlyTo(&sink);
    msg.stream() << "text";
  }
  ASSERT_EQ(sink.lines.size(), 1u);
  // The thread id is right-aligned after one space, which gives six spaces before 42.
  EXPECT_TRUE(std::regex_match(
      sink.lines[0],
      std::regex("W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}      42 foo\\.cc:12\\] text")))
      << sink.lines[0];
  EXPECT_EQ(sink.texts[0], "text");
}

TEST_F(LogMessageTest, ThreadIdWiderThanFieldIsNotCut) {
  LogMessageData data;
  TestPeer::SetThreadId(data, 12345678);
  TestPeer::SetText(data, "t");
  // An eight-digit id overflows the padded field and is printed in full, with only the single
  // separating space before it.
  EXPECT_THAT(FormatLogLine(data), HasSubstr(".000000 12345678 :0] t"));
}

TEST_F(LogMessageTest, DefaultRecord) {
  LogMessageData data;
  EXPECT_EQ(data.line(), 0);
  EXPECT_EQ(data.severity(), INFO);
  EXPECT_EQ(data.verbosity(), -1);
  EXPECT_TRUE(data.prefix());
  EXPECT_EQ(data.timestamp(), absl::UnixEpoch());
  EXPECT_EQ(data.tm_time().tm_mday, 1);
  EXPECT_EQ(data.tm_time().tm_mon, 0);
  EXPECT_EQ(data.tm_time().tm_year, 0);
  EXPECT_TRUE(data.text().empty());
}

TEST_F(LogMessageTest, PrefixOmission) {
  // Line -1, SuppressPrefix and log_prefix=false each drop the prefix.
  const std::string no_line = CaptureStderrOf([] { LogMessage("f.cc", -1, INFO).stream() << "x"; });
  // A line number of -1 removes the whole prefix, leaving only the text and its newline.
  EXPECT_EQ(no_line, "x\n");
  const std::string suppressed =
      CaptureStderrOf([] { LogMessage("f.cc", 3, INFO).SuppressPrefix().stream() << "y"; });
  EXPECT_EQ(suppressed, "y\n");
  // Even an empty statement gets a full prefix and a newline.
  const std::string empty = CaptureStderrOf([] { LOG(INFO); });
  EXPECT_TRUE(std::regex_match(
      empty, std::regex(std::string(kPrefixPattern).substr(1) + "logging_test\\.cc:[0-9]+\\] \n")))
      << empty;
  // With the flag off, the newline is still written while the prefix goes.
  absl::SetFlag(&FLAGS_log_prefix, false);
  EXPECT_EQ(CaptureStderrOf([] { LOG(INFO); }), "\n");
}

TEST_F(LogMessageTest, StreamFormatting) {
  RecordingSink sink;
  // The temporary is sent at the end of this full expression. The expected text shows bools
  // printed as words and a base prefix in hex and octal: 255 gives 0xff, 8 gives 010.
  LogMessage("f.cc", 1, INFO).SendOnlyTo(&sink).stream()
      << true << " " << std::hex << 255 << " " << std::oct << 8 << " " << std::string("s")
      << absl::string_view("v");
  {
    LogMessage msg("f.cc", 1, INFO);
    msg.SendOnlyTo(&sink);
    // operator<< works on the message itself, and a std::string with an embedded NUL keeps all
    // three bytes.
    msg << std::string("a\0b", 3) << absl::string_view("c");
  }
  ASSERT_EQ(sink.texts.size(), 2u);
  EXPECT_EQ(sink.texts[0], "true 0xff 010 sv");
  EXPECT_EQ(sink.texts[1], std::string("a\0bc", 4));
}

TEST_F(LogMessageTest, StderrRoutingByThreshold) {
  // Only ERROR and above reach stderr, but the registered sink still receives both messages.
  StderrOnlyAtOrAbove(ERROR);
  RecordingSink sink;
  RegisterLogSink(&sink);
  const std::string warning = CaptureStderrOf([] { LOG(WARNING) << "quiet"; });
  const std::string error = CaptureStderrOf([] { LOG(ERROR) << "loud"; });
  UnregisterLogSink(&sink);
  EXPECT_EQ(warning, "");
  EXPECT_THAT(error, HasSubstr("] loud\n"));
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"quiet", "loud"}));

  // alsologtostderr sends even INFO to stderr past the ERROR threshold; logtostderr then does the
  // same once it is cleared.
  FLAGS_alsologtostderr = true;
  EXPECT_THAT(CaptureStderrOf([] { LOG(INFO) << "also"; }), HasSubstr("] also\n"));
  FLAGS_alsologtostderr = false;
  FLAGS_logtostderr = true;
  EXPECT_THAT(CaptureStderrOf([] { LOG(INFO) << "to"; }), HasSubstr("] to\n"));
}

TEST_F(LogMessageTest, MinLogLevelDropsAndDoesNotCount) {
  // At minloglevel 1 an INFO statement is dropped before anything else happens: nothing goes to
  // stderr or sinks, and nothing is counted.
  absl::SetFlag(&FLAGS_minloglevel, 1);
  RecordingSink sink;
  RegisterLogSink(&sink);
  const uint64_t before = LogMessageCount(INFO);
  const uint64_t warnings_before = LogMessageCount(WARNING);
  const std::string out = CaptureStderrOf([] {
    LOG(INFO) << "dropped";
    LOG(WARNING) << "kept";
  });
  UnregisterLogSink(&sink);
  EXPECT_THAT(out, Not(HasSubstr("dropped")));
  EXPECT_THAT(out, HasSubstr("kept"));
  EXPECT_EQ(sink.texts, std::vector<std::string>{"kept"});
  EXPECT_EQ(LogMessageCount(INFO), before);
  EXPECT_EQ(LogMessageCount(WARNING), warnings_before + 1);
}

TEST_F(LogMessageTest, CountsMessagesAndBytes) {
  // The counts only grow over the process: compare with their values before.
  const uint64_t errors = LogMessageCount(ERROR);
  const uint64_t error_bytes = LogByteCount(ERROR);
  const uint64_t infos = LogMessageCount(INFO);
  RecordingSink sink;
  // Each message adds its text length, plus the basename length, plus a fixed 30 bytes: 5 + 6 + 30
  // = 41 here. The dir/ part is not counted.
  LogMessage("dir/abc.cc", 1, ERROR).SendOnlyTo(&sink).stream() << "12345";
  // Severity 9 is clamped to ERROR, so this adds a second ERROR message of 1 + 6 + 30 = 37 bytes,
  // 78 bytes in all.
  LogMessage("abc.cc", 1, 9).SendOnlyTo(&sink).stream() << "1";
  EXPECT_EQ(LogMessageCount(ERROR), errors + 2);
  EXPECT_EQ(LogByteCount(ERROR), error_bytes + (5u + 6 + 30) + (1u + 6 + 30));
  EXPECT_EQ(LogMessageCount(42), errors + 2);  // clamped to ERROR
  EXPECT_EQ(LogMessageCount(INFO), infos);
}

TEST_F(LogMessageTest, ErrnoSuffixAndErrnoPreserved) {
  RecordingSink sink;
  errno = ENOENT;
  {
    LogMessage msg("f.cc", 1, INFO);
    msg.SendOnlyTo(&sink).AppendErrnoText().stream() << "open";
    errno = EINVAL;  // the suffix reports the errno at construction
  }
  // Ending the message restores errno to its value at construction, undoing the EINVAL set inside
  // the block.
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(sink.texts.size(), 1u);
  // The suffix follows the text: ': ', then the strerror text, then the numeric errno in brackets.
  EXPECT_EQ(sink.texts[0], std::string("open: ") + strerror(ENOENT) + " [2]");

  errno = 0;
  const std::string out = CaptureStderrOf([] {
    errno = EACCES;
    // PLOG is the macro form of the same suffix, and errno is unchanged after the statement.
    PLOG(ERROR) << "p";
    EXPECT_EQ(errno, EACCES);
  });
  EXPECT_THAT(out, HasSubstr(std::string("] p: ") + strerror(EACCES) + " [13]\n"));
}

TEST_F(LogMessageTest, LongTextIsCutAt15000Bytes) {
  RecordingSink sink;
  {
    LogMessage msg("f.cc", 1, INFO);
    msg.SendOnlyTo(&sink).AppendErrnoText();
    msg.stream() << std::string(20000, 'x') << "tail";
  }
  ASSERT_EQ(sink.texts.size(), 1u);
  // The text is cut to exactly 15000 bytes. 'tail' and the errno suffix, which would follow, are
  // both dropped.
  EXPECT_EQ(sink.texts[0], std::string(15000, 'x'));
}

TEST_F(LogMessageTest, SinkRegistry) {
  RecordingSink sink;
  RegisterLogSink(&sink);
  // A second registration of the same sink is kept rather than merged, so each message is
  // delivered to it twice.
  RegisterLogSink(&sink);
  LOG(INFO) << "twice";
  // Each unregister removes one registration; the third finds none and does nothing.
  UnregisterLogSink(&sink);
  LOG(INFO) << "once";
  UnregisterLogSink(&sink);
  LOG(INFO) << "never";
  UnregisterLogSink(&sink);  // not registered: ignored
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"twice", "twice", "once"}));
  // Three deliveries in all, each followed by one Flush.
  EXPECT_EQ(sink.flushes, 3);
}

TEST_F(LogMessageTest, ExtraSinks) {
  RecordingSink registered, extra, only;
  RegisterLogSink(&registered);
  const std::string out = CaptureStderrOf([&] {
    // AlsoSendTo adds the sink to the normal routing, so registered sinks and stderr still get the
    // message.
    LogMessage("f.cc", 1, ERROR).AlsoSendTo(&extra).stream() << "also";
    // SendOnlyTo replaces the routing: neither registered sinks nor stderr see the message.
    LogMessage("f.cc", 1, ERROR).SendOnlyTo(&only).stream() << "only";
    // SendTo with false acts like SendOnlyTo, and with true like AlsoSendTo.
    LogMessage("f.cc", 1, ERROR).SendTo(&only, false).stream() << "to-only";
    LogMessage("f.cc", 1, ERROR).SendTo(&extra, true).stream() << "to-also";
    // A null sink with false sends the message nowhere.
    LogMessage("f.cc", 1, ERROR).SendTo(nullptr, false).stream() << "nowhere";
  });
  UnregisterLogSink(&registered);
  EXPECT_EQ(registered.texts, (std::vector<std::string>{"also", "to-also"}));
  EXPECT_EQ(extra.texts, (std::vector<std::string>{"also", "to-also"}));
  EXPECT_EQ(only.texts, (std::vector<std::string>{"only", "to-only"}));
  EXPECT_THAT(out, HasSubstr("] also\n"));
  EXPECT_THAT(out, HasSubstr("] to-also\n"));
  EXPECT_THAT(out, Not(HasSubstr("only")));
  EXPECT_THAT(out, Not(HasSubstr("nowhere")));
}

// A sink that logs from Send(): the inner statement must not recurse.
class LoggingSink : public absl::LogSink {
 public:
  // Runs during the outer message's delivery, so this LOG starts while a send is in progress.
  void Send(const LogMessageData& entry) override {
    ++sends;
    LOG(ERROR) << "inner:" << entry.text();
  }
  int sends = 0;
};

TEST_F(LogMessageTest, LoggingFromSinkTakesRawPath) {
  LoggingSink sink;
  RegisterLogSink(&sink);
  const uint64_t errors_before = LogMessageCount(ERROR);
  const uint64_t warnings_before = LogMessageCount(WARNING);
  const std::string out = CaptureStderrOf([] { LOG(WARNING) << "outer"; });
  UnregisterLogSink(&sink);
  // A single send shows the inner message was not delivered back to this sink.
  EXPECT_EQ(sink.sends, 1);
  // The inner text is written bare: no prefix, no line end.
  EXPECT_THAT(out, HasSubstr("inner:outer"));
  EXPECT_THAT(out, Not(ContainsRegex("E[0-9]{4} [^\n]*inner")));
  // The raw path is not counted; only the outer WARNING adds to the counts.
  EXPECT_EQ(LogMessageCount(ERROR), errors_before);
  EXPECT_EQ(LogMessageCount(WARNING), warnings_before + 1);
}

// A sink whose inner statement is flushed explicitly before its end.
class FlushingSink : public absl::LogSink {
 public:
  void Send(const LogMessageData&) override {
    // Set just before construction so the inner message's suffix reports EPERM.
    errno = EPERM;
    LogMessage inner("f.cc", 1, ERROR);
    inner.AppendErrnoText().stream() << "inner";
    // Explicit flush on the raw path; the destructor that follows must not write the message
    // again.
    inner.Flush();
  }
};

TEST_F(LogMessageTest, RawPathMessageIsWrittenOnce) {
  FlushingSink sink;
  RegisterLogSink(&sink);
  const std::string out = CaptureStderrOf([] { LOG(WARNING) << "outer"; });
  UnregisterLogSink(&sink);
  const std::string inner = std::string("inner: ") + strerror(EPERM) + " [1]";
  EXPECT_THAT(out, HasSubstr(inner));
  // The first and last occurrences are at the same place, so the inner text appears exactly once.
  EXPECT_EQ(out.find(inner), out.rfind(inner)) << out;
  // A second suffix appended after the first would show up as '[1]: '.
  EXPECT_THAT(out, Not(HasSubstr("[1]: ")));
}

TEST_F(LogMessageTest, VerbosityAndVlog) {
  RecordingSink sink;
  // Verbosities below -1 are raised to 0; -1 and positive values are kept.
  LogMessage("f.cc", 1, INFO).SendOnlyTo(&sink).SetVerbosity(-5).stream() << "a";
  LogMessage("f.cc", 1, INFO).SendOnlyTo(&sink).SetVerbosity(-1).stream() << "b";
  LogMessage("f.cc", 1, INFO).SendOnlyTo(&sink).SetVerbosity(3).stream() << "c";
  EXPECT_EQ(sink.verbosities, (std::vector<int>{0, -1, 3}));

  // From here the sink also gets registered traffic, and the three entries above stay at indices 0
  // to 2.
  RegisterLogSink(&sink);
  VLOG(0) << "v0";
  // This one is dropped, as the final count of five entries shows; setting FLAGS_v to 1 then lets
  // level 1 through.
  VLOG(1) << "v1";
  absl::SetFlag(&FLAGS_v, 1);
  VLOG(1) << "v1 on";
  VLOG_IF(1, false) << "not";
  UnregisterLogSink(&sink);
  ASSERT_EQ(sink.texts.size(), 5u);
  EXPECT_EQ(sink.texts[3], "v0");
  EXPECT_EQ(sink.verbosities[3], 0);
  EXPECT_EQ(sink.texts[4], "v1 on");
  EXPECT_EQ(sink.verbosities[4], 1);
}

TEST_F(LogMessageTest, ConditionalAndRateLimitedMacros) {
  RecordingSink sink;
  RegisterLogSink(&sink);
  for (int i = 0; i < 10; ++i) {
    LOG_IF(INFO, i == 3) << "if " << i;
    LOG_FIRST_N(INFO, 2) << "first " << i;
    LOG_EVERY_N(INFO, 4) << "every " << i;
    LOG_EVERY_POW_2(INFO) << "pow " << i;
    LOG_EVERY_N_SEC(INFO, 3600) << "sec " << i;
  }
  UnregisterLogSink(&sink);
  // Trace over i = 0..9: LOG_IF fires at 3; FIRST_N(2) at 0 and 1; EVERY_N(4) at 0, 4 and 8;
  // EVERY_POW_2 on its 1st, 2nd, 4th and 8th calls (i = 0, 1, 3, 7); EVERY_N_SEC(3600) only at 0.
  // Within each i the order follows the statements.
  EXPECT_EQ(sink.texts,
            (std::vector<std::string>{"first 0", "every 0", "pow 0", "sec 0", "first 1", "pow 1",
                                      "if 3", "pow 3", "every 4", "pow 7", "every 8"}))
      << ::testing::PrintToString(sink.texts);
}

TEST(RateLimitTest, CounterFunctions) {
  std::atomic<uint32_t> first{0}, every{0}, every0{0}, pow2{0};
  std::string first_calls, every_calls, pow_calls;
  for (int call = 1; call <= 9; ++call) {
    // First-N logs calls 1 to 3 and then stops counting, which is why its counter ends at 3 rather
    // than 9.
    if (ShouldLogFirstN(&first, 3)) first_calls += std::to_string(call);
    // Every-N with n = 3 logs calls 1, 4 and 7: the first call, then every third after it.
    if (ShouldLogEveryN(&every, 3)) every_calls += std::to_string(call);
    // With n = 0 it never logs and leaves the counter at 0.
    EXPECT_FALSE(ShouldLogEveryN(&every0, 0));
    // Power-of-two logs calls 1, 2, 4 and 8.
    if (ShouldLogEveryPow2(&pow2)) pow_calls += std::to_string(call);
  }
  EXPECT_EQ(first_calls, "123");
  EXPECT_EQ(first.load(), 3u);
  EXPECT_EQ(every_calls, "147");
  EXPECT_EQ(every0.load(), 0u);
  EXPECT_EQ(pow_calls, "1248");
}

TEST(RateLimitTest, EveryNSec) {
  LogEveryNSecState state;
  // The first call logs; a second call within the hour does not.
  EXPECT_TRUE(ShouldLogEveryNSec(&state, 3600));
  EXPECT_FALSE(ShouldLogEveryNSec(&state, 3600));
  // The count rises on every call, whether or not it logged.
  EXPECT_EQ(state.count.load(), 2);
  LogEveryNSecState zero;
  // With a zero interval it logs again once time has passed, and the 1 ms sleep makes sure the
  // clock has moved.
  EXPECT_TRUE(ShouldLogEveryNSec(&zero, 0));
  usleep(1000);
  EXPECT_TRUE(ShouldLogEveryNSec(&zero, 0));
}

TEST_F(LogMessageTest, BacktraceAt) {
  if (!InFreshProcess()) return;  // logging stays marked initialized
  RecordingSink sink;
  auto log_at = [&sink](const char* file, int line) {
    LogMessage(file, line, INFO).SendOnlyTo(&sink).stream() << "m";
    return sink.texts.back();
  };
  // Matched against the basename and line, so any directory before foo.cc still matches.
  absl::SetFlag(&FLAGS_log_backtrace_at, "foo.cc:12");
  // No effect before logging is marked initialized.
  EXPECT_EQ(log_at("a/foo.cc", 12), "m");
  // Returns 0 on this first marking in a fresh process.
  EXPECT_EQ(MarkLoggingInitialized(), 0);
  EXPECT_TRUE(LoggingInitialized());
  // The trace goes in front of the text: ' (stacktrace:', then frame lines starting with '    @ ',
  // then ') ' before the text.
  EXPECT_THAT(log_at("a/foo.cc", 12), StartsWith(" (stacktrace:\n    @ "));
  EXPECT_THAT(log_at("a/foo.cc", 12), HasSubstr("\n) m"));
  // A different line, or a different file at the same line, does not match.
  EXPECT_EQ(log_at("a/foo.cc", 13), "m");
  EXPECT_EQ(log_at("a/bar.cc", 12), "m");
  // SetLocation repeats the check for the new location.
  {
    LogMessage msg("x.cc", 1, INFO);
    msg.SendOnlyTo(&sink).SetLocation("b/foo.cc", 12).stream() << "m";
  }
  EXPECT_THAT(sink.texts.back(), StartsWith(" (stacktrace:\n"));
  // A missing line number, a non-numeric one or an empty flag each turn the feature off.
  for (const char* off : {"foo.cc", "foo.cc:x", ""}) {
    absl::SetFlag(&FLAGS_log_backtrace_at, off);
    EXPECT_EQ(log_at("a/foo.cc", 12), "m") << off;
  }
}

TEST_F(LogMessageTest, LoggingInitializedStartsOff) {
  if (!InFreshProcess()) return;  // another test may have marked it
  EXPECT_FALSE(LoggingInitialized());
}

TEST_F(LogMessageTest, AbseilInternalLogIsForwarded) {
  RecordingSink sink;
  RegisterLogSink(&sink);
  // The forwarded line carries the caller's file and line, and reaches both stderr and registered
  // sinks.
  const std::string out = CaptureStderrOf([] { ABSL_INTERNAL_LOG(ERROR, "from abseil"); });
  UnregisterLogSink(&sink);
  EXPECT_TRUE(std::regex_search(
      out, std::regex(std::string(kPrefixPattern) + "logging_test\\.cc:[0-9]+\\] from abseil\n")))
      << out;
  EXPECT_EQ(sink.texts, std::vector<std::string>{"from abseil"});

  // Severity 9 is clamped to ERROR, and the path is cut after its last separator of either kind.
  const std::string direct = CaptureStderrOf([] { ForwardInternalLog(9, "a\\b/c.cc", 77, "x"); });
  EXPECT_TRUE(std::regex_search(direct, std::regex("^E[^\n]* c\\.cc:77\\] x\n$"))) << direct;
}

TEST_F(LogMessageTest, EnumCastError) {
  // Reported as ERROR at a location inside logging.cc, not at the caller's location.
  const std::string out = CaptureStderrOf([] { LogEnumCastError(-7); });
  EXPECT_TRUE(std::regex_search(out, std::regex("^E[^\n]* logging\\.cc:[0-9]+\\] enum_cast error "
                                                "for value -7\n$")))
      << out;
}

TEST_F(LogMessageTest, CandidateLogDirectories) {
  char dir[] = "/tmp/logdirXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir, 1);
  // An existing TMPDIR is returned with a trailing slash added.
  EXPECT_EQ(CandidateLogDirectories(), std::vector<std::string>{std::string(dir) + "/"});
  setenv("TMPDIR", "/nonexistent/dir/for/logs", 1);
  // A TMPDIR that does not exist yields no candidates.
  EXPECT_TRUE(CandidateLogDirectories().empty());
  rmdir(dir);
  // Restores TMPDIR, or its absence, so later tests see the environment as it was.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(LogMessageTest, ExplicitFlushSendsOnce) {
  RecordingSink sink;
  {
    LogMessage msg("f.cc", 1, INFO);
    msg.SendOnlyTo(&sink).stream() << "once";
    // The second flush and the later destructor add nothing: the message is sent at most once.
    msg.Flush();
    msg.Flush();
  }
  EXPECT_EQ(sink.texts, std::vector<std::string>{"once"});
}

TEST(LogFlagsTest, DefaultsAndHelp) {
  struct Case {
    const char* name;
    const char* default_value;
    const char* help;
  };
  const Case cases[] = {
      {"logtostderr", "true", "log messages go to stderr instead of logfiles"},
      {"alsologtostderr", "false", "log messages go to stderr in addition to logfiles"},
      {"stderrthreshold", "2",
       "log messages at or above this level are copied to stderr in addition to logfiles.  "
       "This flag obsoletes --alsologtostderr.  "},
      {"minloglevel", "0",
       "Messages logged at a lower level than this don't actually get logged anywhere"},
      {"log_backtrace_at", "", "Emit a backtrace when logging at file:linenum."},
      {"log_prefix", "true", "Prepend the log prefix to the start of each log line"},
      {"log_link", "", nullptr},
      {"logbuflevel", "0", nullptr},
      {"threaded_logging", "true", nullptr},
  };
  // Help text is compared only where the case gives one; the null entries check just the default.
  for (const Case& c : cases) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->DefaultValue(), c.default_value) << c.name;
    if (c.help != nullptr) {
      EXPECT_EQ(flag->Help(), c.help) << c.name;
    }
  }
}

// The environment variable under which a run of this binary only prints the
// two flags' values as its environment made them.
constexpr char kLogFlagProbe[] = "RUN_LOG_FLAG_PROBE";

// Runs this test binary again with `env` set and the environment test as the
// only one, as a probe; returns the wait status and fills `output` with what
// it printed.
int RunProbe(const char* env_name, const char* env_value, std::string* output) {
  // The assignments before the program apply only to the child, /proc/<pid>/exe reruns this same
  // binary, the filter runs only the environment test, and 2>&1 merges stderr into the pipe.
  const std::string command = std::string(env_name) + "='" + env_value + "' " + kLogFlagProbe +
                              "=1 /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=LogFlagsTest.EnvironmentDefaults 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) output->append(buf);
  // Returns the child's wait status, which callers decode with WIFEXITED and WEXITSTATUS.
  return pclose(pipe);
}

TEST(LogFlagsTest, EnvironmentDefaults) {
  // In probe mode this run only prints the two flags as the environment set them, then passes.
  if (getenv(kLogFlagProbe) != nullptr) {
    printf("logtostderr=%d alsologtostderr=%d\n", FLAGS_logtostderr, FLAGS_alsologtostderr);
    return;
  }
  std::string out;
  // Setting this variable to false turns both stderr flags off.
  int status = RunProbe("ORVANE_LOGTOSTDERR", "false", &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_THAT(out, HasSubstr("logtostderr=0 alsologtostderr=0"));
  out.clear();
  // Setting the also-variable to true leaves both flags reading 1.
  status = RunProbe("ORVANE_ALSOLOGTOSTDERR", "true", &out);
  EXPECT_THAT(out, HasSubstr("logtostderr=1 alsologtostderr=1"));
  out.clear();
  // An unparsable value ends the child with status 1 before the probe prints anything, and the
  // output names the variable.
  status = RunProbe("ORVANE_LOGTOSTDERR", "maybe", &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_THAT(out, HasSubstr("ORVANE_LOGTOSTDERR"));
  EXPECT_THAT(out, Not(HasSubstr("logtostderr=")));
}

TEST_F(LogMessageTest, ConcurrentMessagesStayWhole) {
  class CountingSink : public absl::LogSink {
   public:
    void Send(const LogMessageData& entry) override {
      // Sends are serialized: no lock needed here.
      if (entry.text().size() == 100 &&
          entry.text().find_first_not_of(entry.text()[0]) == absl::string_view::npos) {
        ++whole;
      }
      ++sends;
    }
    int sends = 0;
    int whole = 0;
  } sink;
  RegisterLogSink(&sink);
  // Keeps the 1000 INFO lines off stderr while sinks still get them.
  StderrOnlyAtOrAbove(ERROR);
  const uint64_t infos_before = LogMessageCount(INFO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // A line that mixed letters or was cut short would fail the whole-line count in the sink.
      for (int i = 0; i < 250; ++i) LOG(INFO) << std::string(100, static_cast<char>('a' + t));
    });
  }
  for (std::thread& t : threads) t.join();
  UnregisterLogSink(&sink);
  // 4 threads × 250 lines = 1000 deliveries, all intact.
  EXPECT_EQ(sink.sends, 1000);
  EXPECT_EQ(sink.whole, 1000);
  EXPECT_EQ(LogMessageCount(INFO), infos_before + 1000);
}

// --- Fatal path ------------------------------------------------------------

// Compiles without a missing-return warning: a FATAL statement never returns.
int FatalInValueFunction(int x) {
  if (x > 0) return x;
  LOG(FATAL) << "no value for " << x;
}

int CheckInValueFunction() { CHECK(false) << "unreachable end"; }

TEST_F(FatalTest, SecondFatalDoesNotClaimSlot) {
  if (!InFreshProcess()) return;  // the fatal slot is claimed once per process
  // Declared before both messages, so it outlives them when they are destroyed.
  RecordingSink sink;
  // Constructed first in a fresh process, this message takes the once-per-process slot; the second
  // finds it already taken.
  LogMessage first("f.cc", 1, FATAL);
  LogMessage second("f.cc", 2, FATAL);
  EXPECT_TRUE(TestPeer::FirstFatal(first));
  EXPECT_FALSE(TestPeer::FirstFatal(second));
  // Neither is sent: with the switch off, nothing would end the process.
  SetExitOnFatal(false);
  first.SendOnlyTo(&sink);
  second.SendOnlyTo(&sink);
}

TEST_F(FatalTest, NoClaimWhileExitOnFatalIsOff) {
  // With the switch off, a FATAL message takes no slot and is delivered like any other, and the
  // test goes on.
  SetExitOnFatal(false);
  EXPECT_FALSE(ExitOnFatal());
  RecordingSink sink;
  {
    LogMessage msg("f.cc", 1, FATAL);
    msg.SendOnlyTo(&sink);
    EXPECT_FALSE(TestPeer::FirstFatal(msg));
    msg.stream() << "survives";
  }
  EXPECT_EQ(sink.texts, std::vector<std::string>{"survives"});
  // Nothing was captured, so the fatal message stays empty.
  EXPECT_STREQ(FatalMessage(), "");
}

TEST_F(FatalDeathTest, LogFatalWritesLineStackAndAborts) {
  // The line must be followed by a stack-trace header and at least one frame line.
  EXPECT_DEATH(LOG(FATAL) << "fatal text",
               "F[0-9]{4} [^\n]*logging_test\\.cc:[0-9]+\\] fatal text\n"
               "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ ");
}

TEST_F(FatalDeathTest, CheckFailures) {
  const int a = 1, b = 2;
  // Streamed text follows the condition after a space.
  EXPECT_DEATH(CHECK(a == b) << "extra", "\\] Check failed: a == b extra\n");
  // Comparison macros add both values as '(a vs. b)' and end with a space even when nothing is
  // streamed.
  EXPECT_DEATH(CHECK_EQ(a, b), "\\] Check failed: a == b \\(1 vs\\. 2\\) \n");
  EXPECT_DEATH(CHECK_NE(a, 1) << "x", "Check failed: a != 1 \\(1 vs\\. 1\\) x");
  EXPECT_DEATH(CHECK_LT(b, a), "Check failed: b < a \\(2 vs\\. 1\\)");
  EXPECT_DEATH(CHECK_LE(b, a), "Check failed: b <= a \\(2 vs\\. 1\\)");
  EXPECT_DEATH(CHECK_GT(a, b), "Check failed: a > b \\(1 vs\\. 2\\)");
  EXPECT_DEATH(CHECK_GE(a, b), "Check failed: a >= b \\(1 vs\\. 2\\)");
  const char* null_str = nullptr;
  // In the string checks a null C string prints as nothing, unlike the '(null)' used for pointers
  // below.
  EXPECT_DEATH(CHECK_STREQ(null_str, ""), "Check failed: null_str == \"\" \\( vs\\. \\)");
  EXPECT_DEATH(CHECK_STRCASENE("Ab", "aB"), "Check failed: \"Ab\" != \"aB\" \\(Ab vs\\. aB\\)");
  int* p = nullptr;
  EXPECT_DEATH(CHECK_NE(p, nullptr),
               "Check failed: p != nullptr \\(\\(null\\) vs\\. \\(null\\)\\)");
  EXPECT_DEATH(CHECK_NOTNULL(p), "\\] Check failed: 'p' Must be non-null \n");
  // The function form takes the file, line and name directly; only the basename is printed.
  EXPECT_DEATH(CheckNotNullFailed("dir/ptr.cc", 9, "ptr_"),
               "ptr\\.cc:9\\] Check failed: 'ptr_' Must be non-null \n");
  // PCHECK appends the errno suffix, so ENOENT shows as [2].
  errno = ENOENT;
  EXPECT_DEATH(PCHECK(a == b), "Check failed: a == b : [^\n]* \\[2\\]");
}

TEST_F(FatalDeathTest, PassingChecksDoNotFire) {
  int calls = 0;
  auto once = [&calls] { return ++calls; };
  CHECK(true) << "never";
  CHECK_EQ(once(), 1);  // operands are evaluated exactly once
  EXPECT_EQ(calls, 1);
  CHECK_NE(1, 2);
  CHECK_LE(1u, 1);
  CHECK_STREQ("a", "a");
  CHECK_STRNE("a", nullptr);
  CHECK_STRCASEEQ("Ab", "aB");
  int x = 0;
  // CHECK_NOTNULL yields its argument, so it can be used inside an expression.
  EXPECT_EQ(CHECK_NOTNULL(&x), &x);
  // Mixed signedness compiles without warnings, as with a plain comparison.
  const std::vector<int> v(3);
  CHECK_EQ(v.size(), 3);
  CHECK_GE(v.size(), 0);
  int* null_ptr = nullptr;
  CHECK_EQ(null_ptr, nullptr);
  enum Unscoped { kOne = 1 };
  CHECK_EQ(kOne, 1);
  DCHECK(true);
  DCHECK_EQ(1, 1);
}

TEST_F(FatalDeathTest, DebugChecks) {
#ifdef NDEBUG
  // Under NDEBUG these failing debug checks must not fire, since they run outside any death
  // assertion.
  DCHECK(false);
  DCHECK_EQ(1, 2);
#else
  EXPECT_DEATH(DCHECK(false), "Check failed: false ");
  EXPECT_DEATH(DCHECK_EQ(1, 2), "Check failed: 1 == 2 \\(1 vs\\. 2\\)");
  EXPECT_DEATH(LOG(DFATAL) << "dfatal", "dfatal");
#endif
}

TEST_F(FatalDeathTest, QuietlyFatalExitsWithStatusOneAndNoStack) {
  // QFATAL exits with status 1 and writes no stack, so the line is the last thing on stderr.
  EXPECT_EXIT(LOG(QFATAL) << "quiet end", ::testing::ExitedWithCode(1), "\\] quiet end\n$");
  EXPECT_EXIT(QCHECK_EQ(1, 2), ::testing::ExitedWithCode(1),
              "Check failed: 1 == 2 \\(1 vs\\. 2\\) \n$");
  // SetFailQuietly gives the same result for a plain FATAL message; the pattern forbids any '*',
  // which rules out the stack-trace header.
  EXPECT_EXIT(LogMessage("f.cc", 1, FATAL).SetFailQuietly().stream() << "q",
              ::testing::ExitedWithCode(1), "^[^*]*$");
}

TEST_F(FatalDeathTest, FatalClassesAbortEvenWhenFiltered) {
  // With the switch off the fatal class still aborts, without a stack.
  EXPECT_DEATH(
      {
        SetExitOnFatal(false);
        LOG(FATAL) << "no stack";
      },
      "\\] no stack\n$");
  // minloglevel 4 filters out even FATAL, so nothing is written, yet the process still dies.
  EXPECT_DEATH(
      {
        absl::SetFlag(&FLAGS_minloglevel, 4);
        LOG(FATAL) << "filtered";
      },
      "^$");
}

// Reports the captured fatal message from inside the fatal path: sinks run
// after the capture and before the abort.
class FatalMessageSink : public absl::LogSink {
 public:
  void Send(const LogMessageData&) override {
    fprintf(stderr, "captured %zu bytes, ends with newline: %d\n", strlen(FatalMessage()),
            FatalMessage()[strlen(FatalMessage()) - 1] == '\n');
  }
};

TEST_F(FatalDeathTest, FirstFatalMessageIsCapturedAndCut) {
  // 600 bytes of text become a 511-byte capture that still ends with a newline. The sink is static
  // so the registered pointer stays valid until the abort.
  EXPECT_DEATH(
      {
        static FatalMessageSink sink;
        RegisterLogSink(&sink);
        LOG(FATAL) << std::string(600, 'z');
      },
      "captured 511 bytes, ends with newline: 1");
  // Text that already ends in a newline gets no second one: 5 letters plus the newline make 6
  // bytes.
  EXPECT_DEATH(
      {
        static FatalMessageSink sink;
        RegisterLogSink(&sink);
        LOG(FATAL) << "short\n";
      },
      "captured 6 bytes, ends with newline: 1");
  // An empty message is captured as the newline alone.
  EXPECT_DEATH(
      {
        static FatalMessageSink sink;
        RegisterLogSink(&sink);
        LOG(FATAL);
      },
      "captured 1 bytes, ends with newline: 1");
}

// A caller may capture what a fatal message holds so far, before it is sent;
// sending captures the whole text again.
TEST_F(FatalDeathTest, CaptureFatalMessageOnItsOwn) {
  // The first capture holds 'half' plus a newline; the flush then sends 'half done' and ends the
  // process.
  EXPECT_DEATH(
      {
        SetExitOnFatal(true);
        LogMessage msg("f.cc", 1, FATAL);
        TestPeer::ClaimFirstFatal(msg);
        msg.stream() << "half";
        msg.CaptureFatalMessage();
        fprintf(stderr, "captured [%s]\n", FatalMessage());
        msg.stream() << " done";
        msg.Flush();
      },
      "captured \\[half\n\\]\n.*\\] half done\n");
}

TEST_F(FatalDeathTest, WriteFatalMessage) {
  SetExitOnFatal(false);
  // With the switch off and nothing captured, writing the fatal message prints nothing.
  const std::string none = CaptureStderrOf([] { WriteFatalMessage(); });
  EXPECT_EQ(none, "");
  // During a fatal send, the captured text and its newline are written between the sink's markers.
  EXPECT_DEATH(
      {
        class Writer : public absl::LogSink {
          void Send(const LogMessageData&) override {
            fputs("<<", stderr);
            WriteFatalMessage();
            fputs(">>", stderr);
          }
        };
        static Writer sink;
        SetExitOnFatal(true);
        RegisterLogSink(&sink);
        LOG(FATAL) << "boom";
      },
      "<<boom\n>>");
}

TEST_F(FatalDeathTest, FatalEndsValueFunctions) {
  // A positive argument returns normally; only the path that falls through dies.
  EXPECT_EQ(FatalInValueFunction(3), 3);
  EXPECT_DEATH(FatalInValueFunction(-1), "no value for -1");
  EXPECT_DEATH(CheckInValueFunction(), "Check failed: false unreachable end");
}

TEST_F(FatalDeathTest, DumpStackAndAbort) { EXPECT_DEATH(DumpStackAndAbort(), "^    @ "); }

TEST_F(FatalDeathTest, AbseilFatalInternalLogEndsThroughFatalPath) {
  // Abseil's FATAL internal log goes through the same fatal path as LOG(FATAL), stack-trace header
  // included.
  EXPECT_DEATH(ABSL_INTERNAL_LOG(FATAL, "absl fatal"),
               "F[^\n]*\\] absl fatal\n\\*\\*\\* Check failure stack trace");
}

// Abseil's FATAL internal log statements go on as unreachable code, so the
// bridge must not return from them even while the exit-on-fatal switch is off.
TEST_F(FatalDeathTest, AbseilFatalInternalLogNeverReturns) {
  // If the call returned, _exit(0) would be a normal exit, which EXPECT_DEATH treats as a failure;
  // the pattern also requires the line to end stderr.
  EXPECT_DEATH(
      {
        SetExitOnFatal(false);
        absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kFatal, "x.cc", 7,
                                                          "absl fatal");
        fprintf(stderr, "returned\n");
        _exit(0);
      },
      "x\\.cc:7\\] absl fatal\n$");
}

// --- Check-message builders -------------------------------------------------

TEST(CheckOpStringTest, Values) {
  struct Case {
    std::string actual;
    const char* expected;
  };
  // The builders return heap strings that the caller owns; take copies each one and deletes it.
  auto take = [](std::string* s) {
    std::string v = *s;
    delete s;
    return v;
  };
  const char* null_cstr = nullptr;
  const void* null_ptr = nullptr;
  // Operand printing: bool as 1 or 0, printable chars quoted, other chars as 'char value N' (plain
  // char 0xFF shows as 255), signed and unsigned char named by type, null pointers and C strings
  // as (null), and unsigned char pointers as strings.
  const Case cases[] = {
      {take(MakeCheckOpString(1, 2, "a == b")), "a == b (1 vs. 2)"},
      {take(MakeCheckOpString(int64_t{-5}, int64_t{7}, "e")), "e (-5 vs. 7)"},
      {take(MakeCheckOpString(uint64_t{18446744073709551615u}, uint64_t{0}, "e")),
       "e (18446744073709551615 vs. 0)"},
      {take(MakeCheckOpString(true, false, "e")), "e (1 vs. 0)"},
      {take(MakeCheckOpString(1.5, 0.25, "e")), "e (1.5 vs. 0.25)"},
      {take(MakeCheckOpString(1.5f, 2.0f, "e")), "e (1.5 vs. 2)"},
      {take(MakeCheckOpString('x', '\x01', "e")), "e ('x' vs. char value 1)"},
      {take(MakeCheckOpString('\xFF', ' ', "e")), "e (char value 255 vs. ' ')"},
      {take(MakeCheckOpString(static_cast<signed char>(-1), static_cast<signed char>('a'), "e")),
       "e (signed char value -1 vs. 'a')"},
      {take(MakeCheckOpString(static_cast<unsigned char>(200), static_cast<unsigned char>('~'),
                              "e")),
       "e (unsigned char value 200 vs. '~')"},
      {take(MakeCheckOpString(std::string("s1"), std::string("s2"), "e")), "e (s1 vs. s2)"},
      {take(MakeCheckOpString(absl::string_view("v1"), absl::string_view("v2"), "e")),
       "e (v1 vs. v2)"},
      {take(MakeCheckOpString(null_cstr, "c", "e")), "e ((null) vs. c)"},
      {take(MakeCheckOpString(null_ptr, null_ptr, "e")), "e ((null) vs. (null))"},
      {take(MakeCheckOpString(reinterpret_cast<const unsigned char*>("u"), nullptr, "e")),
       "e (u vs. (null))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);

  int x = 0;
  // Non-null pointers print in hex.
  const std::string ptr = take(MakeCheckOpString(&x, static_cast<int*>(nullptr), "p"));
  EXPECT_TRUE(std::regex_match(ptr, std::regex("p \\(0x[0-9a-f]+ vs\\. \\(null\\)\\)"))) << ptr;
  enum class Color { kRed = 3 };
  // A scoped enum prints as its underlying integer.
  EXPECT_EQ(take(MakeCheckOpString(Color::kRed, Color::kRed, "c")), "c (3 vs. 3)");
}

TEST(CheckOpStringTest, Builder) {
  // Each operand goes into its own stream; TakeMessage joins them as 'expr (first vs. second)' and
  // hands ownership to the caller.
  CheckOpMessageBuilder builder("x < y");
  *builder.FirstOperandStream() << 3;
  *builder.SecondOperandStream() << "four";
  std::string* text = builder.TakeMessage();
  EXPECT_EQ(*text, "x < y (3 vs. four)");
  delete text;
}

TEST(CheckOpStringTest, CStringChecks) {
  struct Case {
    // Each check returns null when the relation holds and a heap message otherwise.
    std::string* (*check)(const char*, const char*, const char*);
    const char* s1;
    const char* s2;
    bool holds;
  };
  const char* same = "same";
  // Two nulls compare equal, a null against an empty string does not, and 'aB' and 'Ab' are equal
  // when case is ignored.
  const Case cases[] = {
      {CheckStrEq, "a", "a", true},          {CheckStrEq, nullptr, nullptr, true},
      {CheckStrEq, same, same, true},        {CheckStrEq, nullptr, "", false},
      {CheckStrEq, "a", "A", false},         {CheckStrNe, "a", "b", true},
      {CheckStrNe, nullptr, "", true},       {CheckStrNe, nullptr, nullptr, false},
      {CheckStrNe, "a", "a", false},         {CheckStrCaseEq, "aB", "Ab", true},
      {CheckStrCaseEq, "a", nullptr, false}, {CheckStrCaseNe, "aB", "Ab", false},
      {CheckStrCaseNe, "a", "b", true},      {CheckStrCaseNe, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    std::string* result = c.check(c.s1, c.s2, "expr");
    EXPECT_EQ(result == nullptr, c.holds)
        << (c.s1 ? c.s1 : "null") << " / " << (c.s2 ? c.s2 : "null");
    delete result;
  }
  // In this message a null operand prints as empty, not as (null).
  std::string* text = CheckStrEq(nullptr, "", "p == q");
  EXPECT_EQ(*text, "p == q ( vs. )");
  delete text;
}

}  // namespace
}  // namespace base_logging
