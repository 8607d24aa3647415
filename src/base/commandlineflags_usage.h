// Flag help and usage: the usage configuration installed into Abseil's help
// machinery (file filters, version text, file-name normaliser) and the help
// entry points of the old-style flag interface.

#ifndef BASE_COMMANDLINEFLAGS_USAGE_H_
#define BASE_COMMANDLINEFLAGS_USAGE_H_

#include <set>
#include <string>

#include "absl/strings/string_view.h"
#include "base/commandlineflags.h"

// Installs the callbacks below as Abseil's usage configuration: the short-help
// filter ContainsHelpshortFlags, ContainsHelppackageFlags as both the help and
// the package-help filter, VersionString and NormalizeFlagFileName.
void InstallUsageConfig();

// Turns '\' into '/', keeps what follows the last "/orvane3/" (the source-tree
// root marker) and drops leading '/'.
std::string NormalizeFlagFileName(absl::string_view filename);

// True when `filename` is the program's main file: its base name is the short
// program name followed by '.', "-main." or "_main.".
bool ContainsHelpshortFlags(absl::string_view filename);

// True when the directory of `filename` lies under one of the candidate
// package directories: the build target's package and the directories of the
// program's main files.
struct ContainsHelppackageFlags {
  bool operator()(absl::string_view filename) const;

  // The candidate directories, each ending with its separator. Built once, on
  // the first call, and never rebuilt.
  static const std::set<std::string>& GetCandidatePackageDirs();
};

// The text the version flag prints: program name and build information.
std::string VersionString();

// The classic one-flag description, laid out in lines of fewer than 80
// columns and ended with "\n".
std::string DescribeOneFlag(const CommandLineFlagInfo& flag);

// "<label>: <value>", with the value quoted for string flags.
std::string FlagValueText(const CommandLineFlagInfo& flag, absl::string_view label,
                          absl::string_view value);

// Print Abseil's help listing, of all flags or of the files whose normalised
// name contains `restrict`, to standard output. `argv0` is not used.
void ShowUsageWithFlags(const char* argv0);
void ShowUsageWithFlagsRestrict(const char* argv0, const char* restrict);

// Runs Abseil's usage-flag handling; when a usage flag was given, the help or
// version text is printed and the process exits with Abseil's exit code.
void HandleCommandLineHelpFlags();

#endif  // BASE_COMMANDLINEFLAGS_USAGE_H_
