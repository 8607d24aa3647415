/*
 * Runs the UTF-8 helpers from unilib.h against tables of expected results. Each row pairs input
 * bytes with what every overload of the function under test should return, and the loop prints the
 * row's bytes through absl::CEscape when a check fails. The tests cover single-character decoding
 * and encoding, structural and interchange validation of flat strings and Cords, the Latin-1 and
 * ASCII checks, length-preserving repair, and the character-boundary helpers. Death tests confirm
 * that repair ends the process when the destination is too short or the replacement character is
 * outside 0x20-0x7E.
 */
#include "util/utf8/internal/unilib.h"

#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace utf8 {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Decoding and encoding.

struct DecodeCase {
  std::string bytes;
  // Bytes DecodeChar may read. Rows set this below bytes.size() to cut a character off without
  // needing a shorter buffer.
  int len;
  // Expected decoded value, which is U+FFFD on every failure.
  char32_t cp;
  // Expected return value: 0 for empty or cut-off input, and 1 for an invalid sequence.
  int used;
};

TEST(DecodeCharTest, Table) {
  // A lone non-ASCII byte with len 1 returns 0 even when it can never start a character. A real
  // encoded U+FFFD returns 3 bytes, which tells it apart from a failure.
  const DecodeCase cases[] = {
      {"", 0, 0xFFFD, 0},
      {"a", 1, 'a', 1},
      {"\xC3\xA9", 2, 0xE9, 2},
      {"\xC3\xA9", 1, 0xFFFD, 0},  // Cut off by the length.
      {"\xE2\x82\xAC", 3, 0x20AC, 3},
      {"\xE2\x82", 2, 0xFFFD, 0},      // Cut off.
      {"\xE2\x82\x41", 3, 0xFFFD, 1},  // Bad third byte.
      {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
      {"\xF0\x9F\x98", 3, 0xFFFD, 0},
      {"\xF4\x90\x80\x80", 4, 0xFFFD, 1},  // Above U+10FFFF.
      {"\xF0\x80\x80\x80", 4, 0xFFFD, 1},  // Overlong.
      {"\xF8\x88\x80\x80", 4, 0xFFFD, 1},  // Lead byte above F7.
      {"\xC0\x80", 2, 0xFFFD, 1},          // Overlong NUL.
      {"\xE0\x80\x80", 3, 0xFFFD, 1},      // Overlong.
      {"\xED\xA0\x80", 3, 0xD800, 3},      // Surrogates decode.
      {"\xEF\xBF\xBD", 3, 0xFFFD, 3},
      {"\x80", 1, 0xFFFD, 0},  // Non-ASCII with one byte available.
      {"\x80"
       "a",
       2, 0xFFFD, 1},  // Stray continuation.
      {"\xC3\x41", 2, 0xFFFD, 1},
      {"\xFF", 1, 0xFFFD, 0},  // Non-ASCII with one byte available.
  };
  for (const DecodeCase& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeChar(c.bytes.data(), c.len, &cp), c.used) << absl::CEscape(c.bytes);
    EXPECT_EQ(cp, c.cp) << absl::CEscape(c.bytes);
  }
}

TEST(DecodeCharTest, UnboundedAndTry) {
  char32_t cp = 0;
  // The bad third byte makes the unbounded form use only the lead byte, as DecodeChar does.
  EXPECT_EQ(DecodeCharUnbounded("\xE2\x82\x41", &cp), 1);
  EXPECT_EQ(cp, 0xFFFDu);
  EXPECT_EQ(DecodeCharUnbounded("\xF0\x9F\x98\x80", &cp), 4);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(DecodeCharUnbounded("\xC3", &cp), 1);  // Stops at the terminator.
  EXPECT_EQ(cp, 0xFFFDu);

  int used = 0;
  EXPECT_TRUE(TryDecodeChar("\xEF\xBF\xBD", 3, &cp, &used));
  EXPECT_EQ(used, 3);
  // The second byte is the literal's NUL terminator, so len 2 stays in bounds. The invalid lead
  // reports 1 byte used and still fails.
  EXPECT_FALSE(TryDecodeChar("\xFF", 2, &cp, &used));
  EXPECT_EQ(used, 1);
  // A cut-off sequence fails with 0 bytes used, unlike the invalid lead above.
  EXPECT_FALSE(TryDecodeChar("\xE2\x82", 2, &cp, &used));
  EXPECT_EQ(used, 0);
  EXPECT_TRUE(TryDecodeChar("x", 1, &cp, &used));
}

TEST(EncodeCharTest, Table) {
  // Rows sit on the 1-, 2-, 3- and 4-byte boundaries: 0x7FF is the last 2-byte value and 0x800 the
  // first 3-byte one. The surrogate 0xD800 is encoded as-is, and 0x110000 becomes U+FFFD's three
  // bytes.
  const std::pair<char32_t, std::string> cases[] = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Four bytes is the most EncodeChar writes.
    char buf[4];
    const int n = EncodeChar(buf, c.first);
    EXPECT_EQ(std::string(buf, n), c.second) << std::hex << c.first;
    EXPECT_EQ(EncodedLength(c.first), n) << std::hex << c.first;
  }
  const char32_t cps[] = {'a', 0xE9, 0x20AC, 0x1F600};
  // 1 + 2 + 3 + 4 bytes gives 10.
  EXPECT_EQ(EncodedLength(cps, 4), 10);
  EXPECT_EQ(EncodedLength(cps, 0), 0);
  EXPECT_EQ(EncodedLength(cps, -1), 0);
}

TEST(CharPredicatesTest, CompleteAndValidCodepoints) {
  EXPECT_FALSE(IsCompleteChar("a", 0));
  EXPECT_TRUE(IsCompleteChar("a", 1));
  EXPECT_FALSE(IsCompleteChar("\xE2\x82", 2));
  EXPECT_TRUE(IsCompleteChar("\xE2\x82\xAC", 3));
  EXPECT_FALSE(IsCompleteChar("\x80", 1));  // A stray continuation byte wants 2.
  EXPECT_TRUE(IsCompleteChar("\xF0\x9F\x98\x80", 4));
  EXPECT_FALSE(IsCompleteChar("\xF0\x9F\x98\x80", 3));

  // Only the first character is examined, so the trailing invalid byte does not matter.
  EXPECT_TRUE(IsValidCodepoint("a\xFF"));
  EXPECT_FALSE(IsValidCodepoint(""));
  // The encoded surrogate decodes but is not a scalar value.
  EXPECT_FALSE(IsValidCodepoint("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidCodepoint("\xFF"));
  EXPECT_TRUE(IsValidCodepoint("\xEF\xBF\xBD"));
  EXPECT_TRUE(IsValidCodepoint("\xF4\x8F\xBF\xBF"));

  // 0x10FFFD passes while 0x10FFFF fails in the next loop, because its low 16 bits are FFFF. The
  // -1 case shows negative ints are rejected.
  for (int cp :
       {0x09, 0x0A, 0x0C, 0x0D, 0x20, 0x7E, 0xA0, 0xD7FF, 0xE000, 0xFDCF, 0xFDF0, 0x10FFFD}) {
    EXPECT_TRUE(IsInterchangeValidCodepoint(cp)) << std::hex << cp;
  }
  for (int cp : {-1, 0x00, 0x0B, 0x7F, 0x85, 0xD800, 0xFDD0, 0xFFFE, 0x1FFFF, 0x10FFFF, 0x110000}) {
    EXPECT_FALSE(IsInterchangeValidCodepoint(cp)) << std::hex << cp;
  }
}

// ---------------------------------------------------------------------------
// Validation.

struct ValidityCase {
  std::string text;
  // Expected length of the longest structurally valid prefix. Whole-string validity is derived as
  // span == size.
  int structural_span;
  bool interchange;
};

// U+FFFE, U+FDD0 and U+1FFFF are structurally valid in full but fail interchange. In
// "abcd\xE2\x82" the truncated character is left out of the span.
TEST(ValidityTest, Table) {
  const ValidityCase cases[] = {
      {"", 0, true},
      {"plain ascii text that is longer than eight", 42, true},
      {"tab\tlf\nff\fcr\r", 13, true},
      {"a\x0B", 2, false},
      {"a\x7F", 2, false},
      {"\xC2\x85", 2, false},  // C1 control.
      {"\xC2\xA0", 2, true},
      {"\xED\xA0\x80", 0, false},
      {"\xE2\x82\x41", 0, false},
      {"abcd\xE2\x82", 4, false},
      {"\xC0\x80", 0, false},
      {"\xF4\x90\x80\x80", 0, false},
      {"\xEF\xBF\xBE", 3, false},      // U+FFFE.
      {"\xEF\xB7\x90", 3, false},      // U+FDD0.
      {"\xF0\x9F\xBF\xBF", 4, false},  // U+1FFFF.
      {"\xF0\x9F\x98\x80 smile", 10, true},
      {"12345678\xC3\xA9xyz\xFF", 13, false},
  };
  for (const ValidityCase& c : cases) {
    const std::string& t = c.text;
    const int n = static_cast<int>(t.size());
    EXPECT_EQ(SpanStructurallyValid(t), c.structural_span) << absl::CEscape(t);
    EXPECT_EQ(SpanStructurallyValid(t.data(), n), c.structural_span) << absl::CEscape(t);
    EXPECT_EQ(IsStructurallyValid(t), c.structural_span == n) << absl::CEscape(t);
    EXPECT_EQ(IsStructurallyValid(t.data(), n), c.structural_span == n) << absl::CEscape(t);
    EXPECT_EQ(IsInterchangeValid(t), c.interchange) << absl::CEscape(t);
    EXPECT_EQ(IsInterchangeValid(t.data(), n), c.interchange) << absl::CEscape(t);
    // Only full-length interchange spans are checked, since the rows give no expected partial
    // interchange span.
    EXPECT_EQ(SpanInterchangeValid(t) == n, c.interchange) << absl::CEscape(t);
  }
}

// By these rows, a truncated sequence or a stray continuation byte ends with kExitIllFormed, and a
// well-formed but disallowed sequence ends with kExitRejected. In each case `consumed` counts the
// accepted bytes before the stop.
TEST(ValidityTest, ScanExitCodes) {
  // It starts at -1 to show that even empty input writes the count.
  int consumed = -1;
  EXPECT_EQ(StateTableScan(kStructurallyValid, "", &consumed), kExitComplete);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(StateTableScan(kStructurallyValid, "\xED\xA0\x80", &consumed), kExitRejected);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(StateTableScan(kStructurallyValid, "ab\xE2\x82", &consumed), kExitIllFormed);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(StateTableScan(kInterchangeValid, "abcdefghij\x01", &consumed), kExitRejected);
  EXPECT_EQ(consumed, 10);
  EXPECT_EQ(StateTableScan(kInterchangeValid, "abcdefghijklmnopq", &consumed), kExitComplete);
  EXPECT_EQ(consumed, 17);
  int span = -1;
  EXPECT_EQ(StateTableSpan(kStructurallyValid, "only ascii", &span), kExitComplete);
  EXPECT_EQ(span, 10);
  EXPECT_EQ(StateTableSpan(kStructurallyValid, "0123456789\x80", &span), kExitIllFormed);
  EXPECT_EQ(span, 10);
}

TEST(ValidityTest, InterchangeMatchesCodepointRule) {
  // Every code point, encoded alone and after some ASCII, agrees with the
  // single-code-point rule.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are skipped: EncodeChar writes them, but they are not structurally valid, so the
    // second assertion would fail.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Five ASCII bytes plus at most four encoded ones fit in 16. ASSERT stops at the first
    // mismatch instead of reporting up to 0x110000 failures.
    char buf[16] = "abcde";
    const int n = 5 + EncodeChar(buf + 5, cp);
    ASSERT_EQ(IsInterchangeValid(buf, n), IsInterchangeValidCodepoint(static_cast<int>(cp)))
        << std::hex << cp;
    ASSERT_TRUE(IsStructurallyValid(buf, n)) << std::hex << cp;
  }
}

TEST(CordValidityTest, ChunkBoundaries) {
  absl::Cord split;
  // The no-op releaser is enough because the literals are static. The euro sign's three bytes are
  // split across the two appended pieces and must still count as valid.
  split.Append(absl::MakeCordFromExternal("ab\xE2", [] {}));
  split.Append(
      absl::MakeCordFromExternal("\x82\xAC"
                                 "cd",
                                 [] {}));
  EXPECT_TRUE(IsStructurallyValid(split));

  absl::Cord cut;
  cut.Append(absl::MakeCordFromExternal("abc", [] {}));
  // The text ends inside a character, so the end of the Cord itself must be checked.
  cut.Append(absl::MakeCordFromExternal("de\xE2\x82", [] {}));
  EXPECT_FALSE(IsStructurallyValid(cut));

  absl::Cord bad;
  bad.Append(
      absl::MakeCordFromExternal("\xFF"
                                 "abcd",
                                 [] {}));
  bad.Append(absl::MakeCordFromExternal("efgh", [] {}));
  EXPECT_FALSE(IsStructurallyValid(bad));

  EXPECT_TRUE(IsStructurallyValid(absl::Cord()));
  EXPECT_TRUE(IsStructurallyValid(absl::Cord("\xF0\x9F\x98\x80")));
}

TEST(AsciiLatin1Test, Checks) {
  EXPECT_TRUE(IsInterchangeValidLatin1("", 0));
  // 0xE9 is accepted as a single Latin-1 byte, while 0x85 is a C1 control.
  EXPECT_TRUE(IsInterchangeValidLatin1("caf\xE9\t", 5));
  EXPECT_FALSE(IsInterchangeValidLatin1("\x85", 1));
  EXPECT_FALSE(IsInterchangeValidLatin1("a\x7F", 2));

  EXPECT_TRUE(IsInterchangeValidAscii("", 0));
  EXPECT_TRUE(IsInterchangeValidAscii("Hello, world\r\n\tmore text!"));
  EXPECT_FALSE(IsInterchangeValidAscii("Hello, world\x7F"));
  // Any byte above 0x7E fails the ASCII check, including valid UTF-8.
  EXPECT_FALSE(IsInterchangeValidAscii("caf\xC3\xA9"));
  EXPECT_EQ(SpanInterchangeValidAscii("0123456789abcdef\x01tail"), 16);
  EXPECT_EQ(SpanInterchangeValidAscii("0123\x01"
                                      "56789"),
            4);
  EXPECT_EQ(SpanInterchangeValidAscii("01234\x80"
                                      "6789"),
            5);
  // The explicit length 7 stops before the terminator.
  EXPECT_EQ(SpanInterchangeValidAscii("0123456", 7), 7);
}

// ---------------------------------------------------------------------------
// Repair.

struct RepairCase {
  std::string in;
  // Expected result of structural repair. It is always the same length as the input.
  std::string structural;
  // Expected result of interchange repair, also the same length as the input.
  std::string interchange;
};

TEST(RepairTest, Table) {
  // U+FFFE is kept by structural repair, but interchange repair replaces all three of its bytes.
  // In "\xE2\x82\x41" only the two bad bytes are replaced and the 'A' survives.
  const RepairCase cases[] = {
      {"", "", ""},
      {"fine", "fine", "fine"},
      {"\xED\xA0\x80", "???", "???"},
      {"\xE2\x82\x41", "??A", "??A"},
      {"ab\xE2\x82", "ab??", "ab??"},
      {"\xEF\xBF\xBE!", "\xEF\xBF\xBE!",
       "??"
       "?!"},
      {"x\x0By\xC2\x85", "x\x0By\xC2\x85", "x?y??"},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9?\xC3\xA9", "\xC3\xA9?\xC3\xA9"},
  };
  for (const RepairCase& c : cases) {
    const int n = static_cast<int>(c.in.size());
    // A dst_len above src_len is allowed. The extra byte is a sentinel.
    std::vector<char> dst(n + 1, 'Z');
    EXPECT_EQ(ReplaceStructurallyInvalid(c.in.data(), n, '?', dst.data(), n + 1), n);
    EXPECT_EQ(std::string(dst.data(), n), c.structural) << absl::CEscape(c.in);
    EXPECT_EQ(dst[n], 'Z');  // Nothing written past the source length.
    EXPECT_EQ(ReplaceStructurallyInvalidCopy(c.in.data(), n, '?'), c.structural);
    std::string in_place = c.in;
    ReplaceStructurallyInvalidInPlace(&in_place, '?');
    EXPECT_EQ(in_place, c.structural);
    std::string storage;
    EXPECT_EQ(StructurallyValidView(c.in, &storage, '?'), c.structural);

    // Passing exactly n, the smallest length the precondition allows, overwrites the structural
    // result in the same buffer.
    EXPECT_EQ(ReplaceInterchangeInvalid(c.in.data(), n, '?', dst.data(), n), n);
    EXPECT_EQ(std::string(dst.data(), n), c.interchange) << absl::CEscape(c.in);
    EXPECT_EQ(ReplaceInterchangeInvalidCopy(c.in, '?'), c.interchange);
    EXPECT_EQ(ReplaceInterchangeInvalidCopy(c.in.data(), n, '?'), c.interchange);
    in_place = c.in;
    ReplaceInterchangeInvalidInPlace(&in_place, '?');
    EXPECT_EQ(in_place, c.interchange);
  }
}

TEST(RepairTest, ValidViewIsReturnedAsIs) {
  const std::string text = "valid \xC3\xA9";
  std::string storage = "untouched";
  const absl::string_view v = StructurallyValidView(text, &storage, '?');
  // A valid input comes back as a view of its own bytes, not a copy.
  EXPECT_EQ(v.data(), text.data());
  EXPECT_EQ(storage, "untouched");
  // Calls with a null string return with no effect. The test passes if they do not crash.
  ReplaceStructurallyInvalidInPlace(nullptr, '?');
  ReplaceInterchangeInvalidInPlace(nullptr, '?');
}

TEST(RepairDeathTest, ShortDestination) {
  char dst[2];
  // The pattern matches the check message, whose lengths appear as "(2 vs. 3)" with the
  // parentheses escaped.
  EXPECT_DEATH(ReplaceStructurallyInvalid("abc", 3, '?', dst, 2),
               "unilib.cc:127.*Check failed: dst_bytes >= src_bytes \\(2 vs. 3\\)");
  EXPECT_DEATH(ReplaceInterchangeInvalid("abc", 3, '?', dst, 2),
               "unilib.cc:219.*Check failed: dst_bytes >= src_bytes \\(2 vs. 3\\)");
}

TEST(RepairDeathTest, BadReplacementChar) {
  char dst[4];
  // 0x7F and 0x1F are just outside the allowed 0x20-0x7E range.
  EXPECT_DEATH(ReplaceStructurallyInvalid("abc", 3, '\x7F', dst, 4),
               "unilib.cc:128.*Check failed: replace_char >= 0x20 && replace_char <= 0x7E");
  EXPECT_DEATH(ReplaceInterchangeInvalid("abc", 3, '\x1F', dst, 4),
               "unilib.cc:220.*Check failed: replace_char >= 0x20 && replace_char <= 0x7E");
}

// ---------------------------------------------------------------------------
// Boundaries.

TEST(BoundaryTest, TruncateToCharBoundary) {
  // Byte offsets: 'a' at 0, the two bytes of é at 1-2, 'b' at 3, and the three bytes of € at 4-6.
  // Cut points are 0, 1, 3, 4 and 7.
  const char* s =
      "a\xC3\xA9"
      "b\xE2\x82\xAC";
  // Positions 2, 5 and 6 fall inside a character and move back. -1 becomes 0, and 7 is the end of
  // the text.
  const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 1}, {3, 3},
                                       {4, 4},  {5, 4}, {6, 4}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(TruncateToCharBoundary(s, c.first), c.second) << c.first;
  // With only continuation bytes there is no boundary above 0.
  EXPECT_EQ(TruncateToCharBoundary("\x80\x80", 2), 0);
}

TEST(BoundaryTest, FirstCharEquals) {
  EXPECT_TRUE(FirstCharEquals("\xC3\xA9x", "\xC3\xA9y"));
  EXPECT_FALSE(FirstCharEquals("\xC3\xA9", "\xC3\xA8"));
  EXPECT_TRUE(FirstCharEquals("ab", "ac"));
  // The first characters differ after the same one-byte length.
  EXPECT_FALSE(FirstCharEquals("ab", "b"));
}

TEST(BoundaryTest, TrimPartialChars) {
  // Leading continuation bytes and a cut-off trailing character are both dropped. Text made only
  // of continuation bytes trims to empty.
  const std::pair<std::string, std::string> cases[] = {
      {"\xA9"
       "abc\xE2\x82",
       "abc"},
      {"abc", "abc"},
      {"\x80\x81\x82", ""},
      {"", ""},
      {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"ab\xC3\xA9\x80", "ab\xC3\xA9"},  // Stray continuation byte after a character.
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    absl::string_view v = c.first;
    TrimPartialChars(&v);
    EXPECT_EQ(v, c.second) << absl::CEscape(c.first);
  }
}

}  // namespace
}  // namespace utf8
