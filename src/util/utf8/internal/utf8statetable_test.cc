/*
 * Tests the state-table engine, both on small rewriting tables the generator builds during the
 * test and on the shipped tables. TestTable turns a change map into a StateMachine. Replace runs
 * GenericReplace on that machine and captures the exit code, the consumed, filled and changed
 * counts, the output, and optionally icu::Edits. Other tests cover the ASCII lowering run,
 * property lookups over 1- and 2-byte entry tables, spans of property zero, and the fatal check
 * when a do-again exit makes no progress.
 */
#include "util/utf8/internal/utf8statetable.h"

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "unicode/edits.h"
#include "util/utf8/internal/utf8_table_generator.h"

namespace utf8 {
namespace {

using table_generator::Change;
using table_generator::TableData;

// A rewriting machine over generator output that the test keeps alive.
class TestTable {
 public:
  // data_ is built in the initializer list and machine_ is set in the body to point into data_'s
  // vectors. A copy of a TestTable would therefore still point at the original's arrays, so each
  // table is used where it is built.
  TestTable(std::map<UChar32, Change> changes, bool do_again = false)
      : data_(table_generator::BuildTable("t", true, do_again, changes)) {
    // Uses the same start offset, row shift and entry width that MatchGenerator requires of the
    // shipped rewriting tables. fast_flags is borrowed from kStructurallyValid.
    machine_ = {0,
                data_.boundary_span,
                static_cast<uint32_t>(data_.transitions.size()),
                12,
                6,
                1,
                data_.fast_low,
                data_.fast_high_add,
                data_.transitions.data(),
                data_.remap_entries.data(),
                data_.remap_bytes.data(),
                kStructurallyValid.fast_flags};
  }
  const StateMachine& machine() const { return machine_; }

 private:
  TableData data_;
  StateMachine machine_;
};

// Builds a Change whose fourth field is false. An empty alt means the marked-up output equals the
// plain one.
Change Map(const std::string& from, const std::string& to, const std::string& alt = "") {
  return Change{from, to, alt, false};
}

// Holds GenericReplace's exit code and its three out-counts, plus the first `filled` output bytes.
struct ReplaceResult {
  int exit;
  int consumed;
  int filled;
  int changed;
  std::string out;
};

ReplaceResult Replace(const StateMachine& m, const std::string& src, int cap, bool plain = true,
                      icu::Edits* edits = nullptr) {
  // The engine is given cap, not the vector's size, so the '#'-filled spare byte only gives slack
  // past cap. The output is read from the first `filled` bytes alone.
  std::vector<char> dst(cap + 1, '#');
  ReplaceResult r{};
  r.exit = GenericReplace(m, src.data(), static_cast<int>(src.size()), dst.data(), cap, plain,
                          &r.consumed, &r.filled, &r.changed, edits);
  r.out.assign(dst.data(), r.filled);
  return r;
}

// One table exercising every replacement code.
const TestTable& CodesTable() {
  // Built once, on first use, and never deleted, so every test shares one table and no destruction
  // order is involved.
  static const TestTable* table = new TestTable({
      {'A', Map("A", "a")},                                    // 251
      {0xE9, Map("\xC3\xA9", "\xC3\x89")},                     // 243
      {0x420, Map("\xD0\xA0", "\xD1\x80")},                    // 244
      {0x10A0, Map("\xE1\x82\xA0", "\xE2\xB4\x80")},           // 245
      {0x130, Map("\xC4\xB0", "i")},                           // 246
      {0x212A, Map("\xE2\x84\xAA", "k")},                      // 247
      {0x1E9E, Map("\xE1\xBA\x9E", "\xC3\x9F")},               // 248
      {0x23A, Map("\xC8\xBA", "\xE2\xB1\xA5")},                // 249, grows
      {0xFB03, Map("\xEF\xAC\x83", "ffi")},                    // 249, same length
      {0xFF1C, Map("\xEF\xBC\x9C", "<", "&lt;")},              // 249 with a marked-up form
      {0x10400, Map("\xF0\x90\x90\x80", "\xF0\x90\x90\xA8")},  // 243 on a 4-byte character
  });
  return *table;
}

// Every entry except 0xFF1C appears once, so ten changes are counted. The 27 source bytes become
// 24 output bytes.
TEST(GenericReplaceTest, EveryReplacementCode) {
  const std::string src =
      "xA\xC3\xA9\xD0\xA0\xE1\x82\xA0\xC4\xB0\xE2\x84\xAA\xE1\xBA\x9E\xC8\xBA\xEF\xAC\x83"
      "\xF0\x90\x90\x80z";
  const std::string want =
      "xa\xC3\x89\xD1\x80\xE2\xB4\x80ik\xC3\x9F\xE2\xB1\xA5"
      "ffi\xF0\x90\x90\xA8z";
  const ReplaceResult r = Replace(CodesTable().machine(), src, 64);
  EXPECT_EQ(r.exit, kExitComplete);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.consumed, static_cast<int>(src.size()));
  EXPECT_EQ(r.filled, static_cast<int>(want.size()));
  EXPECT_EQ(r.changed, 10);
}

// Maps 0x100..0x28F to 0x4F00..0x508F, so each 2-byte character becomes a 3-byte one. The output
// is 400 × (3 + 1) = 1600 bytes, and it is given exactly that capacity.
TEST(GenericReplaceTest, FarRemapIndices) {
  // 400 growing replacements need two-byte remap indices.
  std::map<UChar32, Change> changes;
  std::string src, want;
  for (UChar32 cp = 0x100; cp < 0x100 + 400; ++cp) {
    const std::string to = table_generator::Utf8(0x4E00 + cp);
    changes[cp] = Map(table_generator::Utf8(cp), to);
    src += table_generator::Utf8(cp) + "-";
    want += to + "-";
  }
  const TestTable table(changes);
  const ReplaceResult r = Replace(table.machine(), src, static_cast<int>(want.size()));
  EXPECT_EQ(r.exit, kExitComplete);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.changed, 400);
}

// The same source gives the entry's `to` or its `alt` depending only on the plain flag.
TEST(GenericReplaceTest, PlainTextSelectsTheEntry) {
  const std::string src =
      "\xEF\xBC\x9C"
      "b";
  EXPECT_EQ(Replace(CodesTable().machine(), src, 16, /*plain=*/true).out, "<b");
  EXPECT_EQ(Replace(CodesTable().machine(), src, 16, /*plain=*/false).out, "&lt;b");
}

// With a capacity of 2 against three ASCII bytes, nothing at all is consumed, written, counted or
// recorded.
TEST(GenericReplaceTest, OutputFull) {
  icu::Edits edits;
  ReplaceResult r = Replace(CodesTable().machine(), "abc", 2, true, &edits);
  EXPECT_EQ(r.exit, kExitOutputFull);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(r.filled, 0);
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(edits.lengthDelta(), 0);
  EXPECT_FALSE(edits.hasChanges());

  // The growing replacement does not fit: everything before it is done.
  r = Replace(CodesTable().machine(), "ab\xC8\xBA", 4);
  EXPECT_EQ(r.exit, kExitOutputFull);
  EXPECT_EQ(r.consumed, 2);
  EXPECT_EQ(r.out, "ab");
  r = Replace(CodesTable().machine(), "ab\xC8\xBA", 5);
  EXPECT_EQ(r.exit, kExitComplete);
  EXPECT_EQ(r.out, "ab\xE2\xB1\xA5");
}

// Each source ends partway through a 2-, 3- or 4-byte sequence. The run stops before that sequence
// with the first two bytes copied.
TEST(GenericReplaceTest, SourceEndsInsideCharacter) {
  for (const std::string& src :
       {std::string("ab\xE1\x82"), std::string("ab\xC4"), std::string("ab\xF0\x90\x90")}) {
    const ReplaceResult r = Replace(CodesTable().machine(), src, 16);
    EXPECT_EQ(r.exit, kExitIllFormed);
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(r.out, "ab");
  }
}

// Flattens the fine edit spans into (old, new) pairs, with -1 as new for an unchanged span. The
// status is not inspected.
std::vector<std::pair<int, int>> FineEdits(const icu::Edits& edits) {
  std::vector<std::pair<int, int>> out;
  UErrorCode status = U_ZERO_ERROR;
  icu::Edits::Iterator it = edits.getFineIterator();
  while (it.next(status)) {
    out.emplace_back(it.oldLength(), it.hasChange() ? it.newLength() : -1);
  }
  return out;
}

// Same-length rewrites are recorded as unchanged spans, so only length changes appear. For
// example, "abc" plus 0x130 gives four unchanged bytes and then one byte dropped, while 0x23A
// gives a one-byte insertion after its two bytes.
TEST(GenericReplaceTest, RecordsEdits) {
  struct Case {
    std::string src;
    std::vector<std::pair<int, int>> fine;  // (old, new); new -1 = unchanged.
  };
  const Case cases[] = {
      {"abc\xC4\xB0", {{4, -1}, {1, 0}}},  // 246
      {"ab\xE2\x84\xAA"
       "c",
       {{3, -1}, {2, 0}, {1, -1}}},          // 247
      {"a\xE1\xBA\x9E", {{3, -1}, {1, 0}}},  // 248
      {"a\xC8\xBA"
       "b",
       {{3, -1}, {0, 1}, {1, -1}}},  // growing remap
      {"A\xC3\xA9", {{3, -1}}},      // in-place rewrites
  };
  for (const Case& c : cases) {
    icu::Edits edits;
    Replace(CodesTable().machine(), c.src, 32, true, &edits);
    EXPECT_EQ(FineEdits(edits), c.fine) << c.src;
  }
}

// The table changes only 'A' and allows do-again exits. On "xyzwv" the engine hands back after
// three unchanged ASCII bytes, while "xAyzw" completes.
TEST(GenericReplaceTest, DoAgainHandsBackAsciiRuns) {
  const TestTable table({{'A', Map("A", "a")}}, /*do_again=*/true);
  ReplaceResult r = Replace(table.machine(), "xyzwv", 8);
  EXPECT_EQ(r.exit, kExitDoAgain);
  EXPECT_EQ(r.consumed, 3);
  EXPECT_EQ(r.out, "xyz");
  r = Replace(table.machine(), "xAyzw", 8);  // A changed letter restarts the count.
  EXPECT_EQ(r.exit, kExitComplete);
  EXPECT_EQ(r.out, "xayzw");

  const std::string src = "ABCDEFGHIJ klmnop QRSTU";
  std::vector<char> dst(src.size());
  int consumed, filled, changed;
  // GenericReplaceAll keeps calling past do-again exits until the whole source is done. Only the
  // first 'A' is in the table, so exactly one change is counted.
  EXPECT_EQ(
      GenericReplaceAll(table.machine(), src.data(), static_cast<int>(src.size()), dst.data(),
                        static_cast<int>(dst.size()), true, &consumed, &filled, &changed, nullptr),
      kExitComplete);
  EXPECT_EQ(std::string(dst.data(), filled), "aBCDEFGHIJ klmnop QRSTU");
  EXPECT_EQ(changed, 1);
}

// The engine stops before the lead byte that lacks its continuation, even though text it would
// change follows.
TEST(GenericReplaceTest, InvalidInputEndsTheRunSafely) {
  // A lead byte followed by something other than a continuation byte.
  const ReplaceResult r = Replace(CodesTable().machine(),
                                  "ab\xC4"
                                  "A\xC3\xA9",
                                  16);
  EXPECT_EQ(r.exit, kExitIllFormed);
  EXPECT_EQ(r.consumed, 2);
  EXPECT_EQ(r.out, "ab");
}

TEST(GenericReplaceTest, ArbitraryBytesStayInBounds) {
  // Not a meaningful use, but the shipped tables must never read or write
  // outside their arrays or the buffers, whatever the bytes.
  const StateMachine* tables[] = {
      &kFullCaseFold,       &kSimpleLower,           &kLowerFoldWidth,
      &kLowerFoldWidthKana, &kSimpleUpper,           &kSimpleTitle,
      &kFullwidthToAscii,   &kFullwidthAlnumToAscii, &kKatakanaToHalfwidth};
  // A linear congruential generator that yields bits 16..23 of each new state, so every value lies
  // in 0..255.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0xFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string src(1 + next() % 24, '\0');
    for (char& ch : src) {
      const uint32_t v = next();
      // v < 96 gives a byte in 0xC0..0xFF, v in 96..191 gives a byte in 0x80..0xBF, and any other
      // v is used as it is. For example, v = 100 gives 0xA4.
      ch = static_cast<char>(v < 96 ? 0xC0 + v % 64 : v < 192 ? 0x80 + v % 64 : v);
    }
    for (const StateMachine* m : tables) {
      // The capacity is the source length plus 0..7, so growing replacements often hit a full
      // output.
      const int cap = static_cast<int>(src.size()) + static_cast<int>(next() % 8);
      const ReplaceResult r = Replace(*m, src, cap, round % 2 == 0);
      ASSERT_LE(r.consumed, static_cast<int>(src.size()));
      ASSERT_LE(r.filled, cap);
    }
  }
}

// Every transition yields kExitDoAgain, so GenericReplace gets a do-again exit with nothing
// consumed and must stop the process through its check.
TEST(GenericReplaceDeathTest, StalledDoAgainIsFatal) {
  static uint8_t transitions[256 * 2];
  for (uint8_t& t : transitions) t = kExitDoAgain;
  const StateMachine m = {
      0,           64, sizeof(transitions), 12,      6,       1,
      0x20202020u, 0,  transitions,         nullptr, nullptr, kStructurallyValid.fast_flags};
  char dst[8];
  int consumed, filled, changed;
  EXPECT_DEATH(GenericReplace(m, "abc", 3, dst, 8, true, &consumed, &filled, &changed, nullptr),
               "utf8statetable.cc:1087.*Check failed: \\(e != kExitDoAgain\\) \\|\\| "
               "\\(\\*bytes_consumed > 0\\).*Internal error: GenericReplace source pointer did "
               "not advance.");
}

// Covers three cases: a run that ends at non-ASCII with kExitComplete, a run that ends after two
// bytes with kExitDoAgain, and a capacity below the run length. In the last case all three counts
// stay zero.
TEST(LowerAsciiRunTest, StopsAtNonAscii) {
  char dst[16];
  int consumed, filled, changed;
  EXPECT_EQ(LowerAsciiRun("ABC\xC3\xA9", 5, dst, 16, &consumed, &filled, &changed), kExitComplete);
  EXPECT_EQ(std::string(dst, filled), "abc");
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(LowerAsciiRun("ab\xC3\xA9xyzw", 9, dst, 16, &consumed, &filled, &changed),
            kExitDoAgain);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(LowerAsciiRun("abc", 3, dst, 2, &consumed, &filled, &changed), kExitOutputFull);
  EXPECT_EQ(consumed + filled + changed, 0);
}

TEST(LowerAsciiRunTest, MatchesTolowerAtEveryAlignment) {
  std::string src;
  for (int i = 0; i < 3; ++i) {
    for (int b = 1; b < 128; ++b) src.push_back(static_cast<char>(b));
  }
  std::string want;
  int upper = 0;
  for (char ch : src) {
    want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    upper += std::isupper(static_cast<unsigned char>(ch)) ? 1 : 0;
  }
  for (int offset = 0; offset < 4; ++offset) {
    std::vector<char> dst(src.size() + 8);
    int consumed, filled, changed;
    LowerAsciiRun(src.data(), static_cast<int>(src.size()), dst.data() + offset,
                  static_cast<int>(src.size()), &consumed, &filled, &changed);
    EXPECT_EQ(std::string(dst.data() + offset, filled), want) << offset;
    EXPECT_EQ(changed, upper);
  }
}

// A property machine: digits have property 5, U+00E9 property 7 (0x107 in
// the 16-bit form, whose low byte is 7), everything else 0.
class PropertyTest : public ::testing::TestWithParam<int> {
 protected:
  // Row 0 gives 5 for digits and 1 for 0xC2..0xDF. The value 1 is the row that holds the final
  // entries for the second byte. With width 2, each entry is stored low byte first.
  void SetUp() override {
    const int width = GetParam();
    std::vector<int> entries(3 * 256, 0);
    for (int b = '0'; b <= '9'; ++b) entries[b] = 5;
    for (int b = 0xC2; b <= 0xDF; ++b) entries[b] = 1;  // Row 1: final entries.
    entries[256 + 0xA9] = width == 2 ? 0x107 : 7;
    for (int v : entries) {
      bytes_.push_back(static_cast<uint8_t>(v & 0xFF));
      if (width == 2) bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    // Uses a row shift of 8 to match the 256-entry rows, the parameter's entry width, and no remap
    // arrays or fast flags.
    m_ = {0,       256,     static_cast<uint32_t>(bytes_.size()),
          0,       8,       width,
          0,       0,       bytes_.data(),
          nullptr, nullptr, nullptr};
  }
  std::vector<uint8_t> bytes_;
  StateMachine m_;
};

// The reads go "1" → 5, then the 2-byte U+00E9 → 7 with 2 bytes left, then "a" → 0, then the lone
// 0xC3 → 0 consuming one byte. An empty input returns 0 and leaves `left` at 0.
TEST_P(PropertyTest, NextCharProperty) {
  const std::string text =
      "1\xC3\xA9"
      "a\xC3";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  int left = static_cast<int>(text.size());
  EXPECT_EQ(NextCharProperty(m_, &p, &left), 5);
  EXPECT_EQ(NextCharProperty(m_, &p, &left), 7);
  EXPECT_EQ(left, 2);
  EXPECT_EQ(NextCharProperty(m_, &p, &left), 0);
  EXPECT_EQ(NextCharProperty(m_, &p, &left), 0);  // Cut off: one byte consumed.
  EXPECT_EQ(left, 0);
  EXPECT_EQ(NextCharProperty(m_, &p, &left), 0);
  EXPECT_EQ(left, 0);

  EXPECT_TRUE(CharHasProperty(m_, reinterpret_cast<const uint8_t*>("7")));
  EXPECT_TRUE(CharHasProperty(m_, reinterpret_cast<const uint8_t*>("\xC3\xA9")));
  // 0xC3 leads to row 1, whose entry for 0xA8 is 0, so this character has no property.
  EXPECT_FALSE(CharHasProperty(m_, reinterpret_cast<const uint8_t*>("\xC3\xA8")));
}

INSTANTIATE_TEST_SUITE_P(Widths, PropertyTest, ::testing::Values(1, 2));

// Uses 2-byte entries where '7' and the leads 0xC2..0xDF have 1 in the low byte of row 0. Row 1 is
// all zero, so any 2-byte character has property zero and the span passes over it.
TEST(SpanPropertyZeroTest, Wide) {
  std::vector<uint8_t> bytes(2 * 2 * 256, 0);
  bytes[2 * '7'] = 1;
  for (int b = 0xC2; b <= 0xDF; ++b) bytes[2 * b] = 1;
  const StateMachine m = {
      0,       256,    static_cast<uint32_t>(bytes.size()), 0, 8, 2, 0, 0, bytes.data(), nullptr,
      nullptr, nullptr};
  const struct {
    std::string text;
    int exit;
    int span;
  } cases[] = {
      {"", kExitComplete, 0},
      {"abc", kExitComplete, 3},
      {"ab7c", kExitComplete, 2},
      {"ab\xC3\x80"
       "7",
       kExitComplete, 4},
      {"ab\xC3", kExitIllFormed, 2},
      {"ab\x80", kExitIllFormed, 2},
      {"a\xF8zzzz", kExitIllFormed, 1},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a span the call leaves unset fails the comparison.
    int span = -1;
    EXPECT_EQ(SpanPropertyZero(m, c.text, &span), c.exit) << c.text;
    EXPECT_EQ(span, c.span) << c.text;
  }
}

}  // namespace
}  // namespace utf8
