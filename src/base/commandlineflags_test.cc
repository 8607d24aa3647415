/*
 * Tests how old-style flags, registered through ORVANE_DEFINE_FLAG and base::RegisterV1Flag,
 * appear both in Abseil's flag registry and in the classic flag API. Cases reach each flag through
 * absl::FindCommandLineFlag and CommandLineV1Flag::FromFlag. They then check type names,
 * modification tracking, setting modes, validators with their mutation counter, and what
 * absl::FlagSaver restores. Further cases cover the log path of flag warnings, Abseil's parser on
 * old-style flags, sorted listing and flag files, environment readers, recorded program arguments,
 * error truncation and retired names. The fixture restores flags, validators and marks between
 * cases, and cases whose effects last for the process return early unless InFreshProcess() is
 * true.
 */
#include "base/commandlineflags.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/parse.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags_internal.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"
#include "testing/fresh_process.h"
#include "testing/temp_file.h"

// Distinct defaults (5, "a", false, 9) let cases detect a restore; the NaN default exercises the
// default comparison.
ORVANE_DEFINE_FLAG(int32, cf_test_n, 5, "an int32 flag");
ORVANE_DEFINE_FLAG(string, cf_test_s, "a", "a string flag");
ORVANE_DEFINE_FLAG(bool, cf_test_b, false, "a bool flag");
ORVANE_DEFINE_FLAG(uint64, cf_test_u, 9, "a uint64 flag");
ORVANE_DEFINE_FLAG(double, cf_test_nan, std::numeric_limits<double>::quiet_NaN(), "NaN default");
// Flags placed in two named files, with names chosen so that sorting by file and then by name
// differs from sorting by name alone.
ORVANE_DEFINE_FLAG_IN_FILE(int32, cf_order_b, 0, "", "b/a.cc");
ORVANE_DEFINE_FLAG_IN_FILE(int32, cf_order_abc, 0, "", "a/x.cc");
ORVANE_DEFINE_FLAG_IN_FILE(int32, cf_order_ab, 0, "", "a/x.cc");
ORVANE_DEFINE_FLAG_IN_FILE(int32, cf_order_c, 0, "", "a/x.cc");

// Registered with a namespace-qualified type name.
std::string cf_qualified_value = "q";
std::string cf_qualified_default = "q";
// TypeName() still reports plain "string" for this registration, as the registration case checks.
static const base::RegisterV1Flag cf_qualified_registration("cf_qualified", "std::string", "",
                                                            __FILE__, &cf_qualified_value,
                                                            &cf_qualified_default);

namespace {

using ::kobal::testing::InFreshProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests set flags, validators and marks; the fixture puts them back.
class CommandLineFlagsTest : public ::kobal::testing::BaseStateTest {};

// Looks a flag up by name in Abseil's registry and returns the old-style view that the cases
// inspect.
base::CommandLineV1Flag* V1(const char* name) {
  return base::CommandLineV1Flag::FromFlag(absl::FindCommandLineFlag(name));
}

bool AcceptAll(const char*, int32_t) { return true; }
// Rejects exactly 7, so a case can tell an accepted value from a validator refusal.
bool RejectSeven(const char*, int32_t value) { return value != 7; }

TEST_F(CommandLineFlagsTest, RegistrationAndTypeNames) {
  ASSERT_NE(V1("cf_test_n"), nullptr);
  EXPECT_EQ(V1("cf_test_n")->TypeName(), "int32");
  EXPECT_EQ(V1("cf_test_s")->TypeName(), "string");
  EXPECT_EQ(V1("cf_qualified")->TypeName(), "string");
  EXPECT_EQ(V1("cf_test_b")->TypeName(), "bool");
  EXPECT_EQ(V1("cf_test_u")->TypeName(), "uint64");
  EXPECT_EQ(V1("cf_test_nan")->TypeName(), "double");
  EXPECT_FALSE(V1("cf_test_n")->IsAbseilFlag());
  // Abseil's typed access sees the old-style flags as their C++ types.
  EXPECT_TRUE(absl::FindCommandLineFlag("cf_test_b")->IsOfType<bool>());
  EXPECT_EQ(absl::FindCommandLineFlag("cf_test_s")->TryGet<std::string>(), "a");
  EXPECT_EQ(absl::FindCommandLineFlag("cf_test_n")->CurrentValue(), "5");
}

TEST_F(CommandLineFlagsTest, UnknownTypeNameLogsAndGivesAnOpaqueFlag) {
  static float value = 1.5f;
  static float default_value = 1.5f;
  testing::internal::CaptureStderr();
  // "float" is not a known type name: the registration logs this but still adds an opaque flag
  // with an empty type name and an empty current value, and setting that flag fails and leaves the
  // variable at 1.5.
  static base::RegisterV1Flag registration("cf_float", "float", "help", __FILE__, &value,
                                           &default_value);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Unknown flag type 'float'"));
  base::CommandLineV1Flag* flag = V1("cf_float");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->TypeName(), "");
  EXPECT_EQ(flag->CurrentValue(), "");
  std::string error;
  EXPECT_FALSE(flag->SetFromString("2", 0, 1, &error));
  EXPECT_EQ(error, "Illegal value '2' specified for flag 'cf_float'");
  CommandLineFlagInfo info;
  EXPECT_TRUE(GetFlagInfo("cf_float", &info));
  EXPECT_EQ(info.type, "");
  EXPECT_EQ(value, 1.5f);
}

TEST_F(CommandLineFlagsTest, DirectWriteCountsAsModified) {
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetFlagInfo("cf_test_n", &info));
  EXPECT_TRUE(info.is_default);
  EXPECT_FALSE(V1("cf_test_n")->IsModified());
  // A direct write to the FLAGS_ variable, with no setter involved, is enough to make the flag
  // read as modified.
  FLAGS_cf_test_n = 6;
  ASSERT_TRUE(GetFlagInfo("cf_test_n", &info));
  EXPECT_FALSE(info.is_default);
  EXPECT_EQ(info.current_value, "6");
  EXPECT_EQ(info.default_value, "5");
  EXPECT_EQ(info.storage, &FLAGS_cf_test_n);
  EXPECT_TRUE(V1("cf_test_n")->IsModified());
  FLAGS_cf_test_n = 5;  // Modified stays set.
  ASSERT_TRUE(GetFlagInfo("cf_test_n", &info));
  EXPECT_FALSE(info.is_default);
}

TEST_F(CommandLineFlagsTest, NanDefaultIsModifiedOnceCompared) {
  CommandLineFlagInfo info;
  // NaN never compares equal to itself, so the NaN default reads as not default without any write.
  ASSERT_TRUE(GetFlagInfo("cf_test_nan", &info));
  EXPECT_FALSE(info.is_default);
}

TEST_F(CommandLineFlagsTest, LookupsOfMissingFlags) {
  CommandLineFlagInfo info;
  // Lookups of an empty or unknown name fail quietly; only GetFlagInfoOrDie ends the process,
  // naming the flag in its message.
  EXPECT_FALSE(GetFlagInfo("", &info));
  EXPECT_FALSE(GetFlagInfo("cf_no_such_flag", &info));
  EXPECT_FALSE(FlagSpecifiedOnCommandLine("cf_no_such_flag"));
  EXPECT_EQ(SetFlagValue("cf_no_such_flag", "1"), "");
  EXPECT_DEATH(GetFlagInfoOrDie("cf_x"), "Flag 'cf_x' does not exist\\.");
  EXPECT_DEATH(GetFlagInfoOrDie(""), "Flag '' does not exist\\.");
  EXPECT_EQ(GetFlagInfoOrDie("cf_test_s").default_value, "a");
}

TEST_F(CommandLineFlagsTest, ValidatorRegistrationRules) {
  base::CommandLineV1Flag* flag = V1("cf_test_n");
  // The counter rises once for each validator change that takes effect. The first registration
  // counts, while a repeat of the same function and a refused different one do not, and clearing
  // with nullptr counts, giving start + 2 at the end.
  const uint64_t start = flag->mutation_counter();
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &AcceptAll));
  EXPECT_EQ(flag->mutation_counter(), start + 1);
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &AcceptAll));
  EXPECT_EQ(flag->mutation_counter(), start + 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RegisterValidateFunction(&FLAGS_cf_test_n, &RejectSeven));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Ignoring SetValidator() for flag 'cf_test_n': validate-fn already "
                        "registered"));
  EXPECT_TRUE(FlagHasValidator(*flag));
  // A flag with no registered validator, here the built-in flagfile flag, reports none.
  EXPECT_FALSE(FlagHasValidator(*absl::FindCommandLineFlag("flagfile")));
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, nullptr));
  EXPECT_FALSE(flag->HasValidator());
  EXPECT_EQ(flag->mutation_counter(), start + 2);
  CommandLineFlagInfo info;
  ASSERT_TRUE(GetFlagInfo("cf_test_n", &info));
  EXPECT_FALSE(info.has_validator);
}

TEST_F(CommandLineFlagsTest, ValidatorForUnknownAddressWarns) {
  // No flag owns this int32, so the lookup by address finds nothing and the registration is
  // refused with a warning.
  static int32_t not_a_flag = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RegisterValidateFunction(&not_a_flag, &AcceptAll));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(": no flag found at that address"));
}

TEST_F(CommandLineFlagsTest, RejectedValuesKeepTheFlag) {
  base::CommandLineV1Flag* flag = V1("cf_test_n");
  std::string error;
  EXPECT_FALSE(flag->SetFromString("12x", 0, 1, &error));
  // The installed Abseil gives no parser error text for integers, so no "; "
  // part follows.
  EXPECT_EQ(error, "Illegal value '12x' specified for int32 flag 'cf_test_n'");
  ASSERT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &RejectSeven));
  const uint64_t counter = flag->mutation_counter();
  // A value that parses but fails the validator is refused without touching the value, the
  // modified mark or the mutation counter.
  EXPECT_FALSE(flag->SetFromString("7", 0, 1, &error));
  EXPECT_EQ(error, "Failed validation of new value '7' for flag 'cf_test_n'");
  EXPECT_EQ(FLAGS_cf_test_n, 5);
  EXPECT_FALSE(flag->IsModified());
  EXPECT_EQ(flag->mutation_counter(), counter);
  // Abseil's input check runs the old-style validator too, so it refuses 7 and accepts 6.
  EXPECT_FALSE(absl::flags_internal::PrivateHandleAccessor::ValidateInputValue(*flag, "7"));
  EXPECT_TRUE(absl::flags_internal::PrivateHandleAccessor::ValidateInputValue(*flag, "6"));
}

TEST_F(CommandLineFlagsTest, SettingModes) {
  if (!InFreshProcess()) return;  // a changed default is not put back
  base::CommandLineV1Flag* flag = V1("cf_test_s");
  std::string error;
  // Mode 2 on an unmodified flag changes default and value.
  EXPECT_TRUE(flag->SetFromString("d", 2, 1, &error));
  EXPECT_EQ(FLAGS_cf_test_s, "d");
  EXPECT_EQ(flag->DefaultValue(), "d");
  // Mode 1 on an unmodified flag sets the value.
  EXPECT_TRUE(flag->SetFromString("v", 1, 1, &error));
  EXPECT_EQ(FLAGS_cf_test_s, "v");
  EXPECT_TRUE(flag->IsModified());
  // Settings made with the third argument at 1 change the value without marking the flag as given
  // on the command line.
  EXPECT_FALSE(flag->IsSpecifiedOnCommandLine());
  // Mode 1 on a modified flag keeps the value.
  EXPECT_TRUE(flag->SetFromString("w", 1, 1, &error));
  EXPECT_EQ(FLAGS_cf_test_s, "v");
  // Mode 2 on a modified flag changes only the default.
  EXPECT_TRUE(flag->SetFromString("e", 2, 1, &error));
  EXPECT_EQ(FLAGS_cf_test_s, "v");
  EXPECT_EQ(flag->DefaultValue(), "e");
  // Mode 0 from the command line sets the command-line bit.
  EXPECT_TRUE(flag->SetFromString("x", 0, 0, &error));
  EXPECT_TRUE(FlagSpecifiedOnCommandLine("cf_test_s"));
  // Mode 9 is none of the three modes used above: the call returns true but leaves the value at
  // "x".
  EXPECT_TRUE(flag->SetFromString("y", 9, 1, &error));
  EXPECT_EQ(FLAGS_cf_test_s, "x");
}

TEST_F(CommandLineFlagsTest, SetFlagValueReportsTheNewValue) {
  // The report gives the flag's value after the call, so a mode that keeps an already modified
  // value reports 8, and a parse failure returns an empty string with the value unchanged.
  EXPECT_EQ(SetFlagValue("cf_test_n", "8"), "cf_test_n set to 8\n");
  EXPECT_EQ(FLAGS_cf_test_n, 8);
  EXPECT_EQ(SetFlagValueWithMode("cf_test_n", "9", SET_FLAG_IF_DEFAULT), "cf_test_n set to 8\n");
  EXPECT_EQ(SetFlagValue("cf_test_n", "zz"), "");
  EXPECT_EQ(FLAGS_cf_test_n, 8);
}

TEST_F(CommandLineFlagsTest, FlagSaverRestoresOldStyleFlags) {
  base::CommandLineV1Flag* flag = V1("cf_test_n");
  uint64_t counter;
  {
    absl::FlagSaver saver;
    FLAGS_cf_test_n = 42;
    FLAGS_cf_test_s = "changed";
    counter = flag->mutation_counter();
    // The capture starts inside the scope, so the restore message printed by the saver's
    // destructor is captured.
    testing::internal::CaptureStderr();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(FLAGS_cf_test_n, 5);
  EXPECT_EQ(FLAGS_cf_test_s, "a");
  // The restore counts as one mutation and clears the modified mark that the direct write set.
  EXPECT_EQ(flag->mutation_counter(), counter + 1);
  EXPECT_FALSE(flag->IsModified());
  EXPECT_THAT(err, HasSubstr("Restore saved value of cf_test_n to: 5"));
}

// Writes each message it receives to stderr, so that a death test's child
// can show what reached the sinks.
class PrintingSink : public absl::LogSink {
 public:
  // The severity is printed as its number, so the death-test pattern can match "sink got 3".
  void Send(const base_logging::LogMessageData& entry) override {
    fprintf(stderr, "sink got %d %s: %s\n", entry.severity(),
            std::string(entry.full_filename()).c_str(), std::string(entry.text()).c_str());
  }
};

// Collects the messages it receives.
class CollectingSink : public absl::LogSink {
 public:
  void Send(const base_logging::LogMessageData& entry) override {
    // Each entry becomes "<severity> <full filename>: <text>", the form the log-path case matches.
    messages.push_back(
        absl::StrCat(entry.severity(), " ", entry.full_filename(), ": ", entry.text()));
  }
  std::vector<std::string> messages;
};

// The validator messages are ordinary log lines: they reach the sinks and
// carry the log-line prefix, not the raw one.
TEST_F(CommandLineFlagsTest, ValidatorConflictWarningTakesTheLogPath) {
  // A validator must already be registered, so that the second, different one is refused and the
  // warning is logged.
  ASSERT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &AcceptAll));
  CollectingSink sink;
  base_logging::RegisterLogSink(&sink);
  const bool saved_logtostderr = FLAGS_logtostderr;
  // logtostderr is forced on so the warning also reaches standard error in log-line form; it is
  // put back right after the capture.
  FLAGS_logtostderr = true;
  testing::internal::CaptureStderr();
  const bool replaced = RegisterValidateFunction(&FLAGS_cf_test_n, &RejectSeven);
  const std::string err = testing::internal::GetCapturedStderr();
  FLAGS_logtostderr = saved_logtostderr;
  base_logging::UnregisterLogSink(&sink);
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, nullptr));

  EXPECT_FALSE(replaced);
  // Severity 1 is the warning level here, matching the W prefix of the standard-error line.
  EXPECT_THAT(sink.messages,
              testing::ElementsAre(testing::MatchesRegex(
                  "1 base/commandlineflags\\.cc: Ignoring SetValidator\\(\\) for flag "
                  "'cf_test_n': validate-fn already registered")));
  EXPECT_THAT(err, testing::ContainsRegex("^W[0-9]{4} [^\n]* commandlineflags\\.cc:[0-9]+\\] "
                                          "Ignoring SetValidator\\(\\) for flag 'cf_test_n'"));
  EXPECT_THAT(err, Not(HasSubstr("RAW: ")));
}

bool AcceptAnyDouble(const char*, double) { return true; }

TEST(CommandLineFlagsDeathTest, ValidatorOnAnOpaqueFlagIsFatalThroughTheLogPath) {
  // Everything runs in the death test's child: an opaque-type flag gets a validator, and checking
  // its default is then fatal. The expected output is the F-prefixed line on standard error
  // followed by the sink's copy at severity 3, so the fatal message reaches both.
  EXPECT_DEATH(
      {
        static double value = 0;
        static double default_value = 0;
        static base::RegisterV1Flag registration("cf_opaque", "opaque", "", __FILE__, &value,
                                                 &default_value);
        RegisterValidateFunction(&value, &AcceptAnyDouble);
        static PrintingSink sink;
        base_logging::RegisterLogSink(&sink);
        V1("cf_opaque")->ValidateDefaultValue();
      },
      "F[0-9]{4} [^\n]* commandlineflags\\.cc:[0-9]+\\] Flag 'cf_opaque' of encapsulated type "
      "should not have a validator\n"
      "sink got 3 base/commandlineflags\\.cc: Flag 'cf_opaque' of encapsulated type should "
      "not have a validator\n");
}

TEST_F(CommandLineFlagsTest, RestoreKeepsANewerValidatorAndWarns) {
  // The saved value 7 is one that the validator installed inside the scope rejects.
  FLAGS_cf_test_n = 7;
  ASSERT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &AcceptAll));
  {
    absl::FlagSaver saver;
    ASSERT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, nullptr));
    ASSERT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &RejectSeven));
    testing::internal::CaptureStderr();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Ignoring SetValidator() for flag 'cf_test_n'"));
  EXPECT_THAT(err, HasSubstr("Saved value 7 did not pass validation for flag cf_test_n"));
  EXPECT_THAT(err, HasSubstr("Restore saved value of cf_test_n to: 7"));
  // The restore tries to put back AcceptAll and is refused because RejectSeven is now set. It
  // warns that 7 fails validation, restores 7 anyway and keeps the newer validator.
  EXPECT_EQ(FLAGS_cf_test_n, 7);
  EXPECT_TRUE(V1("cf_test_n")->HasValidator());
}

TEST_F(CommandLineFlagsTest, RestoreClearsAValidatorAddedSinceTheSave) {
  {
    absl::FlagSaver saver;
    ASSERT_TRUE(RegisterValidateFunction(&FLAGS_cf_test_n, &RejectSeven));
  }
  // A validator registered only after the save is removed on restore, because the saved state had
  // none.
  EXPECT_FALSE(V1("cf_test_n")->HasValidator());
}

TEST_F(CommandLineFlagsTest, AbseilParserHandlesOldStyleBooleans) {
  if (!InFreshProcess()) return;  // parsing records the program's name once
  const char* args[] = {"prog", "--cf_test_b", "--cf_test_n=3", "pos"};
  // Abseil's parser returns argv[0] followed by the positionals, so "pos" is at index 1. The
  // old-style boolean given without a value is set to true and marked as given on the command
  // line.
  std::vector<char*> positional = absl::ParseCommandLine(4, const_cast<char**>(args));
  ASSERT_EQ(positional.size(), 2u);
  EXPECT_STREQ(positional[1], "pos");
  EXPECT_TRUE(FLAGS_cf_test_b);
  EXPECT_EQ(FLAGS_cf_test_n, 3);
  EXPECT_TRUE(FlagSpecifiedOnCommandLine("cf_test_b"));
  EXPECT_FALSE(FlagSpecifiedOnCommandLine("cf_test_s"));
  const char* negated[] = {"prog", "--nocf_test_b"};
  // The no prefix also negates old-style booleans through Abseil's parser.
  absl::ParseCommandLine(2, const_cast<char**>(negated));
  EXPECT_FALSE(FLAGS_cf_test_b);
}

TEST_F(CommandLineFlagsTest, GetAllFlagsSortsByFileThenName) {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::vector<std::string> order;
  for (const auto& f : flags) {
    // Only this file's ordering flags are kept; "ab" sorts before "abc", and all of a/x.cc comes
    // before b/a.cc.
    if (absl::StartsWith(f.name, "cf_order_")) order.push_back(f.filename + ":" + f.name);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("a/x.cc:cf_order_ab", "a/x.cc:cf_order_abc",
                                            "a/x.cc:cf_order_c", "b/a.cc:cf_order_b"));
  // Across every registered flag, file names never decrease.
  for (size_t i = 1; i < flags.size(); ++i) {
    EXPECT_LE(flags[i - 1].filename, flags[i].filename);
  }
  // The text form holds one --name=value line per flag.
  EXPECT_THAT(AllFlagsToText(), HasSubstr("--cf_test_s=a\n"));
}

TEST_F(CommandLineFlagsTest, AppendFlagsToFileWritesFlagTextWithoutFlagfile) {
  const std::string path = kobal::testing::ProcessTempPath("cf_flags.txt");
  std::remove(path.c_str());
  ASSERT_TRUE(AppendFlagsToFile(path, "myprog"));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string contents = text.str();
  // The program name is written as the first line, ahead of the flag lines.
  EXPECT_TRUE(absl::StartsWith(contents, "myprog\n--"));
  EXPECT_THAT(contents, HasSubstr("\n--cf_test_n=5\n"));
  EXPECT_THAT(contents, ::testing::Not(::testing::HasSubstr("--flagfile=")));
  // A path in a missing directory makes the call return false instead of ending the process.
  EXPECT_FALSE(AppendFlagsToFile("/nonexistent-dir/x/y", nullptr));
  std::remove(path.c_str());
}

TEST_F(CommandLineFlagsTest, EnvironmentReaders) {
  unsetenv("CF_TEST_VAR");
  // An unset variable gives the supplied default for every reader.
  EXPECT_TRUE(BoolFromEnv("CF_TEST_VAR", true));
  EXPECT_EQ(Int32FromEnv("CF_TEST_VAR", -3), -3);
  EXPECT_STREQ(StringFromEnv("CF_TEST_VAR", "dflt"), "dflt");
  setenv("CF_TEST_VAR", "12", 1);
  EXPECT_EQ(Int32FromEnv("CF_TEST_VAR", 0), 12);
  EXPECT_EQ(Int64FromEnv("CF_TEST_VAR", 0), 12);
  EXPECT_EQ(Uint64FromEnv("CF_TEST_VAR", 0), 12u);
  EXPECT_EQ(DoubleFromEnv("CF_TEST_VAR", 0), 12.0);
  EXPECT_STREQ(StringFromEnv("CF_TEST_VAR", "dflt"), "12");
  setenv("CF_TEST_VAR", "false", 1);
  EXPECT_FALSE(BoolFromEnv("CF_TEST_VAR", true));
}

TEST_F(CommandLineFlagsTest, MalformedEnvironmentValueExits) {
  setenv("V", "maybe", 1);
  // A value the reader cannot parse ends the process with status 1; the anchored pattern shows
  // that this single error line is all it prints.
  EXPECT_EXIT(BoolFromEnv("V", false), ::testing::ExitedWithCode(1),
              "^ERROR: error parsing env variable 'V' with value 'maybe'\n$");
  setenv("V", "12x", 1);
  EXPECT_EXIT(Int32FromEnv("V", 0), ::testing::ExitedWithCode(1),
              "ERROR: error parsing env variable 'V' with value '12x'");
}

TEST_F(CommandLineFlagsTest, ProgramArgumentsAreRecordedOnce) {
  if (!InFreshProcess()) return;  // the arguments are recorded once per process
  // Before any recording, the path is "UNKNOWN", the command line is empty and the checksum is 0.
  EXPECT_STREQ(GetProgramPath(), "UNKNOWN");
  EXPECT_EQ(GetCommandLineText(), "");
  EXPECT_EQ(GetCommandLineChecksum(), 0u);
  const char* first[] = {"/bin/prog", "a", "bc"};
  SetProgramArguments(3, first);
  const char* second[] = {"/other"};
  // The second recording is ignored: every getter still reflects the first arguments.
  SetProgramArguments(1, second);
  EXPECT_STREQ(GetProgramPath(), "/bin/prog");
  EXPECT_STREQ(GetProgramInvocationName(), "/bin/prog");
  EXPECT_STREQ(GetProgramShortName(), "prog");
  EXPECT_THAT(GetProgramArguments(), ::testing::ElementsAre("/bin/prog", "a", "bc"));
  EXPECT_EQ(GetCommandLineText(), "/bin/prog a bc");
  // The checksum is the plain sum of the bytes of the joined text, with arguments separated by
  // single blanks.
  uint32_t sum = 0;
  for (unsigned char c : std::string("/bin/prog a bc")) sum += c;
  EXPECT_EQ(GetCommandLineChecksum(), sum);
}

void ExpectShortName(const char* path, const char* expected) {
  // Each case runs in a child so that it can record its own arguments. The short name is printed
  // between brackets and matched as a pattern, so backslashes and dots are escaped.
  EXPECT_EXIT(
      {
        const char* argv[] = {path};
        SetProgramArguments(1, argv);
        std::fprintf(stderr, "[%s]", GetProgramShortName());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), std::string("\\[") + expected + "\\]");
}

TEST_F(CommandLineFlagsTest, ProgramShortName) {
  // Each case forks from a process where no arguments are recorded yet.
  if (!InFreshProcess()) return;
  // As checked here, "a/b\c" gives "b\c", "c:\x\tool.exe" gives "tool.exe", and a bare name stays
  // as it is.
  ExpectShortName("a/b\\c", "b\\\\c");
  ExpectShortName("c:\\x\\tool.exe", "tool\\.exe");
  ExpectShortName("tool", "tool");
}

TEST_F(CommandLineFlagsTest, ReportErrorCutsAt254Characters) {
  const std::string long_text(300, 'x');
  testing::internal::CaptureStderr();
  // Of the 300 characters, only the first 254 reach standard error.
  ReportError(DO_NOT_DIE, "%s", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(254, 'x'));
}

TEST_F(CommandLineFlagsTest, RetiredNamesAreNotFlags) {
  // Retiring a name returns true but makes no flag: lookups, the command-line mark and the full
  // listing all miss it.
  EXPECT_TRUE(RetireV1Flag("cf_retired", static_cast<int32_t*>(nullptr)));
  CommandLineFlagInfo info;
  EXPECT_FALSE(GetFlagInfo("cf_retired", &info));
  EXPECT_FALSE(FlagSpecifiedOnCommandLine("cf_retired"));
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  for (const auto& f : flags) EXPECT_NE(f.name, "cf_retired");
}

}  // namespace
