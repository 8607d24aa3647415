/*
 * Tests the usage helpers against flags registered with chosen file names. "pkgmain/usage_tool.cc"
 * and "usage_bare.cc" become main files when the program name matches them. FlagUsageTest restores
 * the program invocation name after each test, since most tests change it. The candidate-directory
 * set is built once per process, so the tests that inspect it run only in a fresh process. The
 * tests whose code exits run in a death-test child through STDOUT_OF_EXIT, which sends the child's
 * standard output to a temporary file and returns its text.
 */
#include "base/commandlineflags_usage.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/buildstamp.h"
#include "base/commandlineflags_parse.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"
#include "testing/fresh_process.h"
#include "testing/temp_file.h"

// With the program named usage_tool this file is a main file, so "pkgmain/" becomes a package
// candidate and its flags appear in the short and package help.
ORVANE_DEFINE_FLAG_IN_FILE(int32, usage_main_flag, 0, "defined in a main file",
                           "pkgmain/usage_tool.cc");
// This file has no directory, so with the program named usage_bare it adds the empty candidate.
ORVANE_DEFINE_FLAG_IN_FILE(int32, usage_bare_main_flag, 0, "defined in a bare main file",
                           "usage_bare.cc");
// Its recorded file name is checked further down to be this test's path below the source root.
ABSL_FLAG(int32_t, usage_test_abseil_flag, 0, "an Abseil flag of this file");

namespace {

using ::kobal::testing::InFreshProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Puts back the flags and the program name the tests set.
class FlagUsageTest : public ::kobal::testing::BaseStateTest {
 protected:
  // Puts back the name captured when the fixture was built, undoing every SetProgramInvocationName
  // in the test body.
  ~FlagUsageTest() override {
    absl::flags_internal::SetProgramInvocationName(program_invocation_name_);
  }

 private:
  const std::string program_invocation_name_ = absl::flags_internal::ProgramInvocationName();
};

TEST_F(FlagUsageTest, NormalizeFlagFileName) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"C:/src/orvane3/base/logging.cc", "base/logging.cc"},
      {"C:\\src\\orvane3\\base\\logging.cc", "base/logging.cc"},
      {"a/orvane3/b/orvane3/c.cc", "c.cc"},
      {"//x.cc", "x.cc"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {"x\\y.cc", "x/y.cc"},
      {"base/init_orvane", "base/init_orvane"},
  };
  // The cases cover backslashes turned into slashes, the last root marker winning, and leading
  // slashes dropped. Names that are empty or all slashes give "". A name without the marker is
  // kept apart from its separators.
  for (const auto& c : kCases) EXPECT_EQ(NormalizeFlagFileName(c.in), c.out) << c.in;
}

TEST_F(FlagUsageTest, ContainsHelpshortFlagsMatchesMainFiles) {
  // The short name keeps its extension "tool.exe", so "tool.exe.cc" matches and "tool.cc" does
  // not.
  absl::flags_internal::SetProgramInvocationName("/bin/tool.exe");
  EXPECT_TRUE(ContainsHelpshortFlags("src/tool.exe.cc"));
  EXPECT_FALSE(ContainsHelpshortFlags("src/tool.cc"));
  absl::flags_internal::SetProgramInvocationName("c:\\bin\\tool");
  const struct {
    const char* file;
    bool main;
  } kCases[] = {
      {"tool.cc", true},        {"a/tool-main.cc", true}, {"a\\tool_main.cc", true},
      {"toolx.cc", false},      {"tool", false},          {"tool-main", false},
      {"tool-mainx.cc", false}, {"x/tool.h", true},       {"other.cc", false},
  };
  // "toolx.cc" fails because after "tool" only "x.cc" is left, which is neither '.' nor a main
  // suffix. "tool-mainx.cc" fails because "-mainx" does not start with "-main.".
  for (const auto& c : kCases) EXPECT_EQ(ContainsHelpshortFlags(c.file), c.main) << c.file;
}

TEST_F(FlagUsageTest, PackageCandidatesComeFromTargetAndMainFiles) {
  // The program name must be set before the first GetCandidatePackageDirs call, because that call
  // fixes the set.
  if (!InFreshProcess()) return;  // the candidate set is built once per process
  absl::flags_internal::SetProgramInvocationName("/bin/usage_tool");
  const auto& dirs = ContainsHelppackageFlags::GetCandidatePackageDirs();
  EXPECT_THAT(dirs, ::testing::Contains("pkgmain/"));
  const absl::string_view label = BuildStamp::TargetLabel();
  // Derived the same way as the target's candidate, by cutting the leading "//" and everything
  // from ':'.
  const std::string target_dir(label.substr(2, label.find(':') - 2));
  EXPECT_THAT(dirs, ::testing::Contains(target_dir + "/"));
  // usage_bare is not the program, so its directory-less main file adds nothing here.
  EXPECT_THAT(dirs, ::testing::Not(::testing::Contains("")));
  ContainsHelppackageFlags filter;
  EXPECT_TRUE(filter("pkgmain/sub/x.cc"));
  EXPECT_TRUE(filter("pkgmain/x.cc"));
  // The trailing '/' on candidates keeps the sibling directory "pkgmainx/" from matching.
  EXPECT_FALSE(filter("pkgmainx/y.cc"));
  // A file with no directory has the directory "", which starts with no non-empty candidate.
  EXPECT_FALSE(filter("x.cc"));
  EXPECT_TRUE(filter(target_dir + "/a.cc"));
  // Built once: a later program name does not change the set.
  absl::flags_internal::SetProgramInvocationName("/bin/usage_bare");
  // Renaming the program afterwards would make usage_bare.cc a main file, but the set is already
  // built, so no empty candidate appears.
  EXPECT_FALSE(filter("other/y.cc"));
}

TEST_F(FlagUsageTest, BareMainFileAcceptsEveryFile) {
  if (!InFreshProcess()) return;  // the candidate set is built once per process
  // Makes usage_bare.cc a main file, so its empty directory joins the set and the filter accepts
  // any file.
  absl::flags_internal::SetProgramInvocationName("usage_bare");
  ContainsHelppackageFlags filter;
  EXPECT_THAT(ContainsHelppackageFlags::GetCandidatePackageDirs(), ::testing::Contains(""));
  EXPECT_TRUE(filter("anything/at/all.cc"));
}

TEST_F(FlagUsageTest, InstallUsageConfigUsesTheseCallbacks) {
  InstallUsageConfig();
  const absl::FlagsUsageConfig config = absl::flags_internal::GetUsageConfig();
  // "a\\orvane3\\b.cc" becomes "a/orvane3/b.cc", then everything up to the marker is cut, leaving
  // "b.cc".
  EXPECT_EQ(config.normalize_filename("a\\orvane3\\b.cc"), "b.cc");
  EXPECT_EQ(config.version_string(), VersionString());
  absl::flags_internal::SetProgramInvocationName("usage_tool");
  // "usage_tool.cc" is the short name plus '.', so the short-help filter accepts it.
  EXPECT_TRUE(config.contains_helpshort_flags("usage_tool.cc"));
  EXPECT_TRUE(config.contains_helppackage_flags("pkgmain/a.cc"));
  EXPECT_TRUE(config.contains_help_flags("pkgmain/a.cc"));
}

TEST_F(FlagUsageTest, VersionString) {
  absl::flags_internal::SetProgramInvocationName("/bin/vtool");
  const std::string text = VersionString();
  EXPECT_TRUE(absl::StartsWith(
      text, absl::StrCat("vtool\n", BuildStamp::BuiltOn(), "\nBuilt by ", BuildStamp::Builder(),
                         "\nBuilt as ", BuildStamp::TargetLabel())))
      << text;
  EXPECT_THAT(text, HasSubstr(absl::StrCat("\nBuild tool: ", BuildStamp::Tool(), "\nBuild target ",
                                           BuildStamp::TargetPath(),
                                           "\nBuilt with --verifiable=false\nBuild FDO type: ")));
  EXPECT_THAT(text, HasSubstr("\nBuilt from " + std::string(BuildStamp::ClientSummary())));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Build label:")));  // This build has none.
  EXPECT_TRUE(absl::EndsWith(text, "\n"));
}

// is_default is derived by comparing the two values, so differing def and cur make DescribeOneFlag
// add a "currently" item.
CommandLineFlagInfo Info(const char* name, const char* type, const std::string& help,
                         const char* def, const char* cur) {
  CommandLineFlagInfo info;
  info.name = name;
  info.type = type;
  info.help = help;
  info.default_value = def;
  info.current_value = cur;
  info.is_default = std::string(def) == cur;
  return info;
}

TEST_F(FlagUsageTest, DescribeOneFlagLayouts) {
  const struct {
    CommandLineFlagInfo info;
    std::string expected;
  } kCases[] = {
      {Info("x", "bool", "enable x", "false", "false"),
       "    -x (enable x) type: bool default: false\n"},
      {Info("s", "string", "a string", "a", "b"),
       "    -s (a string) type: string default: \"a\" currently: \"b\"\n"},
      {Info("f", "int32", std::string(200, 'h'), "0", "0"),
       "    -f\n      (" + std::string(200, 'h') + ")\n      type: int32 default: 0\n"},
      {Info("x", "bool", "line one\nline two", "false", "false"),
       "    -x (line one\n      line two) type: bool default: false\n"},
      {Info("a", "", "abseil's own", "1", "2"), "    -a (abseil's own) default: 1 currently: 2\n"},
      {Info("w", "int32",
            "word word word word word word word word word word word word word word word", "0", "0"),
       "    -w (word word word word word word word word word word word word word word\n"
       "      word) type: int32 default: 0\n"},
  };
  // In the last case, "    -w (" plus fourteen words ends at column 77. The fifteenth word would
  // cross column 79, so the line wraps at the space before it, and "word)" continues at column 6.
  // An empty type drops the type item.
  for (const auto& c : kCases) EXPECT_EQ(DescribeOneFlag(c.info), c.expected) << c.info.name;
}

TEST_F(FlagUsageTest, FlagValueTextQuotesStrings) {
  // Only the type "string" adds quotes. The value is quoted whatever it contains.
  EXPECT_EQ(FlagValueText(Info("s", "string", "", "", ""), "default", "v"), "default: \"v\"");
  EXPECT_EQ(FlagValueText(Info("n", "int32", "", "", ""), "currently", "3"), "currently: 3");
}

TEST_F(FlagUsageTest, ShowUsageListsTheMatchingFiles) {
  InstallUsageConfig();
  testing::internal::CaptureStdout();
  // Only flags whose normalised file name contains "pkgmain/" are listed, which leaves out the
  // flag from usage_bare.cc.
  ShowUsageWithFlagsRestrict("ignored", "pkgmain/");
  const std::string restricted = testing::internal::GetCapturedStdout();
  EXPECT_THAT(restricted, HasSubstr("usage_main_flag"));
  EXPECT_THAT(restricted, ::testing::Not(HasSubstr("usage_bare_main_flag")));
  testing::internal::CaptureStdout();
  ShowUsageWithFlags("ignored");
  const std::string all = testing::internal::GetCapturedStdout();
  EXPECT_THAT(all, HasSubstr("usage_main_flag"));
  EXPECT_THAT(all, HasSubstr("usage_bare_main_flag"));
}

// Every flag of a library unit, old-style or Abseil's, is listed under the
// unit's name; other flags under their file's path below the source root.
TEST_F(FlagUsageTest, FlagsCarryTheirFileBelowTheSourceRoot) {
  const struct {
    const char* flag;
    const char* file;
  } kCases[] = {
      {"logtostderr", "base/logging"},
      {"minloglevel", "base/logging"},
      {"log_backtrace_at", "base/logging"},
      {"v", "base/vlog_is_on"},
      {"vmodule", "base/vlog_is_on"},
      {"symbolize_stacktrace", "base/examine_stack"},
      {"dump_all_maps_on_failure", "base/examine_stack"},
      {"silent_init", "base/init_orvane"},
      {"chroot", "base/init_orvane"},
      {"usage_test_abseil_flag", "base/commandlineflags_usage_test.cc"},
  };
  for (const auto& c : kCases) {
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.flag);
    ASSERT_NE(flag, nullptr) << c.flag;
    // Library flags carry their unit's name without extension. Abseil's flag of this file carries
    // its path below the source root.
    EXPECT_EQ(flag->Filename(), c.file) << c.flag;
  }

  InstallUsageConfig();
  testing::internal::CaptureStdout();
  ShowUsageWithFlags("ignored");
  const std::string listing = testing::internal::GetCapturedStdout();
  for (const char* unit :
       {"base/logging", "base/vlog_is_on", "base/examine_stack", "base/init_orvane"}) {
    const std::string heading = absl::StrCat("  Flags from ", unit, ":\n");
    const size_t at = listing.find(heading);
    EXPECT_NE(at, std::string::npos) << unit << " in\n" << listing;
    // Searching again from just after the first match finds no second heading, so each unit is
    // grouped under one heading.
    EXPECT_EQ(listing.find(heading, at + 1), std::string::npos) << unit << " in\n" << listing;
    EXPECT_THAT(listing, Not(HasSubstr(absl::StrCat("  Flags from ", unit, ".cc:"))));
  }
  // Any "/src/" would mean a file name kept the part above the source root.
  EXPECT_THAT(listing, Not(HasSubstr("/src/")));
}

TEST_F(FlagUsageTest, HandleCommandLineHelpFlagsContinuesWithoutUsageFlags) {
  const absl::flags_internal::HelpMode saved = absl::flags_internal::GetFlagsHelpMode();
  // With no usage mode set, HandleUsageFlags reports -1 and nothing is printed.
  absl::flags_internal::SetFlagsHelpMode(absl::flags_internal::HelpMode::kNone);
  testing::internal::CaptureStdout();
  HandleCommandLineHelpFlags();  // returns: the process goes on
  const std::string out = testing::internal::GetCapturedStdout();
  // The saved mode is restored before the check, so a failing expectation cannot leave the help
  // mode changed.
  absl::flags_internal::SetFlagsHelpMode(saved);
  EXPECT_EQ(out, "");
}

// Runs `statement` in a child whose standard output goes to a file, expects
// it to exit with `code`, and returns what it printed.
#define STDOUT_OF_EXIT(statement, code)                                                       \
  [&] {                                                                                       \
    const std::string path = kobal::testing::ProcessTempPath("usage_test_stdout");            \
    EXPECT_EXIT(                                                                              \
        {                                                                                     \
          if (freopen(path.c_str(), "w", stdout) == nullptr) _exit(99);                       \
          statement;                                                                          \
        },                                                                                    \
        ::testing::ExitedWithCode(code), "");                                                 \
    std::ifstream in(path);                                                                   \
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()); \
    std::remove(path.c_str());                                                                \
    return text;                                                                              \
  }()

TEST_F(FlagUsageTest, PackageHelpBeforeAnyParsePrintsAndExits) {
  // The candidate set is built here before the registry lock is taken. The package listing is then
  // printed and the child exits with code 1.
  const std::string out = STDOUT_OF_EXIT(
      {
        InstallUsageConfig();
        absl::flags_internal::SetProgramInvocationName("usage_tool");
        absl::flags_internal::SetFlagsHelpMode(absl::flags_internal::HelpMode::kPackage);
        HandleCommandLineHelpFlags();
      },
      1);
  EXPECT_THAT(out, StartsWith("usage_tool: "));
  // The main file's directory "pkgmain/" is a candidate, so its flags are listed under the
  // normalised file name.
  EXPECT_THAT(out, HasSubstr("  Flags from pkgmain/usage_tool.cc:\n"
                             "    --usage_main_flag (defined in a main file); default: 0;\n"));
}

TEST_F(FlagUsageTest, HelpFlagOnTheCommandLinePrintsAndExits) {
  const char* args[] = {"usage_tool", "--help"};
  int argc = 2;
  char** argv = const_cast<char**>(args);
  // Parsing --help prints the short help, limited to the main files, and exits with 1.
  const std::string out = STDOUT_OF_EXIT(ParseCommandLineFlags(&argc, &argv, true), 1);
  EXPECT_THAT(out, StartsWith("usage_tool: "));
  EXPECT_THAT(out, HasSubstr("    --usage_main_flag (defined in a main file); default: 0;\n"));
  EXPECT_THAT(out, HasSubstr("Try --helpfull to get a list of all flags"));
}

TEST_F(FlagUsageTest, VersionFlagPrintsTheVersionText) {
  const std::string saved_name = absl::flags_internal::ProgramInvocationName();
  absl::flags_internal::SetProgramInvocationName("usage_tool");
  // The expected text is computed in the parent under the child's program name, then the saved
  // name is put back.
  const std::string expected = VersionString();
  absl::flags_internal::SetProgramInvocationName(saved_name);
  ASSERT_THAT(expected, StartsWith("usage_tool\n"));

  const char* args[] = {"usage_tool", "--version"};
  int argc = 2;
  char** argv = const_cast<char**>(args);
  // --version must print exactly VersionString and exit with 0.
  EXPECT_EQ(STDOUT_OF_EXIT(ParseCommandLineFlags(&argc, &argv, true), 0), expected);
}

}  // namespace
