/*
 * Tests the verbose-logging gate: how the flags v and vmodule and SetVLOGLevel set a call site's
 * level, how a site word caches level and generation, the glob matcher and the burst mask. OnFor
 * and LevelOf each build a fresh site word per query, so every answer is computed, never read from
 * an earlier cache. Tests that add module entries return at once unless InFreshProcess() is true,
 * because entries are never removed and would leak into other tests.
 */
#include "base/vlog_is_on.h"

#include <errno.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"
#include "testing/capture_stderr.h"
#include "testing/fresh_process.h"

namespace base {
namespace {

using ::testing::HasSubstr;

// The verbose level a fresh call site in `file` gets.
bool OnFor(const char* file, int verbosity) {
  // kVLogSiteUninitialized has upper half 0x8000, read as int16 the value -32768
  // (kVLogLevelUseDefault), and lower half 0, so VLogIsOnForSite computes and caches the level for
  // this word.
  std::atomic<int32_t> site{kVLogSiteUninitialized};
  return VLogIsOnForSite(&site, verbosity, file);
}

// Returns the cached level itself, so a file no pattern matches gives kVLogLevelUseDefault rather
// than the value of v.
int LevelOf(const char* file) {
  std::atomic<int32_t> site{kVLogSiteUninitialized};
  return ComputeSiteVLogLevel(&site, file);
}

using ::kobal::testing::CaptureStderrOf;
using ::kobal::testing::InFreshProcess;

// The fixture puts back v, vmodule and vlog_burst. The per-module list only
// grows, so each test that adds to it runs in a process of its own.
class VLogTest : public ::kobal::testing::BaseStateTest {};

// The tests assume v starts at 0. Each VLOG_IS_ON expands to its own static site, and a site
// cached as "use v" reads default_level on every check, so changing v takes effect at once.
TEST_F(VLogTest, DefaultsFollowFlagV) {
  EXPECT_TRUE(VLOG_IS_ON(0));
  EXPECT_FALSE(VLOG_IS_ON(1));
  absl::SetFlag(&FLAGS_v, 2);
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  absl::SetFlag(&FLAGS_v, -1);
  EXPECT_FALSE(VLOG_IS_ON(0));
}

TEST_F(VLogTest, ModulePatternMatchesBaseNameWithoutExtension) {
  if (!InFreshProcess()) return;
  // No pattern matched "foo" yet, so the previous level reported is v, which is 0.
  EXPECT_EQ(SetVLOGLevel("foo", 2), 0);
  struct Case {
    const char* file;
    bool on;
  };
  // Backslash separates directories like '/', and the table expects x/foo.test.cc to match foo
  // while foobar.cc and fo.cc do not.
  const Case cases[] = {
      {"some/dir/foo.cc", true},
      {"foo-inl.h", true},
      {"foo.h", true},
      {"a\\b\\foo.cc", true},
      {"foobar.cc", false},
      {"some/dir/bar.cc", false},
      {"foo", true},
      {"x/foo.test.cc", true},
      {"fo.cc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnFor(c.file, 2), c.on) << c.file;
    // Level 2 for foo and v at 0 leave verbosity 3 off for every file in the table.
    EXPECT_FALSE(OnFor(c.file, 3)) << c.file;
  }
  EXPECT_EQ(LevelOf("bar.cc"), kVLogLevelUseDefault);
}

TEST_F(VLogTest, SettingSamePatternAgainChangesEntry) {
  if (!InFreshProcess()) return;
  EXPECT_EQ(SetVLOGLevel("foo", 2), 0);
  // Setting an existing pattern again updates its entry and returns the old level.
  EXPECT_EQ(SetVLOGLevel("foo", 3), 2);
  EXPECT_EQ(LevelOf("foo.cc"), 3);
  // A negative level turns off even verbosity 0 for the module.
  EXPECT_EQ(SetVLOGLevel("foo", -1), 3);
  EXPECT_FALSE(OnFor("foo.cc", 0));
}

TEST_F(VLogTest, GlobEntryAnswersForNewPatternAndAddsNothing) {
  if (!InFreshProcess()) return;
  EXPECT_EQ(SetVLOGLevel("f*", 4), 0);
  EXPECT_EQ(SetVLOGLevel("foo", 1), 4);
  // No entry for foo was added: foo.cc still gets the level of f*.
  EXPECT_EQ(LevelOf("foo.cc"), 4);
  // fun.cc still at 4 shows the call for foo did not rewrite the f* entry either.
  EXPECT_EQ(LevelOf("fun.cc"), 4);
  EXPECT_EQ(LevelOf("bar.cc"), kVLogLevelUseDefault);
}

TEST_F(VLogTest, NewestEntryWins) {
  if (!InFreshProcess()) return;
  SetVLOGLevel("b*", 1);
  SetVLOGLevel("*ar", 5);
  // bar.cc matches both b* and *ar; the entry added later gives 5. bark.cc matches only b*.
  EXPECT_EQ(LevelOf("bar.cc"), 5);
  EXPECT_EQ(LevelOf("bark.cc"), 1);
}

TEST_F(VLogTest, SlashPatternMatchesPathWithoutExtension) {
  if (!InFreshProcess()) return;
  SetVLOGLevel("src/foo", 2);
  EXPECT_EQ(LevelOf("src/foo.cc"), 2);
  EXPECT_EQ(LevelOf("src/foo-inl.h"), 2);
  // A pattern with '/' is compared with the whole path minus extension, so the same base name in
  // another directory does not match.
  EXPECT_EQ(LevelOf("other/foo.cc"), kVLogLevelUseDefault);
  SetVLOGLevel("*/util/*", 3);
  // '*' crosses '/' here.
  EXPECT_EQ(LevelOf("a/b/util/x.cc"), 3);
  SetVLOGLevel("win\\mod", 1);
  EXPECT_EQ(LevelOf("win\\mod.cc"), 1);
}

TEST_F(VLogTest, VModuleFlag) {
  if (!InFreshProcess()) return;
  // Items are comma-separated pattern=level pairs; b=x and c carry no usable level and set
  // nothing, and e=-2 shows negative levels are accepted.
  absl::SetFlag(&FLAGS_vmodule, "a=1,b=x,c,d=2=3,e=-2");
  EXPECT_EQ(LevelOf("a.cc"), 1);
  EXPECT_EQ(LevelOf("b.cc"), kVLogLevelUseDefault);
  EXPECT_EQ(LevelOf("c.cc"), kVLogLevelUseDefault);
  // The last '=' splits: pattern "d=2", level 3.
  EXPECT_EQ(LevelOf("d=2.cc"), 3);
  EXPECT_EQ(LevelOf("e.cc"), -2);
  // A later value adds to the list; nothing is removed.
  absl::SetFlag(&FLAGS_vmodule, "g=4");
  EXPECT_EQ(LevelOf("a.cc"), 1);
  EXPECT_EQ(LevelOf("g.cc"), 4);
}

TEST_F(VLogTest, SiteWordCachesLevelUntilNextChange) {
  if (!InFreshProcess()) return;
  std::atomic<int32_t> site{kVLogSiteUninitialized};
  // With v at 0 the fresh word is computed, then holds "use v" and the current generation's low 16
  // bits.
  EXPECT_FALSE(VLogIsOnForSite(&site, 1, "dir/cache.cc"));
  const int32_t word = site.load();
  EXPECT_EQ(static_cast<int16_t>(static_cast<uint32_t>(word) >> 16), kVLogLevelUseDefault);
  EXPECT_EQ(word & 0xFFFF, vlog_internal::generation.load() & 0xFFFF);
  // The word matches the generation and resolves to v = 0 < 1, so the inline check returns false
  // without calling VLogIsOnForSite.
  EXPECT_FALSE(VLogIsOnInline(&site, 1, "dir/cache.cc"));

  SetVLOGLevel("cache", 1);
  // SetVLOGLevel bumped the generation, so the word is stale and the inline check recomputes it to
  // level 1.
  EXPECT_TRUE(VLogIsOnInline(&site, 1, "dir/cache.cc"));
  EXPECT_EQ(static_cast<int16_t>(static_cast<uint32_t>(site.load()) >> 16), 1);
  // The flag v applies to sites cached as "use v" without recomputation.
  std::atomic<int32_t> other{kVLogSiteUninitialized};
  EXPECT_FALSE(VLogIsOnInline(&other, 2, "dir/else.cc"));
  absl::SetFlag(&FLAGS_v, 2);
  // other is cached as "use v", so v = 2 now passes without recomputation.
  EXPECT_TRUE(VLogIsOnInline(&other, 2, "dir/else.cc"));
}

TEST_F(VLogTest, LevelsBeyondSixteenBitsAreClamped) {
  if (!InFreshProcess()) return;
  // Both levels go beyond int16: 40000 is stored as 32767 and -40000 as -32767, never -32768,
  // which would read as "use v".
  SetVLOGLevel("huge", 40000);
  SetVLOGLevel("tiny", -40000);
  std::atomic<int32_t> site{kVLogSiteUninitialized};
  EXPECT_TRUE(VLogIsOnForSite(&site, 32767, "huge.cc"));
  // The inline check only rules out: a cached level at or above the verbosity still goes through
  // VLogIsOnForSite, which also applies the burst mask.
  EXPECT_TRUE(VLogIsOnInline(&site, 30000, "huge.cc"));  // from the cached word
  EXPECT_EQ(LevelOf("tiny.cc"), -32767);
  std::atomic<int32_t> tiny{kVLogSiteUninitialized};
  EXPECT_FALSE(VLogIsOnForSite(&tiny, 0, "tiny.cc"));
  EXPECT_FALSE(VLogIsOnInline(&tiny, 0, "tiny.cc"));
}

TEST_F(VLogTest, ComputeKeepsErrno) {
  // Computing a site level must leave errno as the caller set it.
  errno = ERANGE;
  LevelOf("x.cc");
  EXPECT_EQ(errno, ERANGE);
}

TEST_F(VLogTest, SetLevelReportsThroughRawLogWhenOwnSiteIsOn) {
  if (!InFreshProcess()) return;
  // SetVLOGLevel reports through its own VLOG site in vlog_is_on, which is off at v = 0, so
  // nothing reaches stderr.
  const std::string quiet = CaptureStderrOf([] { SetVLOGLevel("quiet", 1); });
  EXPECT_EQ(quiet, "");
  SetVLOGLevel("vlog_is_on", 1);
  const std::string loud = CaptureStderrOf([] { SetVLOGLevel("loud", 3); });
  EXPECT_THAT(loud, HasSubstr(" vlog_is_on:"));
  EXPECT_THAT(loud, HasSubstr("] RAW: Set VLOG level for \"loud\" to 3\n"));
}

TEST_F(VLogTest, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Matching is case-sensitive, '*' may match nothing, '?' needs exactly one character, and the
  // whole text must be used.
  const Case cases[] = {
      {"", "", true},           {"", "a", false},     {"*", "", true},
      {"**", "", true},         {"a", "", false},     {"abc", "abc", true},
      {"abc", "abd", false},    {"abc", "ab", false}, {"ab", "abc", false},
      {"a?c", "abc", true},     {"a?c", "ac", false}, {"*c", "abc", true},
      {"a*", "abc", true},      {"a*c", "ac", true},  {"a*c", "abcbc", true},
      {"a*c", "abcb", false},   {"*b*", "abc", true}, {"*x*", "abc", false},
      {"a*b*c", "aXbYc", true}, {"A", "a", false},    {"?", "", false},
      {"a/*", "a/b/c", true},   {"*?", "a", true},    {"*?", "", false},
      {"*a*b", "aab", true},    {"*ab", "aab", true}, {"a*?b", "ab", false},
      {"*?*?", "ab", true},     {"*??", "a", false},  {"?*b*", "xbb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VLogGlobMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// --vmodule and SetVLOGLevel take patterns from outside; one with many '*'
// against a long text must not try every way of splitting the text.
TEST_F(VLogTest, GlobMatchWithManyStarsIsQuick) {
  // Sixteen "*a" groups before b against 200 a's; splitting the text every possible way would take
  // far too long.
  const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string text(200, 'a');
  EXPECT_FALSE(VLogGlobMatch(stars, text));
  EXPECT_TRUE(VLogGlobMatch(stars, text + "b"));
  // Fifteen a's then b, one a too few for the pattern.
  EXPECT_FALSE(VLogGlobMatch(stars, "a" + text.substr(0, 14) + "b"));
}

TEST_F(VLogTest, BurstMask) {
  EXPECT_TRUE(VLogBurstIsOn());
  // With mask 0xf only milliseconds whose low four bits are all set, one in sixteen, are on.
  absl::SetFlag(&FLAGS_vlog_burst, uint64_t{0xf});
  bool saw_on = false, saw_off = false;
  const absl::Time deadline = absl::Now() + absl::Seconds(2);
  while ((!saw_on || !saw_off) && absl::Now() < deadline) {
    const int64_t before = absl::ToUnixMillis(absl::Now());
    const bool on = VLogBurstIsOn();
    std::atomic<int32_t> site{kVLogSiteUninitialized};
    // Verbosity 0 with v at 0 passes the level test, so the site's answer depends on the burst
    // mask alone.
    const bool site_on = VLogIsOnForSite(&site, 0, "burst.cc");
    const int64_t after = absl::ToUnixMillis(absl::Now());
    if (before != after) continue;  // the millisecond changed: inconclusive
    EXPECT_EQ(on, (before & 0xf) == 0xf) << before;
    EXPECT_EQ(site_on, on) << before;
    (on ? saw_on : saw_off) = true;
  }
  EXPECT_TRUE(saw_on);
  EXPECT_TRUE(saw_off);
}

}  // namespace
}  // namespace base
