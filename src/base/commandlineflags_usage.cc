/*
 * Connects the program's flag help to Abseil's usage machinery. InstallUsageConfig registers the
 * file filters, the version text and the file-name normaliser as Abseil's usage callbacks. The
 * package filter keeps a process-wide set of candidate directories, built once from the build
 * target label and from the directories of the program's main files. DescribeOneFlag lays out one
 * flag in the classic wrapped style. The help entry points forward to Abseil's help printer.
 * HandleCommandLineHelpFlags builds the candidate set before Abseil's help listing runs, because
 * that listing holds the registry lock while calling the filter.
 */
#include "base/commandlineflags_usage.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/usage.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "base/buildstamp.h"

namespace {

// Output lines are kept strictly shorter than this many columns.
constexpr size_t kLineLength = 80;
// Seven characters: the newline plus six columns of indent, so the column after it is 6.
constexpr absl::string_view kContinuation = "\n      ";

// The directory part of a file name, up to and including its last separator.
absl::string_view DirectoryOf(absl::string_view filename) {
  const size_t separator = filename.find_last_of("/\\");
  return separator == absl::string_view::npos ? absl::string_view()
                                              : filename.substr(0, separator + 1);
}

// Allocated once and owned by the static in GetCandidatePackageDirs. A label such as
// "//base/foo:bar" yields "base/foo/". Retired flags are skipped.
std::set<std::string>* BuildCandidatePackageDirs() {
  auto* dirs = new std::set<std::string>;
  const absl::string_view target = BuildStamp::TargetLabel();
  const size_t colon = target.find(':');
  if (target.size() > 1 && absl::StartsWith(target, "//") && colon != absl::string_view::npos) {
    dirs->insert(absl::StrCat(target.substr(2, colon - 2), "/"));
  }
  // The registry walk happens before Abseil's help listing takes the registry
  // lock (see HandleCommandLineHelpFlags), or after parsing has frozen the
  // registry, when the walk takes no lock.
  absl::flags_internal::ForEachFlag([dirs](absl::CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    const std::string filename = flag.Filename();
    // A main file with no directory, such as "usage_bare.cc", adds "", which makes the package
    // filter accept every file.
    if (ContainsHelpshortFlags(filename)) dirs->insert(std::string(DirectoryOf(filename)));
  });
  return dirs;
}

}  // namespace

void InstallUsageConfig() {
  absl::FlagsUsageConfig config;
  config.contains_helpshort_flags = &ContainsHelpshortFlags;
  // The same stateless filter object serves both the full help and the package help.
  config.contains_help_flags = ContainsHelppackageFlags();
  config.contains_helppackage_flags = ContainsHelppackageFlags();
  config.version_string = &VersionString;
  config.normalize_filename = &NormalizeFlagFileName;
  absl::SetFlagsUsageConfig(config);
}

std::string NormalizeFlagFileName(absl::string_view filename) {
  std::string name(filename);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // rfind keeps only what follows the last marker, so "a/orvane3/b/orvane3/c.cc" becomes "c.cc".
  constexpr absl::string_view kRootMarker = "/orvane3/";
  const size_t root = name.rfind(kRootMarker.data(), std::string::npos, kRootMarker.size());
  if (root != std::string::npos) name.erase(0, root + kRootMarker.size());
  const size_t first = name.find_first_not_of('/');
  // An empty name, or one made only of '/', normalises to "".
  if (first == std::string::npos) return "";
  name.erase(0, first);
  return name;
}

bool ContainsHelpshortFlags(absl::string_view filename) {
  const size_t separator = filename.find_last_of("/\\");
  absl::string_view rest =
      separator == absl::string_view::npos ? filename : filename.substr(separator + 1);
  const std::string program = absl::flags_internal::ShortProgramInvocationName();
  // The base name must begin with the short program name. For "tool", "a/tool-main.cc" leaves
  // "-main.cc".
  if (!absl::ConsumePrefix(&rest, program)) return false;
  if (rest.empty()) return false;
  // Any extension counts, so "tool.cc" and "tool.h" both match.
  if (rest[0] == '.') return true;
  // A rest shorter than "-main." cannot match, as in "tool-main".
  if (rest.size() < 6) return false;
  return absl::StartsWith(rest, "-main.") || absl::StartsWith(rest, "_main.");
}

const std::set<std::string>& ContainsHelppackageFlags::GetCandidatePackageDirs() {
  // Function-local static: initialised on first use and never rebuilt, even if the program name
  // later changes.
  static const std::set<std::string>* const dirs = BuildCandidatePackageDirs();
  return *dirs;
}

bool ContainsHelppackageFlags::operator()(absl::string_view filename) const {
  const absl::string_view dir = DirectoryOf(filename);
  for (const std::string& candidate : GetCandidatePackageDirs()) {
    // The candidates end in '/', so "pkgmain/" does not match "pkgmainx/". An empty candidate
    // matches any file.
    if (candidate.empty() || absl::StartsWith(dir, candidate)) return true;
  }
  return false;
}

std::string VersionString() {
  std::string text =
      absl::StrCat(absl::flags_internal::ShortProgramInvocationName(), "\n", BuildStamp::BuiltOn(),
                   "\nBuilt by ", BuildStamp::Builder(), "\nBuilt as ", BuildStamp::TargetLabel());
  // The source-client and label lines appear only when the build stamp supplies them.
  if (!BuildStamp::ClientSummary().empty()) {
    absl::StrAppend(&text, "\nBuilt from ", BuildStamp::ClientSummary());
  }
  if (!BuildStamp::Label().empty()) absl::StrAppend(&text, "\nBuild label: ", BuildStamp::Label());
  absl::StrAppend(
      &text, "\nBuild tool: ", BuildStamp::Tool(), "\nBuild target ", BuildStamp::TargetPath(),
      "\nBuilt with --verifiable=", BuildStamp::Verifiable() ? "true" : "false",
      "\nBuild FDO type: ", BuildStamp::FdoType(), "\nBuild LTO type: ", BuildStamp::LtoType(),
      "\nNo package version information is available.\n");
  return text;
}

std::string FlagValueText(const CommandLineFlagInfo& flag, absl::string_view label,
                          absl::string_view value) {
  if (flag.type == "string") return absl::StrFormat("%s: \"%s\"", label, value);
  return absl::StrFormat("%s: %s", label, value);
}

std::string DescribeOneFlag(const CommandLineFlagInfo& flag) {
  const std::string main_part = absl::StrFormat("    -%s (%s)", flag.name, flag.help);
  absl::string_view rest = main_part;
  std::string out;
  size_t position = 0;
  while (true) {
    const size_t newline = rest.find('\n');
    // A newline that fits on the current line ends that line. The continuation added at the loop's
    // end indents what follows.
    if (newline != absl::string_view::npos && newline < kLineLength - position) {
      out.append(rest.data(), newline);
      rest.remove_prefix(newline + 1);
    } else if (newline == absl::string_view::npos && rest.size() + position < kLineLength) {
      out.append(rest.data(), rest.size());
      position += rest.size();
      break;
    } else {
      // Searches back from the last usable column for a space to wrap at. Index 0 is never taken
      // as a break.
      size_t i = kLineLength - 1 - position;
      while (i > 0 && !std::isspace(static_cast<unsigned char>(rest[i]))) --i;
      // No break point was found, so the rest stays on one overlong line. Setting position to 80
      // forces the items that follow onto a new line. For a 200-character help, "    -f" is
      // emitted first, then "(hhh…)" whole.
      if (i == 0) {
        out.append(rest.data(), rest.size());
        position = kLineLength;
        break;
      }
      out.append(rest.data(), i);
      position += i;
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      rest.remove_prefix(i);
    }
    if (rest.empty()) break;
    out.append(kContinuation.data(), kContinuation.size());
    // The column after the continuation is 6, because its newline takes no column.
    position = kContinuation.size() - 1;
  }

  std::string items[3];
  int count = 0;
  if (!flag.type.empty()) items[count++] = absl::StrCat("type: ", flag.type);
  items[count++] = FlagValueText(flag, "default", flag.default_value);
  if (!flag.is_default) items[count++] = FlagValueText(flag, "currently", flag.current_value);
  for (int k = 0; k < count; ++k) {
    // Each item wraps when a space plus the item would reach column 80. Otherwise it is joined
    // with a single space.
    if (items[k].size() + position + 1 >= kLineLength) {
      out.append(kContinuation.data(), kContinuation.size());
      position = kContinuation.size() - 1;
    } else {
      out.push_back(' ');
      position += 1;
    }
    out += items[k];
    position += items[k].size();
  }
  out.push_back('\n');
  return out;
}

void ShowUsageWithFlags(const char* /*argv0*/) {
  absl::flags_internal::FlagsHelp(std::cout, "", absl::flags_internal::HelpFormat::kHumanReadable,
                                  absl::ProgramUsageMessage());
}

void ShowUsageWithFlagsRestrict(const char* /*argv0*/, const char* restrict) {
  // A null restriction is passed on as the empty filter.
  absl::flags_internal::FlagsHelp(std::cout, restrict != nullptr ? restrict : "",
                                  absl::flags_internal::HelpFormat::kHumanReadable,
                                  absl::ProgramUsageMessage());
}

void HandleCommandLineHelpFlags() {
  // The help and package-help listings call ContainsHelppackageFlags while
  // Abseil holds its registry lock, and the first call walks the registry.
  // Build the candidates first so that walk never runs under that lock.
  const auto mode = absl::flags_internal::GetFlagsHelpMode();
  if (mode == absl::flags_internal::HelpMode::kImportant ||
      mode == absl::flags_internal::HelpMode::kPackage) {
    ContainsHelppackageFlags::GetCandidatePackageDirs();
  }
  const int code = absl::flags_internal::HandleUsageFlags(std::cout, absl::ProgramUsageMessage());
  // -1 means no usage flag was given, so the caller carries on.
  if (code == -1) return;
  // The listing is flushed explicitly so it is written out before exit ends the process.
  std::cout.flush();
  std::exit(code);
}
