/*
 * Checks the string view helpers with gtest, mostly through case tables traced with SCOPED_TRACE.
 * The tests compare both the counts returned and the views left behind. Other tests cover the
 * 64-bit digit boundary, the word, tail and byte paths of CommonPrefix, where CommonSuffix points,
 * and the hash. For the hash, the tests check that case is ignored and that the value equals plain
 * FNV-1a of the lowercased text XORed with a seed shared by all texts.
 */
#include "strings/string_view_utils.h"

#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

TEST(StripWhitespaceTest, ReportsBytesRemovedFromEachSide) {
  struct Case {
    const char* text;
    size_t leading;
    size_t trailing;
    const char* both;
  };
  // Each side is measured on a fresh view. In the all-whitespace row, either strip alone takes all
  // 7 bytes, while StripWhitespace takes 7 + 0.
  const Case cases[] = {
      {" \t ab \n", 3, 2, "ab"},  {"", 0, 0, ""}, {"ab", 0, 0, "ab"}, {" \t\n\v\f\r ", 7, 7, ""},
      {"\x01 a", 0, 0, "\x01 a"},  // Control bytes outside 0x09-0x0D are kept.
      {"a b", 0, 0, "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::string_view leading(c.text);
    EXPECT_EQ(StripLeadingWhitespace(&leading), c.leading);
    absl::string_view trailing(c.text);
    EXPECT_EQ(StripTrailingWhitespace(&trailing), c.trailing);
    absl::string_view both(c.text);
    const size_t removed = StripWhitespace(&both);
    EXPECT_EQ(both, c.both);
    // The total must equal the length difference, whichever side removed the bytes.
    EXPECT_EQ(removed, strlen(c.text) - strlen(c.both));
  }
}

TEST(StripWhitespaceTest, BothSidesOfSpaceTabAbSpaceNewline) {
  absl::string_view text(" \t ab \n");
  EXPECT_EQ(StripWhitespace(&text), 5u);
  EXPECT_EQ(text, "ab");
}

TEST(SkipPastCharTest, ConsumesThroughTheByteOrEverything) {
  absl::string_view text("key=value");
  EXPECT_EQ(SkipPastChar(&text, '='), 4u);
  EXPECT_EQ(text, "value");

  absl::string_view missing("key=value");
  EXPECT_EQ(SkipPastChar(&missing, ':'), 9u);
  EXPECT_TRUE(missing.empty());

  absl::string_view empty;
  EXPECT_EQ(SkipPastChar(&empty, 'x'), 0u);
}

TEST(ConsumeLeadingDigitsTest, ReadsDigitsAndStopsAtOtherBytes) {
  absl::string_view text("123abc");
  uint64_t value = 7;
  ASSERT_TRUE(ConsumeLeadingDigits(&text, &value));
  EXPECT_EQ(value, 123u);
  EXPECT_EQ(text, "abc");

  absl::string_view letters("abc");
  value = 7;
  EXPECT_FALSE(ConsumeLeadingDigits(&letters, &value));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(letters, "abc");

  absl::string_view empty;
  EXPECT_FALSE(ConsumeLeadingDigits(&empty, &value));
}

TEST(ConsumeLeadingDigitsTest, DetectsOverflowAtTheLimit) {
  // The largest uint64_t value, 2^64 - 1, must still be accepted exactly.
  absl::string_view max("18446744073709551615 rest");
  uint64_t value = 0;
  ASSERT_TRUE(ConsumeLeadingDigits(&max, &value));
  EXPECT_EQ(value, ~uint64_t{0});
  EXPECT_EQ(max, " rest");

  // The first value is the maximum plus one. The last is the maximum times ten. All four must fail
  // without touching the view or the value.
  const char* const overflowing[] = {"18446744073709551616", "18446744073709551620",
                                     "99999999999999999999", "184467440737095516150"};
  for (const char* text : overflowing) {
    SCOPED_TRACE(text);
    absl::string_view view(text);
    value = 5;
    EXPECT_FALSE(ConsumeLeadingDigits(&view, &value));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(view, text);
  }

  // Leading zeros keep result at 0, so a run far longer than 20 digits still parses.
  absl::string_view zeros("000000000000000000000000000042");
  ASSERT_TRUE(ConsumeLeadingDigits(&zeros, &value));
  EXPECT_EQ(value, 42u);
}

TEST(FindIgnoreCaseTest, FindsFromTheStartPosition) {
  EXPECT_EQ(FindIgnoreCase("Hello world", "WORLD", 0), 6u);
  EXPECT_EQ(FindIgnoreCase("Hello world", "WORLD", 6), 6u);
  EXPECT_EQ(FindIgnoreCase("Hello world", "WORLD", 7), absl::string_view::npos);
  EXPECT_EQ(FindIgnoreCase("Hello world", "hello", 0), 0u);
  EXPECT_EQ(FindIgnoreCase("Hello world", "xyz", 0), absl::string_view::npos);
  // An empty needle matches at start up to and including the haystack size, and fails only past
  // it.
  EXPECT_EQ(FindIgnoreCase("abc", "", 1), 1u);
  EXPECT_EQ(FindIgnoreCase("abc", "", 3), 3u);
  EXPECT_EQ(FindIgnoreCase("abc", "", 4), absl::string_view::npos);
  EXPECT_EQ(FindIgnoreCase("abc", "abcd", 0), absl::string_view::npos);
  // Only ASCII letters fold.
  EXPECT_EQ(FindIgnoreCase("\xC3\xA9", "\xC3\x89", 0), absl::string_view::npos);
}

TEST(CommonPrefixTest, WordAndByteComparisons) {
  struct Case {
    std::string a;
    std::string b;
    size_t length;
  };
  // The rows cover the word loop ("abcdefghij" differs in the first word, at 7), the overlapping
  // tail ("01234567X" finds byte 8 through the word at 1), equal 16-byte words, and the byte loop
  // under eight bytes, including an embedded NUL.
  const Case cases[] = {
      {"abcdefghij", "abcdefgXij", 7},
      {"", "abc", 0},
      {"abc", "abd", 2},
      {"abc", "abc", 3},
      {"ab", "abcdef", 2},
      {"x", "y", 0},
      {"0123456789abcdef", "0123456789abcdef", 16},
      {"0123456789abcdeX", "0123456789abcdef", 15},  // Difference in the overlapping tail.
      {"01234567X", "012345678", 8},
      {"0123456789", "0123456789ABCDEF", 10},
      {std::string("ab\0cd", 5), std::string("ab\0ce", 5), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const absl::string_view result = CommonPrefix(c.a, c.b);
    // The result must point into the first argument, not the second.
    EXPECT_EQ(result.data(), c.a.data());
    EXPECT_EQ(result.size(), c.length);
  }
}

TEST(CommonSuffixTest, EndsAtTheFirstViewsEnd) {
  const std::string a = "xxhello";
  absl::string_view result = CommonSuffix(a, "yhello");
  EXPECT_EQ(result, "hello");
  EXPECT_EQ(result.data() + result.size(), a.data() + a.size());

  result = CommonSuffix("abc", "xyz");
  EXPECT_TRUE(result.empty());

  EXPECT_EQ(CommonSuffix("abc", "abc"), "abc");
  EXPECT_EQ(CommonSuffix("bc", "abc"), "bc");

  result = CommonSuffix("", "abc");
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(result.data(), nullptr);
  result = CommonSuffix("abc", "");
  EXPECT_EQ(result.data(), nullptr);
}

TEST(CaseInsensitiveHashTest, IgnoresAsciiCaseOnly) {
  EXPECT_EQ(CaseInsensitiveHash("Key"), CaseInsensitiveHash("KEY"));
  EXPECT_EQ(CaseInsensitiveHash("A Much Longer Key With Many Words"),
            CaseInsensitiveHash("a much longer KEY with many words"));
  EXPECT_NE(CaseInsensitiveHash("key"), CaseInsensitiveHash("kez"));
  EXPECT_NE(CaseInsensitiveHash("key"), CaseInsensitiveHash("key "));
  // Bytes next to the letter ranges and non-ASCII bytes are not folded.
  EXPECT_NE(CaseInsensitiveHash("@[`{"), CaseInsensitiveHash("`{@["));
  // 0xC1 and 0xE1 differ only in bit 0x20, but their high bit is set, so LowercaseWord must leave
  // them alone.
  EXPECT_NE(CaseInsensitiveHash("\xC1\xC1\xC1\xC1\xC1\xC1\xC1\xC1"),
            CaseInsensitiveHash("\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1"));
}

TEST(CaseInsensitiveHashTest, IsFnv1aOfTheLowercasedTextUnderOneSeed) {
  // The seed is the same for every text within the process, so the XOR of
  // two hashes equals the XOR of the plain FNV-1a values.
  auto fnv = [](absl::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return h;
  };
  // "hello world" takes one word plus a byte tail. The 36-byte text takes four words, four tail
  // bytes and the unrolled FNV loop.
  const char* const texts[] = {"", "a", "hello world", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  // The hash of the empty text is the FNV offset basis XOR the seed, which recovers the seed.
  const uint64_t seed = CaseInsensitiveHash("") ^ fnv("");
  for (const char* text : texts) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(CaseInsensitiveHash(text), fnv(lower) ^ seed) << text;
  }
}

}  // namespace
}  // namespace strings
