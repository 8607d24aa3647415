/*
 * Tests the version checks of version_check.h on fixed version texts, without any interpreter. Two
 * table-driven tests, for CheckInterpreterVersion and IsKnownVersion, loop over their rows and
 * label each failure with the pair being compared. The other two tests pin the exact wording of
 * the import error and of the unknown-version text.
 */
#include "python/version_check.h"

#include <gtest/gtest.h>

#include <string>

namespace kobal {
namespace python {
namespace {

// One row: the version the module was built for, the interpreter's version text, and whether the
// check passes (an empty result).
struct VersionCase {
  const char* compiled_for;
  const char* running;
  bool accepted;
};

// "3.11" against "3.110.0" matches four characters but then meets the digit '0', so it is refused.
// "3.11+" passes because '+' is not a digit. "" fails at its first character.
TEST(CheckInterpreterVersionTest, AcceptsOnlyTheCompiledVersion) {
  const VersionCase cases[] = {
      {"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
      {"3.11", "3.11 ", true},
      {"3.11", "3.11", true},
      {"3.11", "3.11+", true},
      {"3.11", "3.1.4", false},    // shorter prefix
      {"3.11", "3.110.0", false},  // a digit follows
      {"3.11", "3.12.0", false},
      {"3.11", "2.7.18", false},
      {"3.11", "", false},
      {"2.7", "2.7.18 (default)", true},
      {"2.7", "2.7 ", true},
      {"2.7", "2.6.9", false},
      {"2.7", "3.7.4", false},
      {"2.7", "2.70", false},
      {"3.11.2", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
      {"3.11.2", "3.11.7 (main, Dec 8 2023, 18:56:58) [GCC 12.2.0]", false},
      {"3.11.2", "3.11.20", false},
      {"3.11.2", "3.11", false},
  };
  for (const VersionCase& c : cases) {
    // One EXPECT serves every row, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.compiled_for) + " vs '" + c.running + "'");
    EXPECT_EQ(CheckInterpreterVersion(c.compiled_for, c.running).empty(), c.accepted);
  }
}

// The running text is quoted whole, build details included.
TEST(CheckInterpreterVersionTest, MessageNamesBothVersionsInFull) {
  EXPECT_EQ(CheckInterpreterVersion("3.11", "3.12.1 (main) [GCC 13]"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            "version is incompatible: 3.12.1 (main) [GCC 13].");
}

struct KnownCase {
  const char* known;
  const char* found;
  bool accepted;
};

// "2.10.3  2.11.1 " still finds "2.11.1" because runs of spaces are skipped. An empty or all-space
// list matches nothing, since only entries longer than zero are tried.
TEST(IsKnownVersionTest, AcceptsOnlyAListedVersionWhole) {
  const KnownCase cases[] = {
      {"2.0.2", "2.0.2", true},
      {"2.0.2", "2.0.2.post1", true},
      {"2.0.2", "2.0.20", false},  // a digit follows
      {"2.0.2", "2.0.1", false},
      {"2.0.2", "2.0", false},  // shorter than the known one
      {"2.0.2", "3.0.0", false},
      {"2.0.2", "", false},
      {"3.11.2", "3.11.2 (main, Mar 13 2023) [GCC 12.2.0]", true},
      {"3.11.2", "3.12.1 (main) [GCC 13]", false},
      {"2.10.3 2.11.1", "2.11.1", true},  // any of several
      {"2.10.3 2.11.1", "2.10.3", true},
      {"2.10.3  2.11.1 ", "2.11.1", true},  // spaces are separators only
      {"2.10.3 2.11.1", "2.11.2", false},
      {"", "3.11.2", false},
      {" ", "", false},
  };
  for (const KnownCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.known + "' vs '" + c.found + "'");
    EXPECT_EQ(IsKnownVersion(c.known, c.found), c.accepted);
  }
  // What the build's gates evaluate.
  static_assert(IsKnownVersion("3.11.2", "3.11.2"));
  static_assert(!IsKnownVersion("3.11.2", "3.12.0"));
}

TEST(UnknownVersionTextTest, NamesTheKnownVersionsAndTheOneFound) {
  EXPECT_EQ(UnknownVersionText("greenlet", "3.0.0", "2.0.2"),
            "kobal knows the internals of greenlet 2.0.2 only, and greenlet here is 3.0.0");
  // An empty found text gets the fallback wording instead of an empty version.
  EXPECT_EQ(UnknownVersionText("greenlet", "", "2.0.2"),
            "kobal knows the internals of greenlet 2.0.2 only, and greenlet here is of a version "
            "it does not state");
}

}  // namespace
}  // namespace python
}  // namespace kobal
