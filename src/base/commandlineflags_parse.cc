/*
 * Parses command lines and flag text into the flag registry, which holds both Abseil's flags and
 * the old-style ones. ParseCommandLine hands argv to Abseil's parser, records the program
 * arguments, then either shrinks argv to its positional arguments or moves flags ahead of them.
 * ReadFlagsFromString feeds text through ProcessFlagText, which sends each flag line to
 * ProcessSingleFlag; that in turn follows flagfile, fromenv and tryfromenv. Errors collect in a
 * V1FlagParser keyed by flag name, and on failure every flag's state saved beforehand is restored.
 * The reparse_allowed switch changes how undefined flags are treated in both paths.
 */
#include "base/commandlineflags_parse.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/base/internal/fast_type_id.h"
#include "absl/container/flat_hash_set.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/parse.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/commandlineflags.h"
#include "base/commandlineflags_usage.h"
#include "base/logging.h"

namespace {

using absl::flags_internal::PrivateHandleAccessor;

// Once set, unknown command-line flags are ignored instead of aborting, and errors for undefined
// names in text reads are dropped.
std::atomic<bool> reparse_allowed{false};

// Moves the positional arguments (argv[0] first) into the last entries of the
// caller's array.
void KeepOnlyPositional(const std::vector<char*>& positional, int* argc, char*** argv) {
  // Example: argc 5 with 2 positional entries gives first = argv + 3, so argv[3] and argv[4]
  // receive them and argc becomes 2. This needs positional.size() <= *argc.
  const int count = static_cast<int>(positional.size());
  char** first = *argv + (*argc - count);
  for (int i = 0; i < count; ++i) first[i] = positional[i];
  *argv = first;
  *argc = count;
}

// Returns the index of the first positional argument in the rearranged argv. With remove_flags
// this is 1, since only argv[0] precedes the positionals.
uint32_t ParseCommandLine(int* argc, char*** argv, bool remove_flags, bool handle_usage) {
  using absl::flags_internal::ArgvListAction;
  using absl::flags_internal::OnUndefinedFlag;
  using absl::flags_internal::UsageFlagsAction;
  InstallUsageConfig();
  SetProgramArguments(*argc, *argv);
  // With kRemoveParsedArgs the result is argv[0] followed by the positional arguments, as pointers
  // into argv.
  const std::vector<char*> positional = absl::flags_internal::ParseCommandLineImpl(
      *argc, *argv, ArgvListAction::kRemoveParsedArgs,
      handle_usage ? UsageFlagsAction::kHandleUsage : UsageFlagsAction::kIgnoreUsage,
      reparse_allowed.load() ? OnUndefinedFlag::kIgnoreUndefined
                             : OnUndefinedFlag::kAbortIfUndefined);
  if (remove_flags) {
    KeepOnlyPositional(positional, argc, argv);
    return 1;
  }
  // Matches by pointer, not by text, so a flag argument whose text equals a positional one is
  // still kept.
  const absl::flat_hash_set<char*> positional_set(positional.begin(), positional.end());
  std::vector<char*> reordered;
  reordered.reserve(*argc);
  // Example: "prog --a x --b y" with x and y positional becomes "prog --a --b x y", and
  // first_positional is 3. Index 0 of both lists is argv[0], so both loops start at 1.
  reordered.push_back((*argv)[0]);
  for (int i = 1; i < *argc; ++i) {
    if (!positional_set.contains((*argv)[i])) reordered.push_back((*argv)[i]);
  }
  const uint32_t first_positional = static_cast<uint32_t>(reordered.size());
  for (size_t i = 1; i < positional.size(); ++i) reordered.push_back(positional[i]);
  // Every positional argument comes from argv, so the list fits the array.
  const int count = std::min(static_cast<int>(reordered.size()), *argc);
  for (int i = 0; i < count; ++i) (*argv)[i] = reordered[i];
  *argc = count;
  return first_positional;
}

// Old-style bool flags report FastTypeId<bool> through their value ops, so they match here as
// well.
bool IsBoolFlag(const absl::CommandLineFlag& flag) {
  return PrivateHandleAccessor::TypeId(flag) == absl::base_internal::FastTypeId<bool>();
}

// The saved states of every flag, restored as a whole on a failed read.
class SavedFlagStates {
 public:
  SavedFlagStates() {
    absl::flags_internal::ForEachFlag([this](absl::CommandLineFlag& flag) {
      // A flag that yields no state is skipped and is not restored.
      if (auto state = PrivateHandleAccessor::SaveState(flag)) states_.push_back(std::move(state));
    });
  }
  void RestoreAll() {
    for (const auto& state : states_) state->Restore();
  }

 private:
  std::vector<std::unique_ptr<absl::flags_internal::FlagStateInterface>> states_;
};

}  // namespace

namespace flags_parse_internal {

std::string ReadWholeFile(const std::string& filename) {
  FILE* file = std::fopen(filename.c_str(), "r");
  if (file == nullptr) {
    std::fprintf(stderr, "%s: %s\n", filename.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::string contents;
  char buffer[8092];
  while (true) {
    const size_t n = std::fread(buffer, 1, sizeof(buffer), file);
    // A zero-byte read is an error only when ferror says so; otherwise it is end of file.
    if (n == 0) {
      if (std::ferror(file)) {
        std::fprintf(stderr, "%s: %s\n", filename.c_str(), std::strerror(errno));
        std::exit(1);
      }
      break;
    }
    contents.append(buffer, n);
  }
  std::fclose(file);
  return contents;
}

// Parses with the parser's source. On failure the error replaces any earlier one under the same
// name and the result is empty.
std::string ProcessSingleFlag(V1FlagParser* parser, absl::CommandLineFlag* flag,
                              absl::string_view value) {
  std::string error;
  const std::string name(flag->Name());
  if (!PrivateHandleAccessor::ParseFrom(
          *flag, value, absl::flags_internal::SET_FLAGS_VALUE,
          static_cast<absl::flags_internal::ValueSource>(parser->source), error)) {
    parser->errors[name] = absl::StrCat("ERROR: ", error);
    return "";
  }
  std::string report = absl::StrCat(name, " set to ", flag->CurrentValue(), "\n");
  // The list read here is the flag's value after this set, and every file in it is read and
  // processed in turn.
  if (name == "flagfile") {
    for (const std::string& file : absl::GetFlag(FLAGS_flagfile)) {
      report += ProcessFlagText(parser, ReadWholeFile(file), file);
    }
  } else if (name == "fromenv") {
    report += ProcessFromEnv(parser, absl::GetFlag(FLAGS_fromenv), true);
  } else if (name == "tryfromenv") {
    report += ProcessFromEnv(parser, absl::GetFlag(FLAGS_tryfromenv), false);
  }
  return report;
}

// Each name is read from the environment variable FLAGS_<name>. Unknown names go into
// undefined_names so that undefok can clear their errors.
std::string ProcessFromEnv(V1FlagParser* parser, const std::vector<std::string>& names,
                           bool missing_is_error) {
  std::string report;
  for (const std::string& name : names) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    if (flag == nullptr) {
      parser->errors[name] = absl::StrFormat(
          "%sUnknown command line flag '%s' (via --fromenv or --tryfromenv)\n", "ERROR: ", name);
      parser->undefined_names[name] = true;
      continue;
    }
    const std::string variable = absl::StrCat("FLAGS_", name);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) {
      // A missing variable is an error only for fromenv; tryfromenv skips it.
      if (missing_is_error) {
        parser->errors[name] = absl::StrCat("ERROR: ", variable, " not found in environment\n");
      }
      continue;
    }
    if (std::strcmp(value, "fromenv") == 0 || std::strcmp(value, "tryfromenv") == 0) {
      parser->errors[name] =
          absl::StrFormat("%sinfinite recursion on environment flag '%s'\n", "ERROR: ", value);
      continue;
    }
    // Retired flags are accepted silently.
    if (flag->IsRetired()) continue;
    report += ProcessSingleFlag(parser, flag, value);
  }
  return report;
}

std::string ProcessFlagText(V1FlagParser* parser, absl::string_view text,
                            absl::string_view source_name) {
  std::string report;
  bool relevant = true;
  bool in_section = false;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) break;
    size_t end = text.find('\n', at);
    if (end == absl::string_view::npos) end = text.size();
    absl::string_view line = text.substr(at, end - at);
    at = end;
    if (line.empty() || line[0] == '#') continue;

    // A flag line ends any program-name section, but `relevant` keeps that section's result until
    // the next section.
    if (line[0] == '-') {
      in_section = false;
      if (!relevant) continue;
      line.remove_prefix(1);
      if (!line.empty() && line[0] == '-') line.remove_prefix(1);
      const size_t equals = line.find('=');
      const absl::string_view name = line.substr(0, equals);
      const bool has_value = equals != absl::string_view::npos;
      std::string value(has_value ? line.substr(equals + 1) : absl::string_view());
      absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
      if (flag != nullptr) {
        if (!has_value) {
          // A non-bool flag without '=' is skipped without an error. A bool flag without '=' is
          // set to "1".
          if (!IsBoolFlag(*flag)) continue;
          value = "1";
        }
      } else {
        absl::CommandLineFlag* negated = nullptr;
        // "--nofoo" names the bool flag foo and sets it to "0", replacing any value written after
        // '='.
        if (absl::StartsWith(name, "no")) negated = absl::FindCommandLineFlag(name.substr(2));
        if (negated != nullptr && IsBoolFlag(*negated)) {
          flag = negated;
          value = "0";
        }
      }
      if (flag == nullptr) {
        const std::string written(name);
        const std::string source(source_name);
        // Reported at once on standard error but not recorded in the parser, so it does not make
        // ReadFlagsFromString fail.
        ReportError(DO_NOT_DIE, "ERROR: flag '%s' specified in %s does not exist\n",
                    written.c_str(), source.c_str());
        continue;
      }
      if (flag->IsRetired()) continue;
      report += ProcessSingleFlag(parser, flag, value);
      continue;
    }

    // A program-name line: a run of them forms one section, and the flag lines
    // after it apply only when it names this program.
    if (!in_section) {
      // The first name line of a run turns the section off; later lines in the run can only turn
      // it on.
      in_section = true;
      relevant = false;
    }
    if (relevant) continue;
    const absl::string_view path = GetProgramPath();
    const absl::string_view short_name = GetProgramShortName();
    // Each blank-separated word must equal the full program path or its short name. Example: for
    // "/usr/bin/tool", the line "other tool" matches on its second word.
    for (absl::string_view word : absl::StrSplit(line, ' ')) {
      if (word == path || word == short_name) {
        relevant = true;
        break;
      }
      // File-name globs are not supported on this platform.
      LOG(INFO) << "MatchPath called when not supported";
      LOG(INFO) << "MatchPath called when not supported";
    }
  }
  return report;
}

}  // namespace flags_parse_internal

uint32_t ParseCommandLineFlags(int* argc, char*** argv, bool remove_flags) {
  // handle_usage makes Abseil act on the help flags; ParseCommandLineNonHelpFlags ignores them.
  return ParseCommandLine(argc, argv, remove_flags, /*handle_usage=*/true);
}

uint32_t ParseCommandLineNonHelpFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags, /*handle_usage=*/false);
}

void ParseCommandLineAndRemoveFlags(int* argc, char*** argv) {
  InstallUsageConfig();
  SetProgramArguments(*argc, *argv);
  // Abseil's public parser always handles usage flags and aborts on undefined flags, whether or
  // not reparsing is allowed.
  const std::vector<char*> positional = absl::ParseCommandLine(*argc, *argv);
  KeepOnlyPositional(positional, argc, argv);
}

void AllowCommandLineReparsing() { reparse_allowed.store(true); }

bool ReadFlagsFromString(const std::string& text, const char* /*prog_name*/,
                         bool errors_are_fatal) {
  using flags_parse_internal::V1FlagParser;
  // Taken before any change, so that a failed read can put every flag back.
  SavedFlagStates saved;
  V1FlagParser parser(absl::flags_internal::kProgrammaticChange);
  flags_parse_internal::ProcessFlagText(&parser, text, "user-provided string");
  HandleCommandLineHelpFlags();
  for (const std::string& name : absl::GetFlag(FLAGS_undefok)) {
    // An undefined name listed in undefok, or its "no" form, keeps an empty error, which adds
    // nothing to all_errors.
    if (parser.undefined_names.count(name) != 0) parser.errors[name].clear();
    const std::string negated = absl::StrCat("no", name);
    if (parser.undefined_names.count(negated) != 0) parser.errors[negated].clear();
  }
  if (reparse_allowed.load()) {
    for (const auto& undefined : parser.undefined_names) parser.errors[undefined.first].clear();
  }
  std::string all_errors;
  for (const auto& error : parser.errors) all_errors += error.second;
  // The read succeeds only when every collected error is empty.
  if (all_errors.empty()) return true;
  std::fwrite(all_errors.data(), 1, all_errors.size(), stderr);
  std::fflush(stderr);
  // A fatal failure exits before restoring. Otherwise every flag gets its saved state back and
  // false is returned.
  if (errors_are_fatal) std::exit(1);
  saved.RestoreAll();
  return false;
}

bool ReadFlagsFromFile(const std::string& filename, const char* prog_name, bool errors_are_fatal) {
  // ReadWholeFile exits on an unreadable file, so false here comes only from flag errors.
  return ReadFlagsFromString(flags_parse_internal::ReadWholeFile(filename), prog_name,
                             errors_are_fatal);
}
