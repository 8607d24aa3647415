/*
 * Tests the logger from its public entry points: the line prefix, level suppression at the call
 * site, messages of any length, failed formatting, the cut of an overlong prefix, redaction, the
 * choice between provider and standard error, the lifecycle around Cleanup, reentrant and
 * concurrent logging, and agreement with vsnprintf. LoggingTest installs a fresh
 * RecordingInstrumentationProvider before each test and calls Cleanup after it, so each test reads
 * only its own lines. LoggerSinkTest tests call Initialize and Cleanup themselves, because the
 * sink and lifecycle are what they test. The redaction scanner is also checked against the regular
 * expression it reproduces, on seeded random text.
 */
#include "client/base/logging.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/logger_state.h"
#include "testing/recording_instrumentation_provider.h"

namespace kobal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingInstrumentationProvider;

// The prefix FormatPrefix writes for a null location. It holds the calling thread's id, so it must
// be built on the thread that logged.
std::string ThreadPrefix() { return "[" + std::to_string(CurrentThreadId()) + "] "; }

// Each test logs into its own recording provider and ends with Cleanup, so no sink, level or
// pattern reaches the next test.
class LoggingTest : public testing::LoggerStateTest {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<RecordingInstrumentationProvider>();
    Instrumentation::Initialize(provider_);
  }
  void TearDown() override { Instrumentation::Cleanup(); }

  std::shared_ptr<RecordingInstrumentationProvider> provider_;
};

TEST_F(LoggingTest, PrefixNamesThreadAndCallSite) {
  // KOBAL_LOG records the line it is written on, so it must stay directly below this line for the
  // expected text to hold.
  const int line = __LINE__ + 1;
  KOBAL_LOG(kInfo, "hello %s %d", "world", 7);
  const Location no_line("Start", "tolm.cc", 0, kFine);
  Logf(kError, &no_line, "no line");
  // A null location leaves only "[tid] " before the message.
  Logf(kFine, nullptr, "no location");
  // A negative line is printed as '-' followed by its magnitude, giving "tolm.cc:-7:Back".
  const Location negative("Back", "tolm.cc", -7, kFine);
  Logf(kInfo, &negative, "negative");
  // A null file name is printed as "(null)", as printf would print it.
  const Location no_file("Loose", nullptr, 3, kFine);
  Logf(kInfo, &no_file, "no file");

  const std::string tid = std::to_string(CurrentThreadId());
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text,
            "[" + tid + "] logging_test.cc:" + std::to_string(line) + ":TestBody hello world 7");
  EXPECT_EQ(lines[0].level, kInfo);
  EXPECT_EQ(lines[1].text, "[" + tid + "] tolm.cc:Start no line");
  EXPECT_EQ(lines[1].level, kError);
  EXPECT_EQ(lines[2].text, "[" + tid + "] no location");
  EXPECT_EQ(lines[2].level, kFine);
  EXPECT_EQ(lines[3].text, "[" + tid + "] tolm.cc:-7:Back negative");
  EXPECT_EQ(lines[4].text, "[" + tid + "] (null):3:Loose no file");
}

TEST_F(LoggingTest, SuppressedSiteEvaluatesNoArgument) {
  // The kInfo and kFine sites fail the level test in KOBAL_LOG, so Logf is never reached and their
  // arguments are never evaluated.
  Logger::SetSeverity(kError);
  int evaluations = 0;
  auto count = [&evaluations] { return ++evaluations; };
  for (int i = 0; i < 3; ++i) {
    KOBAL_LOG(kInfo, "not written %d", count());
    KOBAL_LOG(kFine, "not written %d", count());
  }
  KOBAL_LOG(kError, "written %d", count());
  // Only the single kError call runs count(), so the total is 1 and its message is "written 1".
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(provider_->lines().size(), 1u);
  EXPECT_THAT(provider_->lines()[0].text, ::testing::EndsWith("written 1"));
}

TEST_F(LoggingTest, SiteAtNoneOrUnassignedNeverLogs) {
  // LevelForFile matches patterns against the base name up to its first '.', so "logging_test"
  // matches this file. The last matching pattern wins, so the second call overrides the first.
  Logger::AddFilePattern("logging_test", kNone);
  KOBAL_LOG(kError, "silenced by kNone");
  Logger::AddFilePattern("logging_test", kUnassigned);
  KOBAL_LOG(kError, "silenced by kUnassigned");
  EXPECT_THAT(provider_->lines(), IsEmpty());
}

TEST_F(LoggingTest, MessageOfAnyLengthIsWrittenWhole) {
  // "%s" is one of the conversions the logger writes itself, so every length takes the piece path.
  // That path allocates the prefix plus the exact message length. Length 0 yields a line holding
  // only the prefix.
  for (size_t length : {0u, 1u, 998u, 999u, 1000u, 1001u, 5000u, 100000u}) {
    provider_->Clear();
    const std::string message(length, 'm');
    Logf(kInfo, nullptr, "%s", message.c_str());
    ASSERT_EQ(provider_->lines().size(), 1u);
    EXPECT_EQ(provider_->lines()[0].text, ThreadPrefix() + message) << length;
  }
}

TEST_F(LoggingTest, FailedFormattingLeavesThePrefixAlone) {
  // No multibyte form exists for this character in the C locale.
  Logf(kInfo, nullptr, "%ls", L"\x4e2d");
  // "%ls" has an l length on 's', which SplitMessage refuses, so vsnprintf formats it and returns
  // -1. The line then holds only the prefix.
  EXPECT_THAT(provider_->texts(), ElementsAre(ThreadPrefix()));
}

TEST_F(LoggingTest, OverlongPrefixIsCutToItsArea) {
  // A 5000-character function name makes the prefix far longer than its area, which holds at most
  // 999 characters before the NUL.
  const std::string function(5000, 'f');
  const Location location(function.c_str(), "tolm.cc", 12, kFine);
  Logf(kInfo, &location, "tail");
  const std::string full_prefix = ThreadPrefix() + "tolm.cc:12:" + function + " ";
  ASSERT_EQ(provider_->lines().size(), 1u);
  // The prefix is cut at 999 characters, and the message still follows it whole.
  EXPECT_EQ(provider_->lines()[0].text, full_prefix.substr(0, 999) + "tail");

  // The cut falls anywhere from the file name through the line number and
  // the separators to the function name.
  const std::string head = ThreadPrefix();
  // The file name leaves 12 - shortfall characters of room after it, and ":-12345:Run " is 12
  // characters. For example, shortfall 7 keeps ":-12345" and cuts before the second ':'.
  for (size_t shortfall = 0; shortfall <= 12; ++shortfall) {
    provider_->Clear();
    const std::string file(999 - head.size() - shortfall, 'n');
    const Location cut("Run", file.c_str(), -12345, kFine);
    Logf(kInfo, &cut, "tail");
    const std::string whole = head + file + ":-12345:Run ";
    ASSERT_EQ(provider_->lines().size(), 1u);
    EXPECT_EQ(provider_->lines()[0].text, whole.substr(0, 999) + "tail") << shortfall;
  }
}

TEST_F(LoggingTest, RedactsSecretsInTheMessageKeepingItsLength) {
  struct Case {
    const char* message;
    const char* redacted;
  };
  // Each secret is overwritten by as many leading characters of "<Redacted>" as it has, and padded
  // with spaces past ten. For example, "abc" becomes "<Re". An empty secret is left alone, and a
  // key is found even inside a longer word such as "myclient_id". Only the A of Authorization and
  // the B of Bearer may be either case, so "Basic" and uppercase keys pass unchanged.
  const Case cases[] = {
      {"client_id=abc&x=1", "client_id=<Re&x=1"},
      {"Authorization: Bearer abcdefghijkl", "Authorization: Bearer <Redacted>  "},
      {"authorization:bearer abcd rest", "authorization:bearer <Red rest"},
      {"Authorization: Basic abcd", "Authorization: Basic abcd"},
      {"client_id=&x=1", "client_id=&x=1"},
      {"client_id=", "client_id="},
      {"client_id=   \t", "client_id=   \t"},
      {"access_token=a1&refresh_token=bbbbbbbbbbbbbbb",
       "access_token=<R&refresh_token=<Redacted>     "},
      {"myclient_id=secret", "myclient_id=<Redac"},
      {"CLIENT_ID=secret Client_Secret=x", "CLIENT_ID=secret Client_Secret=x"},
      {"client_secret=  spaced\nnext", "client_secret=  <Redac\nnext"},
      {"a client_id=x b client_id=yy", "a client_id=< b client_id=<R"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) {
    provider_->Clear();
    // Passing the message as a "%s" argument keeps any '%' in it literal and sends it through the
    // piece path and redaction.
    Logf(kInfo, nullptr, "%s", c.message);
    ASSERT_EQ(provider_->lines().size(), 1u);
    EXPECT_EQ(provider_->lines()[0].text, ThreadPrefix() + c.redacted) << c.message;
  }
}

TEST_F(LoggingTest, PrefixIsNeverRedacted) {
  const Location location("Run", "client_id=abc", 3, kFine);
  // The prefix is copied in after RedactSecrets has run on the message part alone, so the file
  // name "client_id=abc" survives.
  Logf(kInfo, &location, "client_id=abc");
  EXPECT_THAT(provider_->texts(),
              ElementsAre(ThreadPrefix() + "client_id=abc:3:Run client_id=<Re"));
}

// The redaction as the pattern defines it: search, overwrite the first group,
// search again from the end of the group.
std::string RedactWithRegex(std::string text) {
  // ECMAScript syntax, which the pattern's lazy group and non-capturing groups are written for.
  static const std::regex pattern(internal::kRedactionPattern,
                                  std::regex::ECMAScript | std::regex::optimize);
  static const char kReplacement[] = "<Redacted>";
  size_t start = 0;
  std::cmatch match;
  while (std::regex_search(text.c_str() + start, text.c_str() + text.size(), match, pattern)) {
    // Positions in match are relative to the search start, so start is added back.
    const size_t offset = start + static_cast<size_t>(match.position(1));
    const size_t length = static_cast<size_t>(match.length(1));
    // Ten characters of "<Redacted>" and then spaces, matching the memcpy and memset in
    // RedactSecrets.
    for (size_t i = 0; i < length; ++i) text[offset + i] = i < 10 ? kReplacement[i] : ' ';
    // The next search starts where the group ended, as RedactSecrets sets search to secret_end.
    start = offset + length;
  }
  return text;
}

std::string RedactWithScanner(std::string text) {
  internal::RedactSecrets(text.data(), text.size());
  return text;
}

TEST(RedactionTest, ScannerAgreesWithThePatternOnRandomText) {
  // Pieces include keys, their fragments, wrong cases, every C-locale whitespace character, and
  // bytes above 0x7F. This lets random joins form near-miss keys and all delimiter kinds.
  const std::vector<std::string> pieces = {"client_id=",
                                           "client_secret=",
                                           "access_token=",
                                           "refresh_token=",
                                           "Authorization:",
                                           "authorization:",
                                           "Bearer",
                                           "bearer",
                                           "BEARER",
                                           "Client_id=",
                                           "client_",
                                           "token=",
                                           "uthorization:",
                                           "earer",
                                           "access_",
                                           "=",
                                           "&",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\v",
                                           "\f",
                                           "a",
                                           "b",
                                           "c",
                                           "x",
                                           "r",
                                           "A",
                                           "B",
                                           "0",
                                           "%",
                                           "\xe9",
                                           "\x85",
                                           "\xa0",
                                           "<Redacted>"};
  // A fixed seed gives the same 6000 texts on every run, so a failure repeats.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> piece_count(0, 9);
  std::uniform_int_distribution<size_t> piece_index(0, pieces.size() - 1);
  int redacted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t count = piece_count(random);
    for (size_t i = 0; i < count; ++i) text += pieces[piece_index(random)];
    const std::string expected = RedactWithRegex(text);
    ASSERT_EQ(RedactWithScanner(text), expected) << "input: '" << text << "'";
    if (expected != text) ++redacted;
  }
  // Requiring over 1000 changed texts shows the comparison is not passing on inputs that hold no
  // secret.
  EXPECT_GT(redacted, 1000) << "the inputs must hold secrets often enough to compare";
}

// A 512 KiB secret followed by short ones up to 1 MiB. The scanner must stay linear and keep the
// length.
TEST(RedactionTest, MegabyteLineWithSecretsIsRedactedWithoutRecursion) {
  // A server reply embedded in a line: one long secret, then many short ones.
  std::string text = "reply access_token=" + std::string(1 << 19, 'S') + "&";
  while (text.size() < (1u << 20)) text += "client_id=abcdefghijklmnop other=1 ";
  const std::string original = text;
  internal::RedactSecrets(text.data(), text.size());
  ASSERT_EQ(text.size(), original.size());
  // The 29 characters are "reply " (6), "access_token=" (13) and "<Redacted>" (10).
  EXPECT_EQ(text.compare(0, 29, "reply access_token=<Redacted>"), 0);
  EXPECT_EQ(text.find('S'), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
  // "abcdefghijklmnop" is 16 characters, so it becomes "<Redacted>" and 6 spaces, then its own
  // delimiting space.
  EXPECT_NE(text.find("client_id=<Redacted>       other=1 "), std::string::npos);
}

TEST_F(LoggingTest, MegabyteMessageIsLoggedAndRedacted) {
  // A 1 MiB message takes the "%s" piece path, whose line is sized exactly and is never bound by
  // the scratch area.
  std::string message = "client_secret=" + std::string(1 << 20, 'k') + " done";
  Logf(kInfo, nullptr, "%s", message.c_str());
  ASSERT_EQ(provider_->lines().size(), 1u);
  const std::string text = provider_->lines()[0].text;
  EXPECT_EQ(text.size(), ThreadPrefix().size() + message.size());
  EXPECT_EQ(text.find('k'), std::string::npos);
  EXPECT_THAT(text, ::testing::EndsWith(" done"));
}

using LoggerSinkTest = testing::LoggerStateTest;

TEST_F(LoggerSinkTest, WithoutProviderLinesGoToStandardError) {
  // With no provider to lock, each line, still redacted, goes to standard error followed by a
  // newline.
  Instrumentation::Initialize(nullptr);
  ::testing::internal::CaptureStderr();
  Logf(kInfo, nullptr, "to stderr client_id=abc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ThreadPrefix() + "to stderr client_id=<Re\n");
  Instrumentation::Cleanup();
}

TEST_F(LoggerSinkTest, ReleasedProviderFallsBackToStandardError) {
  auto provider = std::make_shared<RecordingInstrumentationProvider>();
  Instrumentation::Initialize(provider);
  Logf(kInfo, nullptr, "kept");
  EXPECT_EQ(provider->texts().size(), 1u);
  // The logger holds only a weak_ptr, so releasing the last owner makes the next lock fail and the
  // line falls back to standard error.
  provider.reset();
  ::testing::internal::CaptureStderr();
  Logf(kInfo, nullptr, "orphan");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ThreadPrefix() + "orphan\n");
  Instrumentation::Cleanup();
}

TEST_F(LoggerSinkTest, SecondInitializeReplacesTheSink) {
  auto first = std::make_shared<RecordingInstrumentationProvider>();
  auto second = std::make_shared<RecordingInstrumentationProvider>();
  Instrumentation::Initialize(first);
  Logger::SetSeverity(kError);
  // InitializeLogger reuses the existing LoggerImpl and only swaps the sink, so the kError level
  // set before survives.
  Instrumentation::Initialize(second);
  EXPECT_EQ(Logger::GetSeverity(), kError) << "a second Initialize keeps the logger";
  Logf(kInfo, nullptr, "line");
  EXPECT_THAT(first->texts(), IsEmpty());
  EXPECT_THAT(second->texts(), ElementsAre(ThreadPrefix() + "line"));
  Instrumentation::Cleanup();
}

TEST_F(LoggerSinkTest, AfterCleanupLogfWarnsUntilInitialize) {
  auto provider = std::make_shared<RecordingInstrumentationProvider>();
  Instrumentation::Initialize(provider);
  Logger::SetSeverity(kError);
  Instrumentation::Cleanup();
  // DestroyLogger exchanges the pointer for null, so a second call deletes null and does nothing.
  Instrumentation::Cleanup();  // a second call does nothing

  ::testing::internal::CaptureStderr();
  // GetLogger returns null after the warning, so nothing is formatted or dispatched.
  Logf(kError, nullptr, "dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Kobal logger is being used after Cleanup!\n");
  EXPECT_THAT(provider->texts(), IsEmpty());

  Instrumentation::Initialize(provider);
  // Initialize after Cleanup builds a new LoggerImpl, so the level returns to its default, kInfo.
  EXPECT_EQ(Logger::GetSeverity(), kInfo);
  Logf(kInfo, nullptr, "back");
  EXPECT_THAT(provider->texts(), ElementsAre(ThreadPrefix() + "back"));
  Instrumentation::Cleanup();
}

// A provider that logs from inside Log: the logger holds no lock while it
// calls the provider.
class ReentrantProvider : public RecordingInstrumentationProvider {
 public:
  void Log(LogLevel level, std::unique_ptr<char[]> line) override {
    // Only lines that do not contain "nested" log again, so each outer line adds exactly one
    // nested line and the recursion stops.
    const bool nested = std::string(line.get()).find("nested") != std::string::npos;
    RecordingInstrumentationProvider::Log(level, std::move(line));
    if (!nested) Logf(kInfo, nullptr, "nested");
  }
};

TEST_F(LoggerSinkTest, ProviderMayLogFromInsideLogAndFromManyThreads) {
  auto provider = std::make_shared<ReentrantProvider>();
  Instrumentation::Initialize(provider);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // Logf makes no level test, so the severity changes below drop no line. 4 threads × 100
        // lines, each with one nested line, give 800.
        Logf(kInfo, nullptr, "thread %d line %d", t, i);
        // Writes under mutex_ while other threads read default_level_ without the lock.
        Logger::SetSeverity(i % 2 == 0 ? kInfo : kFine);
        (void)Logger::GetSeverity();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(provider->texts().size(), 800u);
  Instrumentation::Cleanup();
}

// Logs one message and returns it without its prefix, beside what
// vsnprintf makes of the same format and arguments.
template <typename... Args>
std::pair<std::string, std::string> LoggedAndPrinted(RecordingInstrumentationProvider* provider,
                                                     const char* format, Args... args) {
  provider->Clear();
  // Called directly, so no level test applies and the line is always logged.
  Logf(kInfo, nullptr, format, args...);
  std::string logged = provider->texts().at(0);
  logged.erase(0, ThreadPrefix().size());
  // A null buffer of size 0 makes snprintf return only the needed length.
  const int length = std::snprintf(nullptr, 0, format, args...);
  std::string printed(static_cast<size_t>(length), '\0');
  // One extra byte for the NUL that snprintf always writes.
  std::snprintf(printed.data(), printed.size() + 1, format, args...);
  return {logged, printed};
}

TEST_F(LoggingTest, MessagesAreWordForWordWhatVsnprintfWrites) {
  // The logger writes the common conversions itself and leaves the rest to
  // vsnprintf; either way the text is the C library's.
  // Volatile, so that the compiler does not warn of the null it sees.
  const char* volatile null_text = nullptr;
  // Fast-path cases include INT_MIN and LLONG_MIN, which add_signed negates in unsigned
  // arithmetic.
  std::vector<std::pair<std::string, std::string>> cases = {
      LoggedAndPrinted(provider_.get(), ""),
      LoggedAndPrinted(provider_.get(), "plain 100%% text%%"),
      LoggedAndPrinted(provider_.get(), "%s|%s|%s", "a", "", static_cast<const char*>(null_text)),
      LoggedAndPrinted(provider_.get(), "%d %i %d %d", 0, -1, INT_MIN, INT_MAX),
      LoggedAndPrinted(provider_.get(), "%u %u", 0u, UINT_MAX),
      LoggedAndPrinted(provider_.get(), "%ld %li %lu", LONG_MIN, LONG_MAX, ULONG_MAX),
      LoggedAndPrinted(provider_.get(), "%lld %lli %llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX),
      LoggedAndPrinted(provider_.get(), "%zu %zd %zd", SIZE_MAX, static_cast<ptrdiff_t>(-5),
                       PTRDIFF_MIN),
      // Left to vsnprintf: flags, width, precision and other conversions...
      LoggedAndPrinted(provider_.get(), "%5d|%-4s|%.2s|%05u|%+d", 42, "ab", "xyz", 7u, 3),
      LoggedAndPrinted(provider_.get(), "%x %X %c %p %.1f %hd %lx", 255u, 255u, 'q',
                       static_cast<void*>(nullptr), 2.25, static_cast<short>(-3), 4096ul),
      // ...and a message of more parts than the logger's own formatting takes.
      LoggedAndPrinted(provider_.get(),
                       "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5,
                       6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20),
      LoggedAndPrinted(provider_.get(), "a%sb%sc%sd%se%sf%sg%sh%si%sj%sk%sl%sm%sn%so%sp%sq%sr%s",
                       "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                       "15", "16", "17", "18"),
  };
  for (const auto& [logged, printed] : cases) EXPECT_EQ(logged, printed);
}

TEST(FormatToBufferTest, BehavesLikeVsnprintf) {
  char buffer[8];
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), "%s", "abc"), 3);
  EXPECT_STREQ(buffer, "abc");
  // The return value is the full length 12 ("12345-abcdef"), while the 8-byte buffer holds only 7
  // characters and the NUL.
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), "%d-%s", 12345, "abcdef"), 12);
  EXPECT_STREQ(buffer, "12345-a");
  EXPECT_EQ(FormatToBuffer(nullptr, 0, "%d", 42), 2);
  // As in vsnprintf, a character with no multibyte form in the C locale makes formatting fail with
  // -1.
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), "%ls", L"\x4e2d"), -1);
}

}  // namespace
}  // namespace kobal
