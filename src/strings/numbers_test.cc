// Tests of the formatting half of strings/numbers.

#include "strings/numbers.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

// Each text reads back to the same double. 1/3 takes 17 significant digits, the largest finite
// double prints with an "e+308" exponent, 123456789012345 prints without one, and negative zero
// keeps its sign. For NaN only the substring "nan" is checked.
TEST(SimpleDtoaTest, ShortestRoundTripText) {
  EXPECT_EQ(SimpleDtoa(0.1), "0.1");
  EXPECT_EQ(SimpleDtoa(1.0 / 3), "0.33333333333333331");
  EXPECT_EQ(SimpleDtoa(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(SimpleDtoa(0), "0");
  EXPECT_EQ(SimpleDtoa(-0.0), "-0");
  EXPECT_EQ(SimpleDtoa(1e100), "1e+100");
  EXPECT_EQ(SimpleDtoa(123456789012345.0), "123456789012345");
  EXPECT_EQ(SimpleDtoa(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(SimpleDtoa(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_NE(SimpleDtoa(std::nan("")).find("nan"), std::string::npos);
}

// Random 64-bit patterns cover every exponent, subnormals and both signs, and the fixed seed
// repeats the same run each time. Each text must fit in kDoubleToBufferSize with its NUL, and
// strtod must give back the exact double.
TEST(SimpleDtoaTest, EveryTextReadsBack) {
  std::mt19937_64 random(1234);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double value;
    memcpy(&value, &bits, sizeof(value));
    if (!std::isfinite(value)) continue;
    char buffer[kDoubleToBufferSize];
    DoubleToBuffer(value, buffer);
    ASSERT_LT(strlen(buffer), kDoubleToBufferSize);
    ASSERT_EQ(strtod(buffer, nullptr), value) << buffer;
  }
}

TEST(SimpleFtoaTest, ShortestTexts) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1e8f, "1e+08"},
      {0.5f, "0.5"},
      {123.0f, "123"},
      {0.0001f, "0.0001"},
      {5e-05f, "5e-05"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {0.1f, "0.1"},
      {0.001f, "0.001"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {123.456f, "123.456"},
      {16777216.0f, "16777216"},
      {99999992.0f, "99999992"},
      {123456789.0f, "1.2345679e+08"},
      {FLT_MAX, "3.4028235e+38"},
      {FLT_MIN, "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {1.0f / 3, "0.33333334"},
      {0.99999994f, "0.99999994"},
      {1.0f, "1"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleFtoa(c.value), c.text);
  }
  EXPECT_EQ(SimpleFtoa(std::nanf("")), "nan");
}

// The fixed seed repeats the same 50000 patterns on every run.
TEST(SimpleFtoaTest, EveryTextReadsBackAndIsShortest) {
  std::mt19937 random(99);
  for (int i = 0; i < 50000; ++i) {
    uint32_t bits = random();
    float value;
    memcpy(&value, &bits, sizeof(value));
    if (!std::isfinite(value)) continue;
    char buffer[kFloatToBufferSize];
    FloatToBuffer(value, buffer);
    ASSERT_LT(strlen(buffer), kFloatToBufferSize);
    ASSERT_EQ(strtof(buffer, nullptr), value) << buffer;
    // No decimal with fewer significant digits lies strictly inside the
    // rounding interval: from the midpoint towards the neighbour nearer zero
    // to the same distance above.
    const double v = std::fabs(static_cast<double>(value));
    if (v == 0) continue;
    // The gap is taken to the neighbouring float nearer zero, and half of it is used on both sides
    // of v.
    const double half_gap = (v - std::nextafter(std::fabs(value), 0.0f)) / 2;
    // Leading '-', '0' and '.' bytes are not significant digits and are skipped before counting.
    const char* first = buffer + strspn(buffer, "-0.");
    int significant = 0;
    for (const char* p = first; *p != '\0' && *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') ++significant;
    }
    // For "123.456" there are 6 digits, so "%.4e" gives 1.2346e+02 (123.46). That lies far outside
    // the interval of about plus or minus 4e-6, so the test passes. Texts without a '.' and
    // one-digit texts are not checked.
    if (significant > 1 && strchr(buffer, '.') != nullptr) {
      char shorter[64];
      snprintf(shorter, sizeof(shorter), "%.*e", significant - 2, v);
      const double candidate = strtod(shorter, nullptr);
      ASSERT_FALSE(candidate > v - half_gap && candidate < v + half_gap)
          << buffer << " vs " << shorter;
    }
  }
}

TEST(SimpleFtoaTest, BoundaryOfTheIntervalIsExcluded) {
  // 185671000 lies exactly halfway to the next float below; it reads back as
  // this float by ties-to-even, but only texts strictly inside count.
  EXPECT_EQ(SimpleFtoa(185671008.0f), "1.8567101e+08");
}

// The hex texts are fixed-width and lowercase, and the 128-bit one puts the high half first.
TEST(NumberTextTest, FixedTexts) {
  EXPECT_STREQ(BoolText(true), "true");
  EXPECT_STREQ(BoolText(false), "false");
  EXPECT_EQ(Uint64ToHex16(0), "0000000000000000");
  EXPECT_EQ(Uint64ToHex16(0xABCDEF0123456789ULL), "abcdef0123456789");
  EXPECT_EQ(Uint128ToHex32(absl::MakeUint128(1, 0xff)), "000000000000000100000000000000ff");
}

// A null pointer prints as "NULL". Any other pointer prints as "0x" and lowercase hex with no
// padding.
TEST(NumberTextTest, PointerToHex) {
  EXPECT_EQ(PointerToHex(nullptr).view(), "NULL");
  EXPECT_EQ(PointerToHex(reinterpret_cast<void*>(0x1234abcd)).view(), "0x1234abcd");
  EXPECT_EQ(PointerToHex(reinterpret_cast<void*>(1)).view(), "0x1");
}

// The width is a minimum and never truncates. In PaddedDec the width counts the '-' from the flag.
// With space padding the sign sits after the fill ("  -42"); with zero padding it comes first
// ("-0042").
TEST(NumberTextTest, PaddedHexAndDec) {
  EXPECT_EQ(PaddedHex(0xbeef, 8, '0').view(), "0000beef");
  EXPECT_EQ(PaddedHex(0xbeef, 2, '0').view(), "beef");
  EXPECT_EQ(PaddedHex(0, 0, ' ').view(), "0");
  EXPECT_EQ(PaddedHex(~uint64_t{0}, 0, ' ').view(), "ffffffffffffffff");

  EXPECT_EQ(PaddedDec(42, 5, ' ', true).view(), "  -42");
  EXPECT_EQ(PaddedDec(42, 5, '0', true).view(), "-0042");
  EXPECT_EQ(PaddedDec(42, 5, '0', false).view(), "00042");
  EXPECT_EQ(PaddedDec(42, 1, ' ', true).view(), "-42");
  EXPECT_EQ(PaddedDec(0, 0, ' ', false).view(), "0");
  EXPECT_EQ(PaddedDec(~uint64_t{0}, 0, ' ', true).view(), "-18446744073709551615");
}

// The whole text is capped at 255 characters: width 1000 gives 255, and width 255 with a sign
// gives '-', 253 zeros and the digit. A negative width acts like none.
TEST(NumberTextTest, WideWidthsStayInsideTheBuffer) {
  EXPECT_EQ(PaddedHex(0xab, 255, '.').view(), std::string(253, '.') + "ab");
  EXPECT_EQ(PaddedHex(0xab, 1000, '.').size(), 255u);
  EXPECT_EQ(PaddedDec(7, 255, '0', true).view(), "-" + std::string(253, '0') + "7");
  EXPECT_EQ(PaddedDec(7, -3, '0', false).view(), "7");
}

// A copy, whether assigned or constructed, keeps its own text after the original is overwritten
// and destroyed.
TEST(NumberTextTest, CopiesCarryTheirOwnText) {
  NumberText copy;
  {
    NumberText original = PaddedHex(0x1f, 4, '0');
    copy = original;
    NumberText constructed(original);
    original = PaddedHex(0xee, 0, ' ');
    EXPECT_EQ(constructed.view(), "001f");
  }
  EXPECT_EQ(copy.view(), "001f");
  EXPECT_EQ(NumberText().view(), "");
}

// The return is the digit count. The buffer needs room for the digits plus a NUL; when it is too
// small the call returns 0 and leaves the buffer as it was. 36 is "10", which needs 3 bytes, so
// the 2-byte buffer is refused.
TEST(FormatBase36Test, DigitsFitOrNot) {
  char buffer[2] = {'a', 'b'};
  EXPECT_EQ(FormatBase36(35, sizeof(buffer), buffer), 1u);
  EXPECT_STREQ(buffer, "z");

  char small[2] = {'a', 'b'};
  EXPECT_EQ(FormatBase36(36, sizeof(small), small), 0u);
  EXPECT_EQ(small[0], 'a');

  char wide[16];
  EXPECT_EQ(FormatBase36(0, sizeof(wide), wide), 1u);
  EXPECT_STREQ(wide, "0");
  // 36 * 36 + 35 is 1331, which is 1, 0, 35 in base 36: "10z".
  EXPECT_EQ(FormatBase36(36 * 36 + 35, sizeof(wide), wide), 3u);
  EXPECT_STREQ(wide, "10z");
  // The largest uint64_t takes 13 base-36 digits, so 14 bytes is the smallest buffer that fits it
  // with its NUL.
  char full[14];
  EXPECT_EQ(FormatBase36(~uint64_t{0}, sizeof(full), full), 13u);
  EXPECT_STREQ(full, "3w5e11264sgsf");

  char one[1] = {'q'};
  EXPECT_EQ(FormatBase36(0, sizeof(one), one), 0u);
}

TEST(FormatBase36DeathTest, ZeroSizeAndNullBufferAbort) {
  char buffer[4];
  EXPECT_DEATH(FormatBase36(1, 0, buffer),
               "Check buf_size > 0 failed: Buffer size must be positive.");
  EXPECT_DEATH(FormatBase36(1, 4, nullptr),
               "Check buffer != nullptr failed: Output buffer must not be nullptr.");
}

// The largest of K, M, G and T (2^10 to 2^40) is used of which the value holds at least two, and
// the quotient is truncated. For example 2^21 - 1 gives 2047.999K, printed "2047K", and 2047 stays
// plain. Negative values mirror positive ones, and INT64_MIN is -2^63 / 2^40 = -8388608T.
TEST(BinaryUnitTextTest, UsesAUnitFromTwoOfIt) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {2047, "2047"},
      {2048, "2K"},
      {3 << 20, "3M"},
      {(int64_t{2} << 20) - 1, "2047K"},
      {int64_t{5} << 30, "5G"},
      {int64_t{2} << 40, "2T"},
      {(int64_t{2} << 40) - 1, "2047G"},
      {-2048, "-2K"},
      {-5, "-5"},
      {std::numeric_limits<int64_t>::min(), "-8388608T"},
      {std::numeric_limits<int64_t>::max(), "8388607T"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BinaryUnitText(c.value), c.text) << c.value;
  }
}

// Seconds from -43200 to 32535291599 are formatted. Anything outside that range prints "Invalid:"
// and the number.
TEST(FormatRfc1123TimeTest, FormatsUtcDates) {
  char buffer[kRfc1123TimeBufferSize];
  EXPECT_STREQ(FormatRfc1123Time(784111777, buffer), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_STREQ(FormatRfc1123Time(1, buffer), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_STREQ(FormatRfc1123Time(-43200, buffer), "Wed, 31 Dec 1969 12:00:00 GMT");
  EXPECT_STREQ(FormatRfc1123Time(32535291599, buffer), "Thu, 01 Jan 3001 20:59:59 GMT");
  EXPECT_STREQ(FormatRfc1123Time(-43201, buffer), "Invalid:-43201");
  EXPECT_STREQ(FormatRfc1123Time(32535291600, buffer), "Invalid:32535291600");
  EXPECT_STREQ(FormatRfc1123Time(std::numeric_limits<int64_t>::min(), buffer),
               "Invalid:-9223372036854775808");
}

// 0 asks for the current time, so only the shape is checked: 29 characters ending in " GMT" and
// not the "Invalid:" form.
TEST(FormatRfc1123TimeTest, ZeroMeansNow) {
  char buffer[kRfc1123TimeBufferSize];
  FormatRfc1123Time(0, buffer);
  EXPECT_EQ(strlen(buffer), 29u);
  EXPECT_STREQ(buffer + 25, " GMT");
  EXPECT_NE(buffer[0], 'I');
}

// A placeholder takes one digit, so "$10" is $1 followed by a literal '0', giving "b0". "$$" gives
// one '$'. An empty format appends nothing.
TEST(SubstituteAndAppendTest, PlaceholdersAndDollars) {
  const absl::string_view one[] = {"x"};
  std::string out = "<";
  SubstituteAndAppend(&out, "$0 and $$", one, 1);
  EXPECT_EQ(out, "<x and $");

  const absl::string_view args[] = {"a", "b", "", "d", "e", "f", "g", "h", "i", "j"};
  out.clear();
  SubstituteAndAppend(&out, "$1$0$2|$9|$10", args, 10);
  EXPECT_EQ(out, "ba|j|b0");

  out = "keep";
  SubstituteAndAppend(&out, "", args, 10);
  EXPECT_EQ(out, "keep");
}

// A bad format appends nothing at all, even when valid text comes before the bad placeholder. A
// '$' at the end, a non-digit after '$', or an index past the argument count is bad.
TEST(SubstituteAndAppendTest, InvalidFormatsAppendNothing) {
  const absl::string_view one[] = {"x"};
  const char* const formats[] = {"ends in $", "$1", "$a", "ok $0 then $", "$-"};
  for (const char* format : formats) {
    std::string out = "keep";
    SubstituteAndAppend(&out, format, one, 1);
    EXPECT_EQ(out, "keep") << format;
  }
}

// Arguments and the format may point into the destination itself; growing
// the destination must not leave them reading a freed block.
TEST(SubstituteAndAppendTest, ArgumentsAndFormatInsideTheDestination) {
  std::string out = "abcdefghijklmnopqrst";  // on the heap, and full
  // With no spare capacity the append must reallocate, which is the case the test is about.
  out.shrink_to_fit();
  const std::string expected = out + "[" + out + "|" + out + "$]";
  const absl::string_view whole[] = {out};
  SubstituteAndAppend(&out, "[$0|$0$$]", whole, 1);
  EXPECT_EQ(out, expected);

  out = "<$0-$0--------------->";
  out.shrink_to_fit();
  const std::string original = out;
  const absl::string_view self[] = {out};
  // Here the format is the destination as well as the argument.
  SubstituteAndAppend(&out, out, self, 1);
  EXPECT_EQ(out, original + "<" + original + "-" + original + "--------------->");
}

// Leading '0' bytes are removed, but one is kept when only zeros remain. A non-digit after the
// zeros stays, so "0x" becomes "x".
TEST(StripLeadingZerosTest, KeepsOneZero) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"007", "7"}, {"000", "0"},   {"0", "0"},  {"", ""},
                        {"0x", "x"},  {"100", "100"}, {"00", "0"}, {"0 1", " 1"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    StripLeadingZeros(&text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace strings
