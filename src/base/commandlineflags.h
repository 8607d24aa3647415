// Old-style ("V1") command-line flags on top of Abseil's flag registry.
//
// An old-style flag keeps its value in a plain variable of the defining file,
// which reads it directly. Each such variable is wrapped in a
// base::CommandLineV1Flag and registered with Abseil's registry, so that
// Abseil's parser, help output and flag saver treat it like any Abseil flag.
//
// Defining a flag (at file scope, outside any namespace):
//
//   ORVANE_DEFINE_FLAG(bool, verbose_io, false, "Log every read and write");
//   ORVANE_DEFINE_FLAG_IN_FILE(int32, retries, 3, "Retry count", "base/io");
//
// and declaring it elsewhere with ORVANE_DECLARE_FLAG(bool, verbose_io). The
// variable is named FLAGS_<name>. The value types are bool, int32, int64,
// uint64, double and string.

#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"

namespace base {

// C++ types of the six old-style value types, by their registration names.
namespace v1_flag_types {
using V1_bool = bool;
using V1_int32 = int32_t;
using V1_int64 = int64_t;
using V1_uint64 = uint64_t;
using V1_double = double;
using V1_string = std::string;
}  // namespace v1_flag_types

// Constructing an object of this class registers one old-style flag. Each flag
// has one such object at file scope; it holds no state.
//
// `type_name` counts only after its last ':', so "std::string" registers a
// "string" flag. An unknown type name logs an ERROR and registers a flag with
// an opaque one-byte value that has no text form. The defining file must have
// set both `current_storage` and `default_storage` to the default value.
// None of the texts is copied: they must outlive the process.
class RegisterV1Flag {
 public:
  RegisterV1Flag(const char* name, const char* type_name, const char* help, const char* filename,
                 void* current_storage, void* default_storage);
};

}  // namespace base

// Registers `name` as a retired flag of the given type: the parsers accept
// the name and ignore its value. Returns true.
bool RetireV1Flag(const char* name, bool*);
bool RetireV1Flag(const char* name, int32_t*);
bool RetireV1Flag(const char* name, int64_t*);
bool RetireV1Flag(const char* name, uint64_t*);
bool RetireV1Flag(const char* name, double*);
bool RetireV1Flag(const char* name, std::string*);

// Describes one flag, old-style or Abseil's own.
struct CommandLineFlagInfo {
  std::string name;
  std::string type;  // Empty for Abseil's own flags.
  std::string help;
  std::string current_value;
  std::string default_value;
  std::string filename;  // After the installed file-name normaliser.
  bool has_validator = false;
  bool is_default = true;
  const void* storage = nullptr;  // The flag variable; null for Abseil's own flags.
};

// Installs `validator` on the old-style flag whose variable is at `flag`.
// Returns false, with a WARNING, when no old-style flag uses that address, or
// when a different validator is already installed (that one stays). Null
// clears the validator. A validator returns true to accept a value.
bool RegisterValidateFunction(const bool* flag, bool (*validator)(const char*, bool));
bool RegisterValidateFunction(const int32_t* flag, bool (*validator)(const char*, int32_t));
bool RegisterValidateFunction(const int64_t* flag, bool (*validator)(const char*, int64_t));
bool RegisterValidateFunction(const uint64_t* flag, bool (*validator)(const char*, uint64_t));
bool RegisterValidateFunction(const double* flag, bool (*validator)(const char*, double));
bool RegisterValidateFunction(const std::string* flag,
                              bool (*validator)(const char*, const std::string&));

// Whether `flag` has a validator; false for Abseil's own flags.
bool FlagHasValidator(const absl::CommandLineFlag& flag);

// Fills `info` for the flag `name`. Returns false for an empty, unknown or
// retired name.
bool GetFlagInfo(const char* name, CommandLineFlagInfo* info);

// Like GetFlagInfo, but stops the process with a FATAL line when the flag
// does not exist.
CommandLineFlagInfo GetFlagInfoOrDie(const char* name);

// Describes every registered flag except retired ones, sorted by file name
// and then by flag name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* output);

// One "--name=value\n" line per record, in list order.
std::string FlagInfosToText(const std::vector<CommandLineFlagInfo>& flags);

// FlagInfosToText of GetAllFlags.
std::string AllFlagsToText();

// Appends every flag but "flagfile" as flag text to `filename`, after a line
// holding `prog_name` when that is non-null. Returns false when the file
// cannot be opened.
bool AppendFlagsToFile(const std::string& filename, const char* prog_name);

// True when the flag `name` was set from the command line. False for an
// unknown or retired name.
bool FlagSpecifiedOnCommandLine(const char* name);

// Modes of SetFlagValueWithMode.
enum FlagSettingMode {
  SET_FLAGS_VALUE = 0,      // Set the value.
  SET_FLAG_IF_DEFAULT = 1,  // Set the value only while the flag is not modified.
  SET_FLAGS_DEFAULT = 2,    // Set the default (and the value when not modified).
};

// Sets flag `name` from `value` as a programmatic change. Returns
// "<name> set to <current value>\n", or the empty text on failure (the failure
// itself is reported on standard error).
std::string SetFlagValueWithMode(const char* name, const char* value, FlagSettingMode mode);
std::string SetFlagValue(const char* name, const char* value);

// Typed reads of environment variables, meant for flag defaults. An unset
// variable gives `default_value`. A value that does not parse is reported on
// standard error and exits the process with status 1.
bool BoolFromEnv(const char* variable, bool default_value);
int32_t Int32FromEnv(const char* variable, int32_t default_value);
int64_t Int64FromEnv(const char* variable, int64_t default_value);
uint64_t Uint64FromEnv(const char* variable, uint64_t default_value);
double DoubleFromEnv(const char* variable, double default_value);
// The variable's text unchecked, or `default_value` when unset.
const char* StringFromEnv(const char* variable, const char* default_value);

// Records the program's arguments. Only the first call in the process acts.
// Meant to run on one thread before any reader.
void SetProgramArguments(int argc, const char* const* argv);
const std::vector<std::string>& GetProgramArguments();
// The arguments joined by single blanks; empty until recorded.
std::string GetCommandLineText();
// argv[0]; "UNKNOWN" until recorded.
const char* GetProgramPath();
const char* GetProgramInvocationName();
// Sum of the joined command line's bytes, wrapping at 32 bits; 0 until
// recorded.
uint32_t GetCommandLineChecksum();
// The program path after its last '/', else after its last '\'.
const char* GetProgramShortName();

// Kinds of ReportError.
enum ReportErrorKind { DIE = 0, DO_NOT_DIE = 1 };

// Writes the printf-formatted message, cut to 254 characters, to standard
// error and flushes it. Never exits: a caller that reports DIE exits with
// status 1 itself.
void ReportError(ReportErrorKind kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Defines an old-style flag FLAGS_<name> of `type` (bool, int32, int64,
// uint64, double or string) with the given defining file. `default_value` is
// evaluated once.
#define ORVANE_DEFINE_FLAG_IN_FILE(type, name, default_value, help, file)                        \
  namespace orvane_v1_flag_defaults {                                                            \
  static ::base::v1_flag_types::V1_##type FLAGS_default_##name = default_value;                  \
  }                                                                                              \
  ::base::v1_flag_types::V1_##type FLAGS_##name = orvane_v1_flag_defaults::FLAGS_default_##name; \
  namespace orvane_v1_flag_defaults {                                                            \
  static const ::base::RegisterV1Flag v1_flag_registration_##name(#name, #type, help, file,      \
                                                                  &FLAGS_##name,                 \
                                                                  &FLAGS_default_##name);        \
  }                                                                                              \
  static_assert(true, "")

// Defines an old-style flag whose defining file is this source file.
#define ORVANE_DEFINE_FLAG(type, name, default_value, help) \
  ORVANE_DEFINE_FLAG_IN_FILE(type, name, default_value, help, __FILE__)

// Declares an old-style flag defined in another file.
#define ORVANE_DECLARE_FLAG(type, name) extern ::base::v1_flag_types::V1_##type FLAGS_##name

#endif  // BASE_COMMANDLINEFLAGS_H_
