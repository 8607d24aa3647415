/*
 * Exercises the flag-text reader and the command-line wrappers through their effects on FLAGS_
 * variables, standard error and argv. FlagTextTest feeds texts to ReadFlagsFromString with errors
 * non-fatal and captures what is printed, so each case checks both the resulting values and the
 * exact error lines. The BaseStateTest fixture puts flags back between cases. Cases that record
 * program arguments or allow reparsing return early unless InFreshProcess() is true, because those
 * effects last for the whole process.
 */
#include "base/commandlineflags_parse.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/internal/parse.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"
#include "testing/fresh_process.h"
#include "testing/temp_file.h"

// Short names let negation ("non" against n) and lookalike texts be tried; every default is zero,
// false or empty, so a restored flag is easy to check.
ORVANE_DEFINE_FLAG(int32, level, 0, "an int32 flag");
ORVANE_DEFINE_FLAG(int32, n, 0, "an int32 flag");
ORVANE_DEFINE_FLAG(bool, b, false, "a bool flag");
ORVANE_DEFINE_FLAG(string, s, "", "a string flag");
ORVANE_DEFINE_FLAG(int32, x, 0, "an int32 flag");
ORVANE_DEFINE_FLAG(int32, a, 0, "an int32 flag");

namespace {

using ::kobal::testing::InFreshProcess;
using ::testing::HasSubstr;

class FlagTextTest : public ::kobal::testing::BaseStateTest {
 protected:
  // Reads `text`, capturing standard error into err_.
  bool Read(const std::string& text) {
    // The capture covers every message of one read; each Read overwrites err_, so an expectation
    // only sees the latest read.
    testing::internal::CaptureStderr();
    const bool ok = ReadFlagsFromString(text, nullptr, false);
    err_ = testing::internal::GetCapturedStderr();
    return ok;
  }
  std::string err_;
};

TEST_F(FlagTextTest, LinesCommentsAndBlankLines) {
  // Blank lines and lines whose first non-blank character is '#' are skipped, so the commented
  // --level=9 is not applied and the last setting, 4, wins.
  EXPECT_TRUE(Read("--level=3\n\n   # a comment --level=9\n--level=4"));
  EXPECT_EQ(FLAGS_level, 4);
  EXPECT_TRUE(Read("-level=5\n"));
  EXPECT_EQ(FLAGS_level, 5);
  // Three dashes leave the name '-level', which is undefined: the error is printed, yet the read
  // still returns true and the flag keeps 5.
  EXPECT_TRUE(Read("---level=6\n"));
  EXPECT_EQ(FLAGS_level, 5);
  EXPECT_THAT(err_, HasSubstr("ERROR: flag '-level' specified in user-provided string does not "
                              "exist\n"));
}

TEST_F(FlagTextTest, BooleansWithoutValuesAndNegation) {
  EXPECT_TRUE(Read("--b"));
  EXPECT_TRUE(FLAGS_b);
  EXPECT_TRUE(Read("--nob"));
  EXPECT_FALSE(FLAGS_b);
  // The no prefix negates boolean flags even with a value, so "--nob=1" after "--b=true" leaves
  // false.
  EXPECT_TRUE(Read("--b=true\n--nob=1"));
  EXPECT_FALSE(FLAGS_b);
  EXPECT_TRUE(Read("--non=3"));  // int32 n: "no" + n is not a boolean.
  EXPECT_EQ(err_, "ERROR: flag 'non' specified in user-provided string does not exist\n");
  EXPECT_TRUE(Read("--n"));  // No value for an int32: skipped silently.
  EXPECT_EQ(err_, "");
  EXPECT_EQ(FLAGS_n, 0);
}

TEST_F(FlagTextTest, ValuesKeepTrailingBlanks) {
  // The value runs to the end of the line, blanks included, and only the first '=' splits name
  // from value.
  EXPECT_TRUE(Read("--s=a \n"));
  EXPECT_EQ(FLAGS_s, "a ");
  EXPECT_TRUE(Read("--s=x=y"));
  EXPECT_EQ(FLAGS_s, "x=y");
}

TEST_F(FlagTextTest, ProgramSectionsSelectLines) {
  if (!InFreshProcess()) return;  // the program arguments are recorded once
  // Before the arguments are recorded the program path is "UNKNOWN".
  EXPECT_TRUE(Read("--x=7\nprog_a\n--x=8\nUNKNOWN\n--x=9\n"));
  // A line of program names opens a section whose lines apply only when a name matches the program
  // path; 7 comes before any section, prog_a's 8 is skipped and the UNKNOWN section's 9 applies.
  EXPECT_EQ(FLAGS_x, 9);
  const char* args[] = {"/usr/bin/prog_b"};
  SetProgramArguments(1, args);
  // Names on one line are separated by blanks, and prog_b matches the last component of
  // /usr/bin/prog_b, so 1 applies and the other section's 2 does not.
  EXPECT_TRUE(Read("prog_a prog_b\n--x=1\nother\n--x=2\n"));
  EXPECT_EQ(FLAGS_x, 1);
  EXPECT_TRUE(Read("prog_a\n/usr/bin/prog_b\n--x=3\n"));  // One section of two lines.
  EXPECT_EQ(FLAGS_x, 3);
  // With two blanks between the names, the read reports that MatchPath is not supported, skips the
  // section's lines, and x stays 3.
  EXPECT_TRUE(Read("prog_c  prog_d\n--x=4\n"));
  EXPECT_EQ(FLAGS_x, 3);
  EXPECT_THAT(err_, HasSubstr("MatchPath called when not supported"));
}

TEST_F(FlagTextTest, FromEnvironment) {
  unsetenv("FLAGS_n");
  // --fromenv on an unset variable is an error that makes the read return false; --tryfromenv on
  // the same variable is skipped silently.
  EXPECT_FALSE(Read("--fromenv=n"));
  EXPECT_THAT(err_, HasSubstr("ERROR: FLAGS_n not found in environment\n"));
  EXPECT_TRUE(Read("--tryfromenv=n"));
  setenv("FLAGS_n", "fromenv", 1);
  // An environment value that names fromenv is refused as recursion, and this fails the read even
  // through --tryfromenv.
  EXPECT_FALSE(Read("--tryfromenv=n"));
  EXPECT_THAT(err_, HasSubstr("ERROR: infinite recursion on environment flag 'fromenv'\n"));
  setenv("FLAGS_n", "11", 1);
  EXPECT_TRUE(Read("--fromenv=n"));
  EXPECT_EQ(FLAGS_n, 11);
}

TEST_F(FlagTextTest, UndefinedEnvironmentNamesAndUndefok) {
  // Names that are not flags are reported after the environment step; --undefok tolerates the
  // listed name and its negated form nozz, while a different listed name (yy) does not help.
  EXPECT_FALSE(Read("--fromenv=zz"));
  EXPECT_THAT(err_,
              HasSubstr("ERROR: Unknown command line flag 'zz' (via --fromenv or --tryfromenv)\n"));
  EXPECT_TRUE(Read("--undefok=zz\n--fromenv=zz"));
  EXPECT_TRUE(Read("--undefok=zz\n--fromenv=nozz"));
  EXPECT_FALSE(Read("--undefok=yy\n--fromenv=zz"));
}

TEST_F(FlagTextTest, ReparsingAllowanceClearsUndefinedNames) {
  if (!InFreshProcess()) return;  // the allowance cannot be taken back
  AllowCommandLineReparsing();
  // After the allowance, an undefined --fromenv name produces no message and the read succeeds.
  EXPECT_TRUE(Read("--fromenv=zz"));
  EXPECT_EQ(err_, "");
}

TEST_F(FlagTextTest, FailedReadRestoresEveryFlag) {
  // The bad int32 value on the third line fails the whole read, so the two earlier settings are
  // undone as well.
  EXPECT_FALSE(Read("--level=12\n--s=changed\n--n=12x\n"));
  EXPECT_EQ(FLAGS_level, 0);
  EXPECT_EQ(FLAGS_s, "");
  EXPECT_THAT(err_, HasSubstr("ERROR: Illegal value '12x' specified for int32 flag 'n'"));
  EXPECT_TRUE(Read("--level=12\n"));
  EXPECT_EQ(FLAGS_level, 12);
  // Flag texts are programmatic changes and do not mark a flag as given on the command line.
  EXPECT_FALSE(FlagSpecifiedOnCommandLine("level"));
  // With errors_are_fatal, the same kind of error ends the process with status 1 instead of
  // returning.
  EXPECT_EXIT(ReadFlagsFromString("--n=bad", nullptr, true), ::testing::ExitedWithCode(1),
              "Illegal value 'bad'");
}

TEST_F(FlagTextTest, FlagFilesNest) {
  const std::string inner = kobal::testing::ProcessTempPath("parse_inner.flags");
  const std::string outer = kobal::testing::ProcessTempPath("parse_outer.flags");
  const std::string missing = kobal::testing::ProcessTempPath("parse_missing.flags");
  std::ofstream(inner) << "--n=21\n";
  // The outer file pulls in the inner one through --flagfile, so one ReadFlagsFromFile call sets
  // flags from both.
  std::ofstream(outer) << "--level=20\n--flagfile=" << inner << "\n";
  EXPECT_TRUE(ReadFlagsFromFile(outer, nullptr, false));
  EXPECT_EQ(FLAGS_level, 20);
  EXPECT_EQ(FLAGS_n, 21);
  // An unreadable file ends the process with the perror-style message rather than returning false,
  // whether it is named directly or through --flagfile in a text.
  EXPECT_EXIT(ReadFlagsFromFile(missing, nullptr, false), ::testing::ExitedWithCode(1),
              missing + ": No such file or directory");
  EXPECT_EXIT(ReadFlagsFromString("--flagfile=" + missing, nullptr, false),
              ::testing::ExitedWithCode(1), missing + ": No such file or directory");
  std::remove(inner.c_str());
  std::remove(outer.c_str());
}

// Each parse records the program's arguments once per process, and the
// reparsing allowance cannot be taken back: every case runs in its own.
class ParseCommandLineTest : public ::kobal::testing::BaseStateTest {};

TEST_F(ParseCommandLineTest, ReordersFlagsBeforePositionals) {
  if (!InFreshProcess()) return;
  const char* args[] = {"prog", "--a=1", "x", "--b=2", "y"};
  // --b=2 is no valid bool text: use an int flag instead.
  args[3] = "--n=2";
  int argc = 5;
  char** argv = const_cast<char**>(args);
  // Two flags are consumed, so argv becomes prog, the two flags, then the positionals; the first
  // positional sits at index 1 + 2 = 3, while argc and the argv pointer stay unchanged.
  EXPECT_EQ(ParseCommandLineFlags(&argc, &argv, false), 3u);
  EXPECT_EQ(argc, 5);
  EXPECT_EQ(argv, const_cast<char**>(args));
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc),
              ::testing::ElementsAre("prog", "--a=1", "--n=2", "x", "y"));
  EXPECT_EQ(FLAGS_a, 1);
  EXPECT_EQ(FLAGS_n, 2);
  EXPECT_TRUE(FlagSpecifiedOnCommandLine("a"));
  EXPECT_STREQ(GetProgramPath(), "prog");
}

TEST_F(ParseCommandLineTest, RemovesFlags) {
  if (!InFreshProcess()) return;
  const char* args[] = {"prog", "--a=1", "x", "--n=2", "y"};
  int argc = 5;
  char** argv = const_cast<char**>(args);
  // With remove_flags, argv is advanced past the two flags, so it starts at args + 2, where the
  // reordered array holds prog followed by the positionals, and argc is 5 - 2 = 3.
  EXPECT_EQ(ParseCommandLineNonHelpFlags(&argc, &argv, true), 1u);
  EXPECT_EQ(argc, 3);
  EXPECT_EQ(argv, const_cast<char**>(args) + 2);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc),
              ::testing::ElementsAre("prog", "x", "y"));
}

TEST_F(ParseCommandLineTest, AndRemoveFlags) {
  if (!InFreshProcess()) return;
  const char* args[] = {"prog", "--b", "z"};
  int argc = 3;
  char** argv = const_cast<char**>(args);
  // Only --b is consumed; a boolean flag given without a value is set to true.
  ParseCommandLineAndRemoveFlags(&argc, &argv);
  EXPECT_TRUE(FLAGS_b);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc), ::testing::ElementsAre("prog", "z"));
}

TEST_F(ParseCommandLineTest, UndefinedFlagEndsTheProcessUnlessReparsingIsAllowed) {
  if (!InFreshProcess()) return;
  const char* args[] = {"prog", "--no_such_flag_here=1", "p"};
  int argc = 3;
  char** argv = const_cast<char**>(args);
  // The death test runs the fatal parse in a child, so the parent's argv is untouched and can be
  // parsed again after the allowance, which now skips the undefined flag.
  EXPECT_DEATH(ParseCommandLineFlags(&argc, &argv, true), "no_such_flag_here");
  AllowCommandLineReparsing();
  EXPECT_EQ(ParseCommandLineFlags(&argc, &argv, true), 1u);
  EXPECT_THAT(std::vector<std::string>(argv, argv + argc), ::testing::ElementsAre("prog", "p"));
}

}  // namespace
