#include "python/version_check.h"

#include <gtest/gtest.h>

#include <string>

namespace kobal {
namespace python {
namespace {

struct VersionCase {
  const char* compiled_for;
  const char* running;
  bool accepted;
};

TEST(CheckInterpreterVersionTest, AcceptsOnlyTheCompiledMajorMinor) {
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
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.compiled_for) + " vs '" + c.running + "'");
    EXPECT_EQ(CheckInterpreterVersion(c.compiled_for, c.running).empty(), c.accepted);
  }
}

TEST(CheckInterpreterVersionTest, MessageNamesBothVersionsInFull) {
  EXPECT_EQ(CheckInterpreterVersion("3.11", "3.12.1 (main) [GCC 13]"),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            "version is incompatible: 3.12.1 (main) [GCC 13].");
}

}  // namespace
}  // namespace python
}  // namespace kobal
