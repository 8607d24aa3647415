// Checks the generated tables: they must equal what the generator makes of
// the installed ICU data, and running them must give each character's
// mapping. With KOBAL_UTF8_TABLES_OUT set, the table source is rewritten
// there instead (run this test binary with
// --gtest_filter=GeneratedTablesTest.MatchGenerator).

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/utf8/internal/utf8_table_generator.h"
#include "util/utf8/internal/utf8statetable.h"

namespace utf8 {
namespace {

namespace gen = table_generator;

// Looks up the compiled StateMachine whose name the generator gives a table. The map is built
// once, on the first call. at() throws std::out_of_range for an unlisted name, which fails the
// calling test instead of returning null, so every table the generator emits must also be listed
// here.
const StateMachine* Linked(const std::string& name) {
  static const std::map<std::string, const StateMachine*> kTables = {
      {"kFullCaseFold", &kFullCaseFold},
      {"kSimpleLower", &kSimpleLower},
      {"kLowerFoldWidth", &kLowerFoldWidth},
      {"kLowerFoldWidthKana", &kLowerFoldWidthKana},
      {"kSimpleUpper", &kSimpleUpper},
      {"kSimpleTitle", &kSimpleTitle},
      {"kFullwidthToAscii", &kFullwidthToAscii},
      {"kNeedsFullwidthToAscii", &kNeedsFullwidthToAscii},
      {"kFullwidthAlnumToAscii", &kFullwidthAlnumToAscii},
      {"kNeedsFullwidthAlnumToAscii", &kNeedsFullwidthAlnumToAscii},
      {"kKatakanaToHalfwidth", &kKatakanaToHalfwidth},
      {"kNeedsKatakanaToHalfwidth", &kNeedsKatakanaToHalfwidth},
  };
  return kTables.at(name);
}

// Compares each generated table with the linked one, field by field and byte by byte. When the
// environment variable is set, the test writes the regenerated source and skips, so nothing is
// compared on that run.
TEST(GeneratedTablesTest, MatchGenerator) {
  const std::vector<gen::TableData> tables = gen::BuildAllTables();
  // The unnamed ofstream is flushed and closed at the end of this statement, before GTEST_SKIP
  // returns from the test.
  if (const char* out = std::getenv("KOBAL_UTF8_TABLES_OUT")) {
    std::ofstream(out) << gen::TableSource(tables);
    GTEST_SKIP() << "wrote " << out;
  }
  for (const gen::TableData& t : tables) {
    SCOPED_TRACE(t.name);
    const StateMachine& m = *Linked(t.name);
    EXPECT_EQ(m.start_offset, 0u);
    EXPECT_EQ(m.boundary_span, t.boundary_span);
    // A rewriting table uses a row shift of 6. A scanning table uses 8, which is the shift
    // PropertyTest pairs with 256-entry rows.
    EXPECT_EQ(m.row_shift, t.rewriting ? 6 : 8);
    EXPECT_EQ(m.entry_width, 1);
    EXPECT_EQ(m.fast_low, t.fast_low);
    EXPECT_EQ(m.fast_high_add, t.fast_high_add);
    // This is an ASSERT so that a size mismatch ends the check before memcmp reads the generator's
    // length from the linked array.
    ASSERT_EQ(m.table_size, t.transitions.size());
    EXPECT_EQ(0, std::memcmp(m.transitions, t.transitions.data(), t.transitions.size()));
    // Only rewriting tables with at least one remap entry have remap arrays to compare.
    if (t.rewriting && !t.remap_entries.empty()) {
      EXPECT_EQ(0, std::memcmp(m.remap_entries, t.remap_entries.data(), t.remap_entries.size()));
      EXPECT_EQ(0, std::memcmp(m.remap_bytes, t.remap_bytes.data(), t.remap_bytes.size()));
    }
  }
}

// Runs `m` over `src`; returns the output, or a marker when the engine did
// not complete.
std::string Rewrite(const StateMachine& m, const std::string& src, bool plain) {
  // Allows four output bytes per source byte plus 16. For example, a 7-byte source gets a 44-byte
  // buffer.
  std::vector<char> dst(src.size() * 4 + 16);
  int consumed = 0, filled = 0, changed = 0;
  const int e =
      GenericReplaceAll(m, src.data(), static_cast<int>(src.size()), dst.data(),
                        static_cast<int>(dst.size()), plain, &consumed, &filled, &changed, nullptr);
  // An unfinished run and a partial consumption give the same marker string. The marker can never
  // equal an expected output, so the ASSERTs below report it as a mismatch.
  if (e != kExitComplete || consumed != static_cast<int>(src.size())) return "<engine error>";
  return std::string(dst.data(), filled);
}

// Pairs a linked table's name with the generator function that lists that table's per-character
// changes. The function is stored as a pointer, so the map is only built when that test instance
// runs.
struct ExhaustiveCase {
  const char* name;
  std::map<UChar32, gen::Change> (*changes)();
};

// Test listings and CTest name a case by its table, not by its bytes (which
// hold addresses and so differ from build to build).
void PrintTo(const ExhaustiveCase& c, std::ostream* os) { *os << c.name; }

// Instantiated once for each rewriting table. The scan tables are covered by ScanTablesTest
// instead.
class RewritingTableTest : public ::testing::TestWithParam<ExhaustiveCase> {};

TEST_P(RewritingTableTest, EveryCharacterMapsAsGenerated) {
  const StateMachine& m = *Linked(GetParam().name);
  const std::map<UChar32, gen::Change> changes = GetParam().changes();
  int checked = 0;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogate code points have no well-formed UTF-8 form, so they are never fed to the tables.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Keeps every code point that is a multiple of 7, for example 0x70 (112 = 7 × 16). It also
    // keeps any code point accepted by gen::AssignedBy12_1 or changed by the table.
    if (cp % 7 != 0 && !gen::AssignedBy12_1(cp) && changes.count(cp) == 0) continue;
    const std::string ch = gen::Utf8(cp);
    auto it = changes.find(cp);
    // The plain output is the change's `to`. The marked output is `alt` when that is non-empty and
    // otherwise falls back to the plain one. An unchanged character maps to itself in both.
    const std::string plain = it == changes.end() ? ch : it->second.to;
    const std::string marked =
        it == changes.end() || it->second.alt.empty() ? plain : it->second.alt;
    // Twice in a row between neighbours that no table changes, so that the
    // state after each replacement is exercised too.
    const std::string src = "12" + ch + ch + "9";
    // plain=true must select `to` and plain=false must select `alt`, each applied to both copies
    // of the character.
    ASSERT_EQ(Rewrite(m, src, true), "12" + plain + plain + "9") << std::hex << cp;
    ASSERT_EQ(Rewrite(m, src, false), "12" + marked + marked + "9") << std::hex << cp;
    ++checked;
  }
  // Sampling every seventh code point alone gives 158,867 non-surrogate code points, so the bound
  // holds whenever the loop runs to its end.
  EXPECT_GT(checked, 100000);
}

// These are zero-argument adapters so that each generator call fits ExhaustiveCase::changes.
// LowerWidth and LowerWidthKana differ only in the flag they pass.
std::map<UChar32, gen::Change> Fold() { return gen::CaseChanges(gen::CaseKind::kFold); }
std::map<UChar32, gen::Change> Lower() { return gen::CaseChanges(gen::CaseKind::kLower); }
std::map<UChar32, gen::Change> Upper() { return gen::CaseChanges(gen::CaseKind::kUpper); }
std::map<UChar32, gen::Change> Title() { return gen::CaseChanges(gen::CaseKind::kTitle); }
std::map<UChar32, gen::Change> LowerWidth() { return gen::LowerFoldWidthChanges(false); }
std::map<UChar32, gen::Change> LowerWidthKana() { return gen::LowerFoldWidthChanges(true); }

INSTANTIATE_TEST_SUITE_P(
    Tables, RewritingTableTest,
    ::testing::Values(ExhaustiveCase{"kFullCaseFold", Fold}, ExhaustiveCase{"kSimpleLower", Lower},
                      ExhaustiveCase{"kLowerFoldWidth", LowerWidth},
                      ExhaustiveCase{"kLowerFoldWidthKana", LowerWidthKana},
                      ExhaustiveCase{"kSimpleUpper", Upper}, ExhaustiveCase{"kSimpleTitle", Title},
                      ExhaustiveCase{"kFullwidthToAscii", gen::FullwidthToAsciiChanges},
                      ExhaustiveCase{"kFullwidthAlnumToAscii", gen::FullwidthAlnumChanges},
                      ExhaustiveCase{"kKatakanaToHalfwidth", gen::KatakanaToHalfwidthChanges}),
    [](const ::testing::TestParamInfo<ExhaustiveCase>& info) {
      // Drops the leading 'k', so kSimpleLower yields the test suffix SimpleLower.
      return std::string(info.param.name).substr(1);
    });

// Each scan table must stop with kExitRejected exactly at a character its rewriting counterpart
// changes, and must complete on every other code point.
TEST(ScanTablesTest, RejectExactlyTheChangedCharacters) {
  const struct {
    const StateMachine* scan;
    std::map<UChar32, gen::Change> changes;
  } cases[] = {
      {&kNeedsFullwidthToAscii, gen::FullwidthToAsciiChanges()},
      {&kNeedsFullwidthAlnumToAscii, gen::FullwidthAlnumChanges()},
      {&kNeedsKatakanaToHalfwidth, gen::KatakanaToHalfwidthChanges()},
  };
  for (const auto& c : cases) {
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      // The ten ASCII prefix bytes make a correct rejection report consumed == 10, which is the
      // start of the tested character.
      const std::string src = "abcdefghij" + gen::Utf8(cp) + "z";
      int consumed = 0;
      const int e = StateTableScan(*c.scan, src, &consumed);
      if (c.changes.count(cp) != 0) {
        ASSERT_EQ(e, kExitRejected) << std::hex << cp;
        ASSERT_EQ(consumed, 10) << std::hex << cp;
      } else {
        ASSERT_EQ(e, kExitComplete) << std::hex << cp;
      }
    }
  }
}

TEST(TableSizesTest, CountsOfTheWidthTables) {
  // Pins the size of each width-change set. A generator or data change that adds or drops
  // characters fails here even when the tables still match the generator.
  EXPECT_EQ(gen::FullwidthToAsciiChanges().size(), 104u);
  EXPECT_EQ(gen::FullwidthAlnumChanges().size(), 62u);
  EXPECT_EQ(gen::KatakanaToHalfwidthChanges().size(), 95u);
}

}  // namespace
}  // namespace utf8
