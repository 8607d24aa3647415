/*
 * Tests escaping and unescaping. The backslash escape functions are checked for round trips and
 * for backslashes that must survive. The unescaped-delimiter search is checked both with an
 * ordinary delimiter and with the backslash as a delimiter. The C-style unescaper is checked on
 * valid escapes and on each error message; errors are collected through a small helper that runs
 * CUnescapeInto with an error list. Further tests cover where errors go (the list, the log, or
 * nowhere at a raised log level), in-place unescaping, the log sink that gathers texts, UTF-8
 * lengths at each range boundary, and unpadded Base64.
 */
#include "strings/escaping.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace strings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(BackslashEscapeTest, EscapesAndUnescapesOneDelimiter) {
  std::string escaped;
  // Only the delimiter gets a backslash. The backslash already before 'c' is copied as it is, and
  // unescaping restores the input.
  BackslashEscapeByte("a,b\\c", ',', &escaped);
  EXPECT_EQ(escaped, "a\\,b\\c");
  std::string unescaped;
  BackslashUnescapeByte(escaped, ',', &unescaped);
  EXPECT_EQ(unescaped, "a,b\\c");

  std::string out = "keep";
  // The functions append, so escaping an empty text leaves the existing "keep".
  BackslashEscapeByte("", ',', &out);
  EXPECT_EQ(out, "keep");
}

TEST(BackslashEscapeTest, UnescapeKeepsBackslashesBeforeOtherBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // For the three-backslash case, the second and third backslashes each emit one backslash while
  // the escape stays pending. The comma then drops the pending backslash, giving two backslashes
  // and a comma.
  const Case cases[] = {
      {"\\\\,", "\\,"},  // Backslash backslash comma: one backslash and a comma.
      {"a\\", "a\\"},    // A lone trailing backslash stays.
      {"\\x", "\\x"},    // Backslash before a non-delimiter stays.
      {"\\,\\,", ",,"}, {"\\\\\\,", "\\\\,"}, {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    BackslashUnescapeByte(c.in, ',', &out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(BackslashEscapeTest, ByteSetForms) {
  const ByteSet set(",;\\");
  EXPECT_TRUE(set.Contains(';'));
  EXPECT_TRUE(set.Contains('\\'));
  EXPECT_FALSE(set.Contains('a'));
  EXPECT_FALSE(ByteSet().Contains('\0'));
  ByteSet high;
  // 0xFF lands in the last of the set's four words, and 0x7F stays outside it.
  high.Add('\xFF');
  EXPECT_TRUE(high.Contains('\xFF'));
  EXPECT_FALSE(high.Contains('\x7F'));

  std::string escaped;
  BackslashEscapeByteSet("a,b;c\\d", set, &escaped);
  // The set contains the backslash, so the backslash before 'd' is doubled too.
  EXPECT_EQ(escaped, "a\\,b\\;c\\\\d");
  std::string unescaped;
  BackslashUnescapeByteSet(escaped, set, &unescaped);
  EXPECT_EQ(unescaped, "a,b;c\\d");
}

TEST(FindFirstUnescapedTest, OrdinaryDelimiter) {
  // The escaped comma at 2 is skipped, so the first bare comma is at 4.
  EXPECT_EQ(FindFirstUnescaped("a\\,b,c", ','), 4u);
  EXPECT_EQ(FindFirstUnescaped("\\\\,", ','), 2u);
  EXPECT_EQ(FindFirstUnescaped("a\\,b", ','), absl::string_view::npos);
  EXPECT_EQ(FindFirstUnescaped("", ','), absl::string_view::npos);
  EXPECT_EQ(FindFirstUnescaped(",", ','), 0u);
  // The trailing backslash steps the search past the end, so npos is returned.
  EXPECT_EQ(FindFirstUnescaped("ab\\", ','), absl::string_view::npos);
}

TEST(FindFirstUnescapedTest, BackslashAsDelimiter) {
  EXPECT_EQ(FindFirstUnescaped("a\\b", '\\'), 1u);
  // The doubled backslash is one escaped pair, so no delimiter remains.
  EXPECT_EQ(FindFirstUnescaped("a\\\\b", '\\'), absl::string_view::npos);
  EXPECT_EQ(FindFirstUnescaped("ab\\", '\\'), 2u);
  EXPECT_EQ(FindFirstUnescaped("a\\\\\\", '\\'), 3u);

  const ByteSet set(",\\");
  EXPECT_EQ(FindFirstUnescapedInSet("\\\\,", set), 2u);  // Even run, then a delimiter.
  EXPECT_EQ(FindFirstUnescapedInSet("\\\\\\,", set), absl::string_view::npos);
  // The pair at 0 is skipped. The backslash at 2 is followed by 'b', which is not a delimiter, so
  // 2 is returned.
  EXPECT_EQ(FindFirstUnescapedInSet("\\\\\\b", set), 2u);  // Odd run before a non-delimiter.
  EXPECT_EQ(FindFirstUnescapedInSet("ab,", ByteSet(",")), 2u);
  EXPECT_EQ(FindFirstUnescapedInSet("a\\,b;", ByteSet(",;")), 4u);
}

// Unescapes `source` collecting errors.
struct Unescaped {
  std::string text;
  std::vector<std::string> errors;
};

Unescaped UnescapeWithErrors(const std::string& source) {
  Unescaped result;
  CUnescapeInto(source, &result.text, &result.errors);
  return result;
}

TEST(CUnescapeTest, ValidEscapes) {
  Unescaped r = UnescapeWithErrors("\\101\\x41\\u00e9");
  EXPECT_EQ(r.text, "AA\xC3\xA9");
  EXPECT_THAT(r.errors, IsEmpty());

  r = UnescapeWithErrors("\\n\\r\\t\\v\\f\\b\\a\\\\\\'\\\"\\?");
  EXPECT_EQ(r.text, "\n\r\t\v\f\b\a\\'\"?");
  EXPECT_THAT(r.errors, IsEmpty());

  // The octal escape before 'y' reads only the '0', producing a NUL byte, so the expected string
  // gets an explicit length of 15. Here \18 is byte 1 followed by '8', \x0041 uses leading zeros,
  // and \X is accepted like \x.
  r = UnescapeWithErrors("x\\0y\\18\\x0041\\Xff\\u20AC\\U0001F600\\U00000041");
  EXPECT_EQ(r.text, std::string("x\0y\x01"
                                "8A\xFF\xE2\x82\xAC\xF0\x9F\x98\x80"
                                "A",
                                15));
  EXPECT_THAT(r.errors, IsEmpty());

  EXPECT_EQ(CUnescape("plain text"), "plain text");
  EXPECT_EQ(CUnescape(""), "");
}

TEST(CUnescapeTest, ErrorsAreCollectedAndSkipped) {
  struct Case {
    const char* source;
    std::string text;
    const char* error;
  };
  // Each malformed escape is skipped and the bytes after it are kept, which explains texts such as
  // "ag" and "78".
  const Case cases[] = {
      {"a\\x100g", "ag", "Value of \\x100 exceeds 8 bits"},
      {"a\\400b", "ab", "Value of \\400 exceeds 8 bits"},
      {"\\uD800", "", "surrogate character (0xD800-DFFF): \\uD800"},
      {"\\U0000DFFF", "", "surrogate character (0xD800-DFFF): \\U0000DFFF"},
      {"\\U00110000", "", "Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"},
      {"\\U12345678", "78", "Value of \\U123456 exceeds Unicode limit (0x10FFFF)"},
      {"\\u12G", "G", "\\u must be followed by 4 hex digits: \\u12"},
      {"\\U1234", "", "\\U must be followed by 8 hex digits: \\U1234"},
      {"\\xq", "q", "\\x cannot be followed by a non-hex digit: \\xq"},
      {"ab\\x", "ab", "String cannot end with \\x"},
      {"\\q", "", "Unknown escape sequence: \\q"},
      {"ab\\", "ab", "String cannot end with \\: ab\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Unescaped r = UnescapeWithErrors(c.source);
    EXPECT_EQ(r.text, c.text);
    EXPECT_THAT(r.errors, ElementsAre(c.error));
  }
}

TEST(CUnescapeTest, TrailingBackslashStopsUnescaping) {
  std::vector<std::string> errors;
  char buffer[] = "a\\tb\\";
  char dest[sizeof(buffer)];
  // The trailing backslash stops the walk after 3 bytes. The error quotes the whole source.
  EXPECT_EQ(CUnescapeRaw(buffer, dest, &errors), 3);
  EXPECT_STREQ(dest, "a\tb");
  EXPECT_THAT(errors, ElementsAre("String cannot end with \\: a\\tb\\"));
}

TEST(CUnescapeTest, InPlaceQuotesTheOriginalSource) {
  std::vector<std::string> errors;
  char buffer[] = "x\\ty\\";
  // Although the buffer is overwritten, the error still quotes the source as it was, from the copy
  // taken before unescaping.
  EXPECT_EQ(CUnescapeRaw(buffer, buffer, &errors), 3);
  EXPECT_STREQ(buffer, "x\ty");
  EXPECT_THAT(errors, ElementsAre("String cannot end with \\: x\\ty\\"));

  std::string same = "keep\\x41\\q";
  // When source and destination are the same string, \x41 is unescaped and the unknown \q is
  // dropped.
  CUnescapeInto(same, &same, &errors);
  EXPECT_EQ(same, "keepA");
}

TEST(CUnescapeTest, SeveralErrorsInOrder) {
  // Only "1" is ordinary text. The three errors arrive in source order.
  const Unescaped r = UnescapeWithErrors("\\q1\\400\\u12");
  EXPECT_EQ(r.text, "1");
  EXPECT_THAT(r.errors, ElementsAre("Unknown escape sequence: \\q", "Value of \\400 exceeds 8 bits",
                                    "\\u must be followed by 4 hex digits: \\u12"));
}

TEST(CUnescapeTest, WithoutAnErrorListErrorsAreLogged) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(CUnescape("a\\qb"), "ab");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, HasSubstr("escaping.cc:332] Unknown escape sequence: \\q"));
  // The logged line's first character is E, for ERROR severity.
  EXPECT_EQ(logged[0], 'E');
}

TEST(CUnescapeTest, WithAnErrorListNothingIsLogged) {
  testing::internal::CaptureStderr();
  const Unescaped r = UnescapeWithErrors("\\q");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.errors.size(), 1u);
}

TEST(CUnescapeTest, ErrorListIsFilledWhateverTheLogLevel) {
  absl::FlagSaver saver;
  // Logging would be suppressed at this level, but the list is still filled. FlagSaver restores
  // the flag afterwards.
  absl::SetFlag(&FLAGS_minloglevel, 3);
  const Unescaped r = UnescapeWithErrors("\\q");
  EXPECT_THAT(r.errors, ElementsAre("Unknown escape sequence: \\q"));
}

TEST(CUnescapeDeathTest, NullDestinationAborts) {
  // A null destination dies with a check failure that names dest.
  EXPECT_DEATH(CUnescapeInto("x", nullptr, nullptr), "escaping.cc:371\\] Check failed: dest");
}

TEST(AppendToVectorSinkTest, CollectsMessageTexts) {
  std::vector<std::string> messages;
  base_logging::AppendToVectorSink sink(&messages);
  base_logging::LogMessage("file.cc", 1, base_logging::ERROR).SendOnlyTo(&sink).stream()
      << "first " << 1;
  base_logging::LogMessage("file.cc", 2, base_logging::WARNING).SendOnlyTo(&sink).stream()
      << "second";
  // Only the message texts are kept, without file, line or severity.
  EXPECT_THAT(messages, ElementsAre("first 1", "second"));

  // A sink with a null vector drops messages without failing.
  base_logging::AppendToVectorSink null_sink(nullptr);
  base_logging::LogMessage("file.cc", 3, base_logging::ERROR).SendOnlyTo(&null_sink).stream()
      << "dropped";
}

TEST(EncodeUtf8CharTest, LengthsByRange) {
  struct Case {
    uint32_t code_point;
    std::string bytes;
  };
  // The pairs sit on either side of each length boundary: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, plus the 0x10FFFF maximum.
  const Case cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char out[4];
    const int n = EncodeUtf8Char(out, c.code_point);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.bytes) << c.code_point;
  }
  char nul[4] = {'x', 'x', 'x', 'x'};
  // Code point 0 writes a single NUL byte.
  EXPECT_EQ(EncodeUtf8Char(nul, 0), 1);
  EXPECT_EQ(nul[0], '\0');
}

TEST(Base64EscapeUnpaddedTest, NoPadCharacters) {
  std::string out = "old";
  // The result replaces "old". Inputs of 3, 2, 1 and 0 bytes give 4, 3, 2 and 0 characters, with
  // no pad characters.
  Base64EscapeUnpadded("abc", &out);
  EXPECT_EQ(out, "YWJj");
  Base64EscapeUnpadded("ab", &out);
  EXPECT_EQ(out, "YWI");
  Base64EscapeUnpadded("a", &out);
  EXPECT_EQ(out, "YQ");
  Base64EscapeUnpadded("", &out);
  EXPECT_EQ(out, "");
  Base64EscapeUnpadded("\xFB\xFF", &out);
  // The output uses '+' and '/', the standard alphabet's last two characters.
  EXPECT_EQ(out, "+/8");
}

}  // namespace
}  // namespace strings
