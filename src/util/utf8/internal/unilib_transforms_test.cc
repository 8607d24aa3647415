/*
 * Tests unilib's case, width, kana and escape transforms against expected UTF-8 built from code
 * points by the U helpers. Most transforms are checked through their string form, and many also
 * through a pointer-and-length form, so both paths must agree. The ToBuffer forms report bytes
 * consumed from the source and bytes filled in the destination; the tests pin down how those forms
 * behave at small capacities and at character boundaries. Other tests cover output that outgrows
 * its input, icu::Edits accounting, and invalid UTF-8, which is logged to stderr and repaired with
 * spaces before the transform runs.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "unicode/edits.h"
#include "util/utf8/internal/unilib.h"

namespace utf8 {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// U+XXXX as UTF-8.
std::string U(char32_t cp) {
  // Four bytes hold the longest UTF-8 sequence, and EncodeChar's return value is used as the byte
  // count, so bytes past it are never read.
  char buf[4];
  return std::string(buf, EncodeChar(buf, cp));
}

// Encodings are joined in order, so U({0x1F00, 0x3B9}) gives the two-character result expected
// from one source character.
std::string U(std::initializer_list<char32_t> cps) {
  std::string s;
  for (char32_t cp : cps) s += U(cp);
  return s;
}

// Pairs an input with its single expected result, for transforms that take no options.
struct TransformCase {
  std::string in;
  std::string out;
};

// Folding can change byte length: U+0130 (2 bytes) becomes "i" plus U+0307 (1 + 2 = 3 bytes), and
// U+1F88 expands to two characters.
TEST(CaseTransformTest, FoldCase) {
  const TransformCase cases[] = {
      {"", ""},
      {"Hello WORLD", "hello world"},
      {U(0xDF), "ss"},
      {U(0xFB03), "ffi"},
      {U(0x130), "i" + U(0x307)},
      {U(0x3A3), U(0x3C3)},
      {"ABC" + U(0x1E9E) + "XYZ", "abcssxyz"},
      {U(0x10400), U(0x10428)},
      {U(0x1F88), U({0x1F00, 0x3B9})},
  };
  for (const TransformCase& c : cases) {
    EXPECT_EQ(FoldCase(c.in), c.out) << c.in;
    // The pointer-and-length overload must give the same result as the string overload for every
    // case, the empty one included.
    EXPECT_EQ(FoldCase(c.in.data(), static_cast<int>(c.in.size())), c.out) << c.in;
  }
}

// Unlike FoldCase, these map one character to one character: U+00DF is unchanged by all three, and
// U+0130 lowers to a plain "i" with no combining dot. Capital sigma lowers to U+03C3 in every
// position, and the title form of "Hello World" is all capitals.
TEST(CaseTransformTest, LowerUpperTitle) {
  const struct {
    std::string in, lower, upper, title;
  } cases[] = {
      {"Hello World", "hello world", "HELLO WORLD", "HELLO WORLD"},
      {U(0x130), "i", U(0x130), U(0x130)},
      {U(0x1C5), U(0x1C6), U(0x1C4), U(0x1C5)},
      {U(0x1C6), U(0x1C6), U(0x1C4), U(0x1C5)},
      {U(0xDF), U(0xDF), U(0xDF), U(0xDF)},
      {U(0x1F80), U(0x1F80), U(0x1F88), U(0x1F88)},
      {U({0x3A3, 0x391, 0x3A3}), U({0x3C3, 0x3B1, 0x3C3}), U({0x3A3, 0x391, 0x3A3}),
       U({0x3A3, 0x391, 0x3A3})},
      {U(0x10D0), U(0x10D0), U(0x1C90), U(0x10D0)},  // Georgian keeps its titlecase.
      {U(0x23A), U(0x2C65), U(0x23A), U(0x23A)},
      {U(0x2C65), U(0x2C65), U(0x23A), U(0x23A)},
      // Characters assigned after Unicode 12.1 stay (U+A7C7 is from 13.0).
      {U(0xA7C7), U(0xA7C7), U(0xA7C7), U(0xA7C7)},
  };
  // Only the string form of ToTitle is checked here.
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToLower(c.in.data(), static_cast<int>(c.in.size())), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToUpper(c.in.data(), static_cast<int>(c.in.size())), c.upper) << c.in;
    EXPECT_EQ(ToTitle(c.in), c.title) << c.in;
  }
}

// Example: 500 copies of the 2-byte U+023A give 1000 input bytes and 1500 output bytes, so an
// output sized from the input must be enlarged.
TEST(CaseTransformTest, StringFormsGrowTheirBuffers) {
  // Every U+023A grows from 2 to 3 bytes; long runs force several passes.
  std::string in, lower;
  for (int i = 0; i < 500; ++i) {
    in += U(0x23A);
    lower += U(0x2C65);
  }
  EXPECT_EQ(ToLower(in), lower);
  EXPECT_EQ(ToLowerNormalized(in, false), lower);
  EXPECT_EQ(ToUpper(lower), in);
  std::string folded_in, folded_out;
  // Each U+FB03 folds to "ffi", three ASCII bytes for three source bytes, so these runs mix an
  // expansion into several characters with plain ASCII lowering.
  for (int i = 0; i < 300; ++i) {
    folded_in += U(0xFB03) + "A";
    folded_out += "ffia";
  }
  EXPECT_EQ(FoldCase(folded_in), folded_out);
  std::string out;
  // The returned 5 is neither the 8 input bytes nor the 11 output bytes; it matches the five input
  // characters.
  EXPECT_EQ(AppendLowerNormalized(U({0x23A, 0x23A, 0x23A}) + "AB", &out), 5);
  EXPECT_EQ(out, U({0x2C65, 0x2C65, 0x2C65}) + "ab");
}

// With kana set, a half-width kana followed by a voiced or semi-voiced mark composes into one
// full-width character when a precomposed form exists. For example, 0xFF76 and 0xFF9E become
// U+30AC, while 0xFF76 and 0xFF9F become U+30AB plus the combining U+309A. Without kana,
// half-width kana stay, but full-width letters and digits still lower to ASCII.
TEST(CaseTransformTest, LowerNormalizedWithKana) {
  const struct {
    std::string in;
    bool kana;
    std::string out;
  } cases[] = {
      {"ABC" + U({0xFF76, 0xFF9E}) + "xyz", true, "abc" + U(0x30AC) + "xyz"},
      {U({0xFF8A, 0xFF9F}), true, U(0x30D1)},
      {U({0xFF73, 0xFF9E}), true, U(0x30F4)},
      {U({0xFF80, 0xFF9E}), true, U(0x30C0)},
      {U({0xFF76, 0xFF9F}), true, U({0x30AB, 0x309A})},
      {U({0xFF71, 0xFF9E}), true, U({0x30A2, 0x3099})},
      {U({0xFF9E, 0xFF61}), true, U({0x3099, 0xFF61})},
      {U({0xFF76, 0xFF9E}), false, U({0xFF76, 0xFF9E})},
      {U({0xFF11, 0xFF21, 0xFF41}), false, "1aa"},
      {U({0xFF11, 0xFF21, 0xFF41}), true, "1aa"},
      {"MiXeD " + U(0x130), false, "mixed i"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerNormalized(c.in, c.kana), c.out) << c.in;
    if (c.kana) {
      // The result must equal c.out alone, so the earlier "stale" contents must not survive in
      // out.
      std::string out = "stale";
      AppendLowerNormalized(c.in, &out);
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// Trace: the input is 2+2+1+2+3+3 = 13 bytes and the output "abic" plus two 3-byte characters is
// 10 bytes, so lengthDelta is -3.
TEST(CaseTransformTest, EditsDescribeLengthChanges) {
  icu::Edits edits;
  const std::string in = "AB" + U(0x130) + "c" + U(0x23A) + U({0xFF76, 0xFF9E});
  const std::string out = ToLowerNormalized(in, true, &edits);
  EXPECT_EQ(out, "abic" + U(0x2C65) + U(0x30AC));
  EXPECT_EQ(edits.lengthDelta(),
            static_cast<int32_t>(out.size()) - static_cast<int32_t>(in.size()));
  // Every old byte is accounted for, and the edits map the input onto the
  // output.
  UErrorCode status = U_ZERO_ERROR;
  // The fine iterator's spans must add up to both whole strings, so unchanged runs are recorded as
  // well as replacements.
  icu::Edits::Iterator it = edits.getFineIterator();
  int32_t old_total = 0, new_total = 0;
  while (it.next(status)) {
    old_total += it.oldLength();
    new_total += it.newLength();
  }
  EXPECT_EQ(old_total, static_cast<int32_t>(in.size()));
  EXPECT_EQ(new_total, static_cast<int32_t>(out.size()));

  icu::Edits repaired_edits;
  // Input that needs repair leaves the edits with no changes and a zero delta.
  ToLowerNormalized("A\xFF", false, &repaired_edits);
  EXPECT_FALSE(repaired_edits.hasChanges());
  EXPECT_EQ(repaired_edits.lengthDelta(), 0);
}

// The destination is not NUL-terminated, so each result is read through filled.
TEST(CaseTransformTest, BufferForms) {
  const std::string in = "Stra" + U(0xDF) + "E " + U(0x130);
  char dst[64];
  int consumed = -1, filled = -1;
  FoldCaseToBuffer(in, dst, sizeof(dst), &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "strasse i" + U(0x307));
  EXPECT_EQ(consumed, static_cast<int>(in.size()));
  ToLowerToBuffer(in, dst, sizeof(dst), &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "stra" + U(0xDF) + "e i");
  ToLowerNormalizedToBuffer(U(0xFF21) + "B", true, dst, sizeof(dst), &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "ab");
  ToUpperToBuffer(in, dst, sizeof(dst), &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "STRA" + U(0xDF) + "E " + U(0x130));

  // A capacity below the source length writes nothing.
  const int small = static_cast<int>(in.size()) - 1;
  // A capacity one byte below the source length gives zero consumed and zero filled in every
  // buffer form, even for transforms that keep the length the same or shrink it.
  FoldCaseToBuffer(in, dst, small, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
  ToLowerToBuffer(in, dst, small, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
  ToLowerNormalizedToBuffer(in, false, dst, small, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
  ToUpperToBuffer(in, dst, small, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
  FullwidthToAsciiToBuffer(in, dst, small, true, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
  FullwidthAlnumToAsciiToBuffer(in, dst, small, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
  KatakanaToHalfwidthToBuffer(in, dst, small, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);

  // A fold that grows stops at a character boundary when the buffer fills.
  FoldCaseToBuffer(U({0x130, 0x130}), dst, 5, &consumed, &filled);
  // Two U+0130 fold to 6 bytes. With capacity 5, only the first 3-byte expansion fits, its 2
  // source bytes are consumed, and the second is left whole.
  EXPECT_EQ(std::string(dst, filled), "i" + U(0x307));
  EXPECT_EQ(consumed, 2);
}

// With true, full-width characters map to plain ASCII; with false, the five characters that are
// special in markup become entities instead. U+3000 becomes a space, and other wide characters
// take their compatibility forms.
TEST(WidthTransformTest, FullwidthToAscii) {
  const std::string in = U({0xFF1C, 0xFF21, 0xFF1E});
  EXPECT_EQ(FullwidthToAscii(in, true), "<A>");
  EXPECT_EQ(FullwidthToAscii(in, false), "&lt;A&gt;");
  EXPECT_EQ(FullwidthToAscii(U({0xFF02, 0xFF06, 0xFF07}), false), "&quot;&amp;&apos;");
  EXPECT_EQ(FullwidthToAscii(U(0x3000) + "x", true), " x");
  EXPECT_EQ(FullwidthToAscii(U(0xFFE3), true), U(0xAF));
  EXPECT_EQ(FullwidthToAscii(U({0xFF5F, 0xFFE6}), true), U({0x2985, 0x20A9}));
  EXPECT_EQ(FullwidthToAscii("plain " + U(0xE9), false), "plain " + U(0xE9));
  EXPECT_EQ(FullwidthToAscii("", false), "");
  // Entities grow the text well past twice its size over many passes.
  std::string many, want;
  // Each 3-byte U+FF02 becomes 6 bytes, so the 601-byte input grows to 1201 bytes.
  for (int i = 0; i < 200; ++i) {
    many += U(0xFF02);
    want += "&quot;";
  }
  EXPECT_EQ(FullwidthToAscii("x" + many, false), "x" + want);
}

// Only digits and Latin letters convert, with their case kept; full-width punctuation such as
// U+FF1C is left as it is.
TEST(WidthTransformTest, FullwidthAlnumAndKatakana) {
  EXPECT_EQ(FullwidthAlnumToAscii(U({0xFF10, 0xFF19, 0xFF21, 0xFF3A, 0xFF41, 0xFF5A, 0xFF1C})),
            "09AZaz" + U(0xFF1C));
  // U+300E and U+300C both map to U+FF62, and U+30F8 has no half-width form, so it stays. Voiced
  // katakana split into a base and a separate half-width mark, as U+30FA does.
  const TransformCase kana[] = {
      {U(0x30AC), U({0xFF76, 0xFF9E})},
      {U(0x300E), U(0xFF62)},
      {U(0x300C), U(0xFF62)},
      {U(0x30F8), U(0x30F8)},
      {U(0x30D1), U({0xFF8A, 0xFF9F})},
      {U(0x30FA), U({0xFF66, 0xFF9E})},
      {U({0x3099, 0x309B}), U({0xFF9E, 0xFF9E})},
      {"abc " + U({0x30AB, 0x30BF, 0x30AB, 0x30CA}), "abc " + U({0xFF76, 0xFF80, 0xFF76, 0xFF85})},
  };
  for (const TransformCase& c : kana) EXPECT_EQ(KatakanaToHalfwidth(c.in), c.out) << c.in;
  std::string voiced, split;
  // 100 voiced characters of 3 bytes each become 6 bytes each, doubling 300 bytes to 600.
  for (int i = 0; i < 100; ++i) {
    voiced += U(0x30AC);
    split += U({0xFF76, 0xFF9E});
  }
  EXPECT_EQ(KatakanaToHalfwidth(voiced), split);
}

TEST(EscapeTest, EscapeUnicode) {
  const std::string in = "a\"" + U(0xE9) + U(0x1F600) + "\n";
  EXPECT_EQ(EscapeUnicode(in), "a\\\"\\u00E9\\U0001F600\\n");
  EXPECT_EQ(EscapeUnicode(in.data(), static_cast<int>(in.size())), "a\\\"\\u00E9\\U0001F600\\n");
  EXPECT_EQ(EscapeUnicode("\t\r'\\ ~\x01\x7F"), "\\t\\r\\'\\\\ ~\\u0001\\u007F");
  EXPECT_EQ(EscapeUnicode(""), "");
}

TEST(EscapeTest, BufferStopsBeforeWhatDoesNotFit) {
  char dst[16];
  int consumed = -1, filled = -1;
  // One escaped U+00E9 needs six bytes, so capacity 5 takes nothing; an escape is never split.
  EscapeUnicodeToBuffer(U(0xE9), dst, 5, &consumed, &filled);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(filled, 0);
  // Capacity 7 holds "ab" plus five bytes, one short of the escape, so only the 2 ASCII bytes are
  // consumed. Capacity 8 fits exactly, consuming all 4 source bytes.
  EscapeUnicodeToBuffer("ab" + U(0xE9), dst, 7, &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "ab");
  EXPECT_EQ(consumed, 2);
  EscapeUnicodeToBuffer("ab" + U(0xE9), dst, 8, &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "ab\\u00E9");
  EXPECT_EQ(consumed, 4);
  EscapeUnicodeToBuffer("abc", dst, 0, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
}

TEST(InvalidInputTest, LoggedRepairedAndTransformed) {
  // Invalid input is logged with a location tag and its bytes in octal. Each bad byte is then
  // replaced by a space before the transform, so "A", 0xFF, "B" lowers to "a b".
  testing::internal::CaptureStderr();
  EXPECT_EQ(ToLower("\x41\xFF\x42"), "a b");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("unilib.cc:489] Invalid UTF-8: A\\377B"));

  // EscapeUnicode writes the repair space as is, not as an escape.
  const struct {
    std::string (*fn)(absl::string_view);
    const char* line;
    std::string out;
  } cases[] = {
      {[](absl::string_view s) { return FoldCase(s); }, "unilib.cc:428]", "a b"},
      {[](absl::string_view s) { return ToUpper(s); }, "unilib.cc:597]", "A B"},
      {[](absl::string_view s) { return ToTitle(s); }, "unilib.cc:626]", "A B"},
      {[](absl::string_view s) { return ToLowerNormalized(s, true); }, "unilib.cc:545]", "a b"},
      {[](absl::string_view s) { return EscapeUnicode(s); }, "unilib.cc:952]", "A B"},
      {[](absl::string_view s) { return FullwidthAlnumToAscii(s); }, "unilib.cc:690]", "A B"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // The literal is split because a hex escape would otherwise take the B as a further digit.
    EXPECT_EQ(c.fn("A\xFF"
                   "B"),
              c.out);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line));
  }

  char dst[16];
  int consumed, filled;
  testing::internal::CaptureStderr();
  // A truncated sequence gives one space for each leftover byte, here two.
  ToLowerToBuffer("A\xE2\x82", dst, 16, &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), "a  ");
  // Zero capacity still logs the input, and the logged text is cut to its first 256 bytes, so the
  // bad byte after 300 bytes is not shown.
  FoldCaseToBuffer(std::string(300, 'x') + "\xFF", dst, 0, &consumed, &filled);
  EscapeUnicodeToBuffer("\xC3", dst, 16, &consumed, &filled);
  EXPECT_EQ(std::string(dst, filled), " ");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("unilib.cc:466] Invalid UTF-8: A\\342\\202"));
  EXPECT_THAT(log, HasSubstr("unilib.cc:409] Invalid UTF-8: " + std::string(256, 'x') + "\n"));
  EXPECT_THAT(log, HasSubstr("unilib.cc:905] Invalid UTF-8: \\303"));

  testing::internal::CaptureStderr();
  // Valid input must produce no log output at all.
  EXPECT_EQ(ToLower("valid " + U(0xC9)), "valid " + U(0xE9));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
}

// One stray continuation byte in 1000 bytes becomes a space and nothing else changes; stderr is
// captured only to keep the log out of the test output.
TEST(InvalidInputTest, LongInvalidSourceUsesHeapCopy) {
  std::string in(1000, 'A');
  in[500] = '\x80';
  std::string want(1000, 'a');
  want[500] = ' ';
  testing::internal::CaptureStderr();
  EXPECT_EQ(ToLower(in), want);
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace utf8
