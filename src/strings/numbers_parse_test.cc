// Tests of the parsing half of strings/numbers.

#include <cmath>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "strings/numbers.h"

namespace strings {
namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(LeadingNumberTest, SignedReaders) {
  EXPECT_EQ(LeadingInt32OrDefault("0x1A", 7), 26);
  EXPECT_EQ(LeadingInt32OrDefault("abc", 7), 7);
  EXPECT_EQ(LeadingInt32OrDefault(" 12", 7), 12);
  EXPECT_EQ(LeadingInt32OrDefault("010", 7), 8);
  EXPECT_EQ(LeadingInt32OrDefault("-5xyz", 7), -5);
  EXPECT_EQ(LeadingInt32OrDefault("", 7), 7);
  EXPECT_EQ(LeadingInt32OrDefault("99999999999", 7), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(LeadingInt32OrDefault("-99999999999", 7), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(LeadingDecInt32OrDefault("010", 7), 10);
  EXPECT_EQ(LeadingDecInt32OrDefault("0x1A", 7), 0);
  EXPECT_EQ(LeadingInt64OrDefault("-0x10", 1), -16);
  EXPECT_EQ(LeadingInt64OrDefault("99999999999999999999", 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(LeadingDecInt64OrDefault("0777", 1), 777);
  EXPECT_EQ(LeadingDecInt64OrDefault("+", 1), 1);
}

TEST(LeadingNumberTest, UnsignedReaders) {
  EXPECT_EQ(LeadingUint32OrDefault("42", 7), 42u);
  EXPECT_EQ(LeadingUint32OrDefault("-1", 7), 4294967295u);
  EXPECT_EQ(LeadingUint32OrDefault("-5", 7), 4294967291u);
  EXPECT_EQ(LeadingUint32OrDefault("4294967296", 7), 4294967295u);
  EXPECT_EQ(LeadingUint32OrDefault("-4294967296", 7), 4294967295u);
  EXPECT_EQ(LeadingUint32OrDefault("0xffffffff", 7), 4294967295u);
  EXPECT_EQ(LeadingDecUint32OrDefault("0x10", 7), 0u);
  EXPECT_EQ(LeadingDecUint32OrDefault("z", 7), 7u);
  EXPECT_EQ(LeadingUint64OrDefault("0x10", 7), 16u);
  EXPECT_EQ(LeadingUint64OrDefault("-1", 7), kMax64);
  EXPECT_EQ(LeadingUint64OrDefault("99999999999999999999", 7), kMax64);
  EXPECT_EQ(LeadingHexUint64OrDefault("ff", 7), 255u);
  EXPECT_EQ(LeadingHexUint64OrDefault("0xff", 7), 255u);
  EXPECT_EQ(LeadingHexUint64OrDefault("g", 7), 7u);
  EXPECT_EQ(LeadingDecUint64OrDefault("18446744073709551615", 7), kMax64);
}

TEST(LeadingNumberTest, ViewsAreBoundedAndLongTextsWork) {
  // Only the view's bytes are read, not what follows them in memory.
  const char text[] = "12345";
  // Only the first two bytes of the array are a view here, so a result of 12 rather than 12345
  // shows the reader stops at the view's end. An empty view holds no digit and gives the default.
  EXPECT_EQ(LeadingInt32OrDefault(absl::string_view(text, 2), 0), 12);
  EXPECT_EQ(LeadingInt32OrDefault(absl::string_view(text, 0), -1), -1);
  const std::string long_text = std::string(60, ' ') + "77";
  // Leading whitespace is skipped however long it is; the cases use runs of 47, 48 and 60 spaces
  // before the digits.
  EXPECT_EQ(LeadingInt64OrDefault(long_text, 0), 77);
  EXPECT_EQ(LeadingDecUint64OrDefault(std::string(47, ' ') + "9", 0), 9u);
  EXPECT_EQ(LeadingDecUint64OrDefault(std::string(48, ' ') + "9", 0), 9u);
}

// A value that overflows a double, such as 1e999, gives the default rather than infinity, and a
// null pointer is read as having no number.
TEST(LeadingNumberTest, DoubleReader) {
  EXPECT_EQ(LeadingDoubleOrDefault("2.5kg", 1), 2.5);
  EXPECT_EQ(LeadingDoubleOrDefault("kg", 1), 1);
  EXPECT_EQ(LeadingDoubleOrDefault("1e999", 1), 1);
  EXPECT_EQ(LeadingDoubleOrDefault(" -1e3", 1), -1000);
  EXPECT_EQ(LeadingDoubleOrDefault(nullptr, 3), 3);
}

// Accepted words are yes, no, y, n, true, false, 0 and 1 in any letter case, after leading
// whitespace and before any non-alphanumeric byte. A following letter or digit, as in "yep" or
// "yes1", rejects the word, and so does a leading non-space byte such as in "!yes".
TEST(LeadingBoolTest, WordsAndDefaults) {
  struct Case {
    const char* text;
    int expected;  // -1: the default.
  };
  const Case cases[] = {
      {"Yes", 1},   {"FALSE", 0}, {"y!", 1},       {"yep", -1}, {"0", 0},      {"1", 1},
      {"n", 0},     {"N", 0},     {"Y", 1},        {"no", 0},   {"No way", 0}, {"true", 1},
      {"TrUe", 1},  {"false", 0}, {"  yes", 1},    {"", -1},    {"2", -1},     {"yes1", -1},
      {"!yes", -1}, {"t", -1},    {"\tfalse,", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A rejected text is checked with both defaults, so passing through whichever default was
    // given is proven.
    if (c.expected < 0) {
      EXPECT_TRUE(LeadingBoolOrDefault(c.text, true));
      EXPECT_FALSE(LeadingBoolOrDefault(c.text, false));
    } else {
      // The default passed is the opposite of the expected answer, so only a real parse can pass.
      // For "Yes" the default is false, and true can come only from the word.
      EXPECT_EQ(LeadingBoolOrDefault(c.text, c.expected == 0), c.expected == 1);
    }
  }
}

// Base 0 picks the base from the prefix: "0x" or "0X" means 16, a leading 0 means 8 (so "08"
// fails), and anything else means 10. On failure the output still gets a value. It gets kMax64 on
// overflow, the digits read so far when a bad byte follows them ("12a" gives 12, "102" in base 2
// gives 2), and 0 otherwise. Whitespace may surround the number and '+' is accepted, but '-' is
// not. Bases outside 2 to 36 fail.
TEST(ParseUint64InBaseTest, Table) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", 0, true, 0},
      {"010", 0, true, 8},
      {"0x10", 0, true, 16},
      {"0X1f", 0, true, 31},
      {"08", 0, false, 0},
      {"0x", 0, false, 0},
      {"99999999999999999999", 0, false, kMax64},
      {"18446744073709551615", 10, true, kMax64},
      {"18446744073709551616", 10, false, kMax64},
      {"-1", 0, false, 0},
      {"-1", 10, false, 0},
      {"+7", 10, true, 7},
      {"+", 10, false, 0},
      {"  42 \t", 10, true, 42},
      {"   ", 10, false, 0},
      {"", 10, false, 0},
      {"12a", 10, false, 12},
      {"ff", 16, true, 255},
      {"0xff", 16, true, 255},
      {"0x", 16, false, 0},
      {"zz", 36, true, 36 * 35 + 35},
      {"101", 2, true, 5},
      {"102", 2, false, 2},
      {"10", 1, false, 0},
      {"10", 37, false, 0},
      {"ffffffffffffffff", 16, true, kMax64},
      {"10000000000000000", 16, false, kMax64},
      {"1 2", 10, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    // The output starts at 12345, which no case expects, so every case proves the function wrote
    // the value on its own path, failures included.
    uint64_t value = 12345;
    EXPECT_EQ(ParseUint64InBase(c.text, &value, c.base), c.ok);
    EXPECT_EQ(value, c.value);
  }
  // A default-constructed view has no data; it fails like an empty text and still clears the
  // output to 0.
  uint64_t value = 5;
  EXPECT_FALSE(ParseUint64InBase(absl::string_view(), &value, 10));
  EXPECT_EQ(value, 0u);
}

// Exactly 16 hex digits are needed, in either case; one digit too few or too many, a "0x" prefix
// or a non-hex digit makes it fail.
TEST(HexReadersTest, Hex16ToUint64) {
  uint64_t value = 0;
  EXPECT_TRUE(Hex16ToUint64("0123456789abcDEF", &value));
  EXPECT_EQ(value, 0x0123456789abcdefULL);
  EXPECT_FALSE(Hex16ToUint64("0123456789abcde", &value));
  EXPECT_FALSE(Hex16ToUint64("0123456789abcdef0", &value));
  EXPECT_FALSE(Hex16ToUint64("0x23456789abcdef", &value));
  EXPECT_FALSE(Hex16ToUint64("0123456789abcdeg", &value));
}

// The view is advanced past the digits read, and up to 32 digits fit.
TEST(HexReadersTest, HexToUint128) {
  absl::uint128 value = 1;
  absl::string_view text = "1";
  EXPECT_TRUE(HexToUint128(&text, &value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(text.empty());

  // The first of the 17 digits lands in the high 64 bits (1), and the last 16 digits give the low
  // half (2).
  text = "10000000000000002";  // 17 digits.
  EXPECT_TRUE(HexToUint128(&text, &value));
  EXPECT_EQ(value, absl::MakeUint128(1, 2));

  text = "ffffffffffffffffffffffffffffffff";
  EXPECT_TRUE(HexToUint128(&text, &value));
  EXPECT_EQ(value, absl::Uint128Max());

  // 33 digits exceed 128 bits; the call fails and the value is cleared to 0.
  const std::string too_long(33, '1');
  text = too_long;
  EXPECT_FALSE(HexToUint128(&text, &value));
  EXPECT_EQ(value, 0);

  text = "";
  EXPECT_FALSE(HexToUint128(&text, &value));

  // On a bad byte the value is cleared, and the view is left starting at that byte.
  text = "12x4";
  value = 9;
  EXPECT_FALSE(HexToUint128(&text, &value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(text, "x4");
}

// Only the first n bytes are checked, so "09ag" passes with n 3, and n 0 passes even for a null
// pointer. Bytes above 0x7F are not hex digits.
TEST(HexReadersTest, IsAllHexDigits) {
  EXPECT_TRUE(IsAllHexDigits("09afAF", 6));
  EXPECT_TRUE(IsAllHexDigits("", 0));
  EXPECT_TRUE(IsAllHexDigits(nullptr, 0));
  EXPECT_FALSE(IsAllHexDigits("09ag", 4));
  EXPECT_TRUE(IsAllHexDigits("09ag", 3));
  EXPECT_FALSE(IsAllHexDigits("\xE0", 1));
}

// K, M, G and T, in either case, multiply by 2^10, 2^20, 2^30 and 2^40, and bytes after the
// letter, as in "5Tb", are ignored. 16777216 is 2^24, so 16777216T is 2^64 and wraps to 0. An
// empty text gives 0.
TEST(ParseSizeWithSuffixTest, Suffixes) {
  EXPECT_EQ(ParseSizeWithSuffix("4k"), 4096u);
  EXPECT_EQ(ParseSizeWithSuffix("10"), 10u);
  EXPECT_EQ(ParseSizeWithSuffix("3G"), uint64_t{3} << 30);
  EXPECT_EQ(ParseSizeWithSuffix("2m"), uint64_t{2} << 20);
  EXPECT_EQ(ParseSizeWithSuffix("5Tb"), uint64_t{5} << 40);
  EXPECT_EQ(ParseSizeWithSuffix("16777216T"), 0u);  // Wraps modulo 2^64.
  EXPECT_EQ(ParseSizeWithSuffix(""), 0u);
}

// A byte after the digits that is not one of the four letters aborts, even a space.
TEST(ParseSizeWithSuffixDeathTest, UnknownSuffixAborts) {
  EXPECT_DEATH(ParseSizeWithSuffix("5x"),
               "Invalid mnemonic: 'x'; should be one of 'K', 'M', 'G', and 'T'.");
  EXPECT_DEATH(ParseSizeWithSuffix("5 K"), "Invalid mnemonic: ' '");
}

// A range scan of `text` with the options of a price field: '-' and '.' as
// separators, no end characters, the end of the text accepted.
class ScanNumberRangeTest : public ::testing::Test {
 protected:
  // These options are the fixture's starting point; tests change them in place, so later checks in
  // a test see the earlier changes.
  ScanNumberRangeTest() {
    options_.separator_chars = "-.";
    options_.end_chars = "";
    options_.end_of_text_ok = true;
  }

  // end_ is reset before each call so a check sees only what this call wrote. A length of -1 makes
  // the scan run up to the NUL.
  bool Scan(const char* text) {
    end_ = -1;
    return ScanNumberRange(text, -1, &end_, &lower_, &upper_, &currency_, options_);
  }

  NumberRangeOptions options_;
  ptrdiff_t end_ = -1;
  double lower_ = 0;
  double upper_ = 0;
  bool currency_ = false;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST_F(ScanNumberRangeTest, TwoBoundsAndOneSidedForms) {
  ASSERT_TRUE(Scan("5-10"));
  EXPECT_EQ(lower_, 5);
  EXPECT_EQ(upper_, 10);
  EXPECT_EQ(end_, 4);

  // A '-' with nothing before it marks an upper limit only: the lower bound becomes minus
  // infinity.
  ASSERT_TRUE(Scan("-5"));
  EXPECT_EQ(lower_, -kInf);
  EXPECT_EQ(upper_, 5);

  ASSERT_TRUE(Scan("1..2"));
  EXPECT_EQ(lower_, 1);
  EXPECT_EQ(upper_, 2);
  EXPECT_EQ(end_, 4);

  // When a second bound follows, the leading '-' is read as the sign of the first bound instead.
  ASSERT_TRUE(Scan("-5-10"));
  EXPECT_EQ(lower_, -5);
  EXPECT_EQ(upper_, 10);

  // A lone bound is a lower bound with no upper limit.
  ASSERT_TRUE(Scan("7"));
  EXPECT_EQ(lower_, 7);
  EXPECT_EQ(upper_, kInf);

  ASSERT_TRUE(Scan("2.5-3.75"));
  EXPECT_EQ(lower_, 2.5);
  EXPECT_EQ(upper_, 3.75);

  ASSERT_TRUE(Scan("5-"));
  EXPECT_EQ(lower_, 5);
  EXPECT_EQ(upper_, kInf);

  // With compare prefixes, "<" and "<=" give only an upper bound and ">" gives only a lower one. A
  // prefix with no number after it fails.
  options_.compare_prefix_allowed = true;
  ASSERT_TRUE(Scan("<=7"));
  EXPECT_EQ(lower_, -kInf);
  EXPECT_EQ(upper_, 7);
  EXPECT_EQ(end_, 3);
  ASSERT_TRUE(Scan(">3"));
  EXPECT_EQ(lower_, 3);
  EXPECT_EQ(upper_, kInf);
  EXPECT_FALSE(Scan("<"));
  EXPECT_FALSE(Scan("<x"));
}

TEST_F(ScanNumberRangeTest, MinimumBoundsAndSeparators) {
  // min_bounds counts numeric bounds read: "5-" has one, so it fails at 2.
  options_.min_bounds = 2;
  EXPECT_FALSE(Scan("5"));
  EXPECT_FALSE(Scan("5-"));
  EXPECT_TRUE(Scan("5-6"));

  options_.min_bounds = 1;
  EXPECT_TRUE(Scan("5"));
  EXPECT_FALSE(Scan("x"));

  options_.min_bounds = 0;
  // needs_separator rejects a lone number but not the one-sided "-5", whose '-' is the separator.
  options_.needs_separator = true;
  EXPECT_FALSE(Scan("5"));
  EXPECT_TRUE(Scan("5-6"));
  EXPECT_TRUE(Scan("-5"));  // An upper limit is not a lone bound.
}

TEST_F(ScanNumberRangeTest, EndCharactersAndLengths) {
  // The text after the range must begin with an end character, or the end of the text must be
  // allowed. A space outside end_chars makes " apples" fail.
  EXPECT_FALSE(Scan("5-10 apples"));
  options_.end_chars = " ";
  ASSERT_TRUE(Scan("5-10 apples"));
  EXPECT_EQ(end_, 4);

  options_.end_of_text_ok = false;
  EXPECT_FALSE(Scan("5-10"));

  // A '.' after the range moves the end back over the '.' the number took.
  options_.end_chars = ".";
  options_.separator_chars = "-";
  ASSERT_TRUE(Scan("5-10.."));
  EXPECT_EQ(upper_, 10);
  EXPECT_EQ(end_, 4);
  // With no range before it there is nothing to move back over: the end stays
  // at the start of the text, never before it.
  ASSERT_TRUE(Scan(".x"));
  EXPECT_EQ(end_, 0);

  // With a length, the text ends there even without a NUL.
  options_.end_of_text_ok = true;
  options_.end_chars = "";
  const char text[] = "12-345";
  // A length of 4 stops the scan at "12-3", so the upper bound is 3. The currency pointer may be
  // null.
  ASSERT_TRUE(ScanNumberRange(text, 4, &end_, &lower_, &upper_, nullptr, options_));
  EXPECT_EQ(lower_, 12);
  EXPECT_EQ(upper_, 3);
  EXPECT_EQ(end_, 4);
}

// The end never lies inside what the scan read: it moves back over a '.'
// only when that '.' ended the last bound read, so that the '.' follows.
// Whatever follows the end is one of the end characters.
TEST_F(ScanNumberRangeTest, EndMovesBackOnlyOverTheDotOfTheLastBound) {
  struct Case {
    const char* text;
    const char* separators;
    ptrdiff_t end;
  };
  const Case cases[] = {
      {"5..", "-", 1},     // "5." read; the '.' is given back.
      {"5-10..", "-", 4},  // "10." read.
      {"1e5.", "-", 3},    // "1e5" read; the '.' was never taken.
      {"?.", "-", 1},      // No bound read at all.
      {"<?.", "-", 2},     //
      {"<=?.", "-", 3},    //
      {"<=7.5.", "-", 5},  // "7.5" read.
      {"1....", "-.", 4},  // "1." read first, then ".." separates.
      {"2-3..", "-.", 3},  // "3." read last.
  };
  options_.end_chars = ".";
  // These options let "?" and the compare prefixes start the texts in the table.
  options_.question_mark_open = true;
  options_.compare_prefix_allowed = true;
  for (const Case& c : cases) {
    options_.separator_chars = c.separators;
    ASSERT_TRUE(Scan(c.text)) << c.text;
    EXPECT_EQ(end_, c.end) << c.text;
    EXPECT_EQ(c.text[end_], '.') << c.text;
  }
}

TEST_F(ScanNumberRangeTest, DollarsAndQuestionMarks) {
  // A '$' before either bound sets currency_, and a scan without one sets it back to false.
  options_.dollar_allowed = true;
  ASSERT_TRUE(Scan("$5-10"));
  EXPECT_TRUE(currency_);
  EXPECT_EQ(lower_, 5);
  EXPECT_EQ(upper_, 10);

  ASSERT_TRUE(Scan("$5-$10"));
  EXPECT_TRUE(currency_);
  EXPECT_EQ(upper_, 10);

  ASSERT_TRUE(Scan("5-10"));
  EXPECT_FALSE(currency_);

  // A '$' before a lone bound is reported as well.
  ASSERT_TRUE(Scan("$5"));
  EXPECT_TRUE(currency_);
  EXPECT_EQ(lower_, 5);

  // With question_mark_open, a '?' stands for a missing bound: minus infinity before the
  // separator, infinity after it.
  options_.question_mark_open = true;
  ASSERT_TRUE(Scan("?-10"));
  EXPECT_EQ(lower_, -kInf);
  EXPECT_EQ(upper_, 10);
  ASSERT_TRUE(Scan("3-?"));
  EXPECT_EQ(lower_, 3);
  EXPECT_EQ(upper_, kInf);

  // keep_bounds makes a '?' leave the caller's bounds as they were. Presetting 1 and 2, which
  // differ from both infinities, shows nothing was written.
  options_.keep_bounds = true;
  lower_ = 1;
  upper_ = 2;
  ASSERT_TRUE(ScanNumberRange("?", -1, &end_, &lower_, &upper_, nullptr, options_));
  EXPECT_EQ(lower_, 1);
  EXPECT_EQ(upper_, 2);
}

// Digit runs compare by value, even past 64 bits. With leading_zeros set, equal values with more
// leading zeros sort first, so "a02" is before "a2" and "x00" before "x0". Other bytes compare as
// unsigned, so "a" (0x61) sorts after "1" (0x31). The view and C-string forms must agree on every
// case.
TEST(NaturalOrderCompareTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool leading_zeros;
    int expected;
  };
  const Case cases[] = {
      {"file9", "file10", false, -1},
      {"file10", "file9", false, 1},
      {"a2", "a02", false, 0},
      {"a02", "a2", true, -1},
      {"a2", "a02", true, 1},
      {"abc", "abcd", false, -1},
      {"abcd", "abc", false, 1},
      {"", "", false, 0},
      {"", "a", false, -1},
      {"x100y", "x100z", false, -1},
      {"x0", "x00", false, 0},
      {"x0", "x00", true, 1},
      {"a1b2", "a1b10", false, -1},
      {"99999999999999999999999", "100000000000000000000000", false, -1},
      {"\xFF", "a", false, 1},  // Bytes compare unsigned.
      {"a", "1", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(NaturalOrderCompare(c.a, c.b, c.leading_zeros), c.expected);
    EXPECT_EQ(NaturalOrderCompareCStr(c.a, c.b, c.leading_zeros), c.expected);
  }
  // A null pointer compares equal to an empty string.
  EXPECT_EQ(NaturalOrderCompareCStr(nullptr, "", false), 0);
}

}  // namespace
}  // namespace strings
