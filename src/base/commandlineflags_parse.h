// Setting flags from outside sources: the command line (through Abseil's
// parser) and flag texts (lines of settings, comments and program-name
// sections, with flag files and environment variables pulled in).

#ifndef BASE_COMMANDLINEFLAGS_PARSE_H_
#define BASE_COMMANDLINEFLAGS_PARSE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/strings/string_view.h"

// Parses the command line with Abseil's parser after installing the usage
// configuration and recording the program arguments. The usage flags (help,
// version, ...) are handled: when one is given the process prints and exits.
// An undefined flag ends the process unless AllowCommandLineReparsing() ran.
//
// With `remove_flags`, *argv is advanced so that it holds only argv[0] and
// the positional arguments (the last entries of the caller's array), *argc is
// their count and the result is 1. Otherwise argv is reordered in place:
// argv[0], the consumed flag arguments, then the positional arguments, and the
// result is the index of the first positional argument.
uint32_t ParseCommandLineFlags(int* argc, char*** argv, bool remove_flags);

// Like ParseCommandLineFlags, with the usage flags left alone.
uint32_t ParseCommandLineNonHelpFlags(int* argc, char*** argv, bool remove_flags);

// Abseil's default parse (usage flags handled, an undefined flag fatal), with
// the flags removed from argv as in ParseCommandLineFlags.
void ParseCommandLineAndRemoveFlags(int* argc, char*** argv);

// From now on, undefined flags on the command line and undefined names from
// --fromenv/--tryfromenv in flag texts are ignored.
void AllowCommandLineReparsing();

// Applies the flag settings in `text` as programmatic changes. All errors are
// collected; on any error the message goes to standard error and either the
// process exits with status 1 (`errors_are_fatal`) or every flag is restored
// and the result is false. `prog_name` is not used.
bool ReadFlagsFromString(const std::string& text, const char* prog_name, bool errors_are_fatal);

// ReadFlagsFromString on the contents of `filename`. A file that cannot be
// read ends the process with status 1.
bool ReadFlagsFromFile(const std::string& filename, const char* prog_name, bool errors_are_fatal);

namespace flags_parse_internal {

// The state of one flag-text read.
struct V1FlagParser {
  explicit V1FlagParser(int value_source) : source(value_source) {}
  int source;                                   // Passed to every setter.
  std::map<std::string, std::string> errors;    // By flag name; empty = none.
  std::map<std::string, bool> undefined_names;  // Met by the environment step.
};

// Applies the lines of `text`; returns a report of what was set.
std::string ProcessFlagText(V1FlagParser* parser, absl::string_view text,
                            absl::string_view source_name);
// Sets one flag from `value` and follows flagfile, fromenv and tryfromenv.
std::string ProcessSingleFlag(V1FlagParser* parser, absl::CommandLineFlag* flag,
                              absl::string_view value);
// Sets each named flag from the environment variable FLAGS_<name>.
std::string ProcessFromEnv(V1FlagParser* parser, const std::vector<std::string>& names,
                           bool missing_is_error);
// The whole file; a failure is reported perror-style and exits with status 1.
std::string ReadWholeFile(const std::string& filename);

}  // namespace flags_parse_internal

#endif  // BASE_COMMANDLINEFLAGS_PARSE_H_
