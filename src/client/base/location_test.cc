/*
 * Tests how call sites are named and how they get their log level. Plain tests cover level names,
 * ToString, KOBAL_FROM_HERE, BaseName and the file-pattern matcher. LocationTest builds a logger
 * with a recording provider in SetUp and destroys it in TearDown, so that patterns and severities
 * set in one test never reach the next. The remaining tests check that a site's level is fixed at
 * its first execution, that logger calls after Cleanup warn on standard error, and that the thread
 * id and name are per thread.
 */
#include "client/base/location.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/logger_state.h"
#include "testing/recording_instrumentation_provider.h"

namespace kobal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Initialize gives every test a new logger that starts at kInfo. The recording provider keeps each
// logged line, so that tests can inspect the texts.
class LocationTest : public testing::LoggerStateTest {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<testing::RecordingInstrumentationProvider>();
    Instrumentation::Initialize(provider_);
  }
  // A fresh logger for the next test run in the same process.
  void TearDown() override { Instrumentation::Cleanup(); }

  std::shared_ptr<testing::RecordingInstrumentationProvider> provider_;
};

TEST(LogLevelNameTest, NamesEachLevelAndNothingElse) {
  EXPECT_STREQ(LogLevelName(kFine), "FINE");
  EXPECT_STREQ(LogLevelName(kInfo), "INFO");
  EXPECT_STREQ(LogLevelName(kError), "ERROR");
  EXPECT_STREQ(LogLevelName(kNone), "NONE");
  EXPECT_STREQ(LogLevelName(kUnassigned), "UNASSIGNED");
  // Out-of-range values, negative ones included, give the empty text.
  for (int32_t value : {5, 100, -1}) {
    EXPECT_STREQ(LogLevelName(static_cast<LogLevel>(value)), "") << value;
  }
}

TEST(LocationToStringTest, JoinsFileLineAndFunction) {
  // A null file gives the empty text even when a function and a line are given. Zero and negative
  // lines are printed as plain numbers.
  EXPECT_EQ(Location("Run", nullptr, 12, kInfo).ToString(), "");
  EXPECT_EQ(Location("Run", "tolm.cc", 0, kInfo).ToString(), "tolm.cc:0:Run");
  EXPECT_EQ(Location("Run", "tolm.cc", 42, kInfo).ToString(), "tolm.cc:42:Run");
  EXPECT_EQ(Location("Run", "tolm.cc", -7, kInfo).ToString(), "tolm.cc:-7:Run");
}

// The macro's Location is a function-local static, so both loop iterations see the same object.
// Its function is TestBody, passed in from outside the macro's lambda, and its line is the line of
// the macro use.
TEST(FromHereTest, NamesTheCallSiteOnceWithTheFileBaseName) {
  const Location* first = nullptr;
  for (int i = 0; i < 2; ++i) {
    const int line = __LINE__ + 1;
    const Location& here = KOBAL_FROM_HERE;
    EXPECT_STREQ(here.file, "location_test.cc");
    EXPECT_EQ(here.line, line);
    EXPECT_STREQ(here.function, "TestBody");
    if (first == nullptr) first = &here;
    EXPECT_EQ(first, &here) << "one Location per call site";
  }
}

TEST(BaseNameTest, TakesTextAfterLastSeparator) {
  EXPECT_STREQ(internal::BaseName("a/b/c.cc"), "c.cc");
  EXPECT_STREQ(internal::BaseName("a\\b\\c.cc"), "c.cc");
  EXPECT_STREQ(internal::BaseName("a/b\\c.h"), "c.h");
  EXPECT_STREQ(internal::BaseName("plain.cc"), "plain.cc");
  // A trailing separator leaves the empty text.
  EXPECT_STREQ(internal::BaseName("dir/"), "");
}

TEST(MatchesFilePatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // '?' takes exactly one character, '*' takes any run, matching is case-sensitive, and the whole
  // name must be used. For example, 'a*b*c' fails on 'axxbyy' because nothing is left for the
  // final 'c'.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"ab*", "ab", true},
      {"ab*", "abc", true},
      {"ab**", "ab", false},  // the name ends where a run of '*' begins
      {"ab**", "abc", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"A*", "alpha", false},  // case-sensitive
      {"net*", "network", true},
      {"net*", "internet", false},
      {"*net", "internet", true},
      {"*net", "net", true},
      {"*net", "nets", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"abc", "abc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFilePattern(c.pattern, std::strlen(c.pattern), c.name, std::strlen(c.name)),
              c.matches)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST_F(LocationTest, LastMatchingPatternWins) {
  Logger::AddFilePattern("net*", kError);
  Logger::AddFilePattern("*", kFine);
  EXPECT_EQ(Location("f", "network.cc", 1).level, kFine);
  EXPECT_EQ(Location("f", "tolm.cc", 1).level, kFine);

  Logger::RemoveFilePattern("net*");
  Logger::RemoveFilePattern("*");
  Logger::AddFilePattern("*", kFine);
  Logger::AddFilePattern("net*", kError);
  EXPECT_EQ(Location("f", "network.cc", 1).level, kError);
  EXPECT_EQ(Location("f", "tolm.cc", 1).level, kFine);
}

// Only the file name up to its first dot is matched, so tolm.cc, tolm.pb.cc and tolm all match
// 'tolm'. tolmx.cc matches no pattern and keeps the default kInfo.
TEST_F(LocationTest, FileNameIsMatchedUpToItsFirstDot) {
  Logger::AddFilePattern("tolm", kError);
  Logger::AddFilePattern("tolm.cc", kNone);  // a '.' in a pattern never matches
  EXPECT_EQ(Location("f", "tolm.cc", 1).level, kError);
  EXPECT_EQ(Location("f", "tolm.pb.cc", 1).level, kError);
  EXPECT_EQ(Location("f", "tolm", 1).level, kError);
  EXPECT_EQ(Location("f", "tolmx.cc", 1).level, kInfo);
}

// For '.hidden' the text before the first dot is empty. '?*' needs one character and misses, while
// '' and then '*' both match, and the later one wins.
TEST_F(LocationTest, DotFileIsMatchedAsTheEmptyName) {
  Logger::AddFilePattern("?*", kNone);
  EXPECT_EQ(Location("f", ".hidden", 1).level, kInfo);
  Logger::AddFilePattern("", kError);
  EXPECT_EQ(Location("f", ".hidden", 1).level, kError);
  Logger::AddFilePattern("*", kFine);
  EXPECT_EQ(Location("f", ".hidden", 1).level, kFine);
}

// A null file is not matched against any pattern, so '*' at kError does not apply and the severity
// kFine does.
TEST_F(LocationTest, NullFileTakesTheDefaultLevel) {
  Logger::AddFilePattern("*", kError);
  Logger::SetSeverity(kFine);
  EXPECT_EQ(Location("f", nullptr, 1).level, kFine);
}

// Removal drops both 'tolm*' pairs and ignores the unknown 'absent'. Once 't*' is removed as well,
// tolm.cc falls back to the default kInfo.
TEST_F(LocationTest, RemoveFilePatternRemovesEveryPairWithThatText) {
  Logger::AddFilePattern("tolm*", kFine);
  Logger::AddFilePattern("tolm*", kError);
  Logger::AddFilePattern("t*", kNone);
  Logger::RemoveFilePattern("tolm*");
  Logger::RemoveFilePattern("absent");
  EXPECT_EQ(Location("f", "tolm.cc", 1).level, kNone);
  Logger::RemoveFilePattern("t*");
  EXPECT_EQ(Location("f", "tolm.cc", 1).level, kInfo);
}

// Each call site fixes its level at its first execution.
void LogFromSiteA(int value) { KOBAL_LOG(kInfo, "site A %d", value); }
void LogFromSiteB(int value) { KOBAL_LOG(kInfo, "site B %d", value); }
void LogFromSiteC(int value) { KOBAL_LOG(kInfo, "site C %d", value); }

// Site A first ran at kInfo and keeps logging under kError. Site B first ran under kError, where
// its kInfo line is below the level, so it stays silent after the severity goes back to kInfo.
// Only the two site A lines are recorded.
TEST_F(LocationTest, SiteLevelIsCachedAtFirstExecution) {
  LogFromSiteA(1);
  Logger::SetSeverity(kError);
  EXPECT_EQ(Logger::GetSeverity(), kError);
  LogFromSiteA(2);
  LogFromSiteB(3);  // first run under kError: silent from now on
  Logger::SetSeverity(kInfo);
  LogFromSiteB(4);
  std::vector<std::string> texts = provider_->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], ::testing::EndsWith("site A 1"));
  EXPECT_THAT(texts[1], ::testing::EndsWith("site A 2"));
}

// Site C's level was fixed under kError before Cleanup. Its static Location outlives the logger,
// so a new logger at kInfo still gets nothing from it.
TEST_F(LocationTest, SitesKeepTheirLevelAcrossCleanup) {
  Logger::SetSeverity(kError);
  LogFromSiteC(1);
  Instrumentation::Cleanup();
  Instrumentation::Initialize(provider_);
  EXPECT_EQ(Logger::GetSeverity(), kInfo) << "a new logger starts at kInfo";
  LogFromSiteC(2);
  EXPECT_THAT(provider_->texts(), IsEmpty());
}

// Once the logger is gone, every logger call prints the warning once to standard error.
// GetSeverity gives kUnassigned, the three setters give three warnings, and a new Location warns
// once and takes kFine.
TEST_F(LocationTest, UseAfterCleanupWarnsAndSiteGetsFine) {
  Instrumentation::Cleanup();
  const std::string warning = "WARNING: Kobal logger is being used after Cleanup!\n";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Logger::GetSeverity(), kUnassigned);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);

  ::testing::internal::CaptureStderr();
  Logger::SetSeverity(kError);
  Logger::AddFilePattern("*", kError);
  Logger::RemoveFilePattern("*");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + warning + warning);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Location("f", "tolm.cc", 1).level, kFine);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
}

// The id equals gettid on each thread and differs between two threads.
TEST(CurrentThreadTest, IdIsTheKernelThreadId) {
  EXPECT_EQ(CurrentThreadId(), static_cast<uint64_t>(syscall(SYS_gettid)));
  uint64_t other = 0;
  uint64_t other_kernel = 0;
  std::thread([&] {
    other = CurrentThreadId();
    other_kernel = static_cast<uint64_t>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, other_kernel);
  EXPECT_NE(other, CurrentThreadId());
}

// A name installed on a worker thread is seen only there. Resetting the record to null brings back
// NonKobalThread, and the main thread never sees "Worker".
TEST(CurrentThreadTest, NameComesFromTheThreadsRecord) {
  EXPECT_EQ(CurrentThreadName(), "NonKobalThread");
  std::string seen;
  std::string seen_after_reset;
  std::thread([&] {
    internal::SetCurrentThreadNameRecord(std::make_shared<const std::string>("Worker"));
    seen = CurrentThreadName();
    internal::SetCurrentThreadNameRecord(nullptr);
    seen_after_reset = CurrentThreadName();
  }).join();
  EXPECT_EQ(seen, "Worker");
  EXPECT_EQ(seen_after_reset, "NonKobalThread");
  EXPECT_EQ(CurrentThreadName(), "NonKobalThread") << "the record is per thread";
}

}  // namespace
}  // namespace kobal
