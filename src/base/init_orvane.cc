/*
 * Runs the process's one-time initialization and tracks its progress. RunInitOrvane moves a
 * spinlock-guarded state from before to in-progress to done; between those steps it parses the
 * flags inside two marker module initializers, logs start-up facts, runs the module initializers
 * and finally calls a registered post-initialization hook outside the lock. Calls made before
 * initialization finishes are reported through ReportCallBeforeInitOrvaneReturns, which matches
 * the running initializers, or else the current stack, against allow-lists and picks ignore, INFO,
 * ERROR or FATAL from two flags. The file also parses a kernel version string into numbers,
 * records the main thread and reads the working directory.
 */
#include "base/init_orvane.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "absl/base/attributes.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "base/buildstamp.h"
#include "base/commandlineflags_parse.h"
#include "base/commandlineflags_usage.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "base/once.h"
#include "base/orvaneinit.h"

// This unit's flags carry the unit's name, whichever layer registers them.
#define ORVANE_FLAG_FILE "base/init_orvane"
#include "base/flag_file.h"

ORVANE_DEFINE_FLAG_IN_FILE(string, uid, "",
                           "If root, switch to this user id (or empty-string not to switch)",
                           ORVANE_FLAG_FILE);
// The "=uid" default is replaced by the value of --uid during initialization.
ORVANE_DEFINE_FLAG_IN_FILE(string, gid, "=uid",
                           "If root, switch to this group id (matches --uid unless overridden)",
                           ORVANE_FLAG_FILE);
ABSL_FLAG(std::string, chroot, "",
          "If root, chroot to this directory.  If \"env\", use (and erase) env var $CHROOT "
          "instead.");
ORVANE_DEFINE_FLAG_IN_FILE(int32, nice_priority_level, 0, "Nice priority level of the program",
                           ORVANE_FLAG_FILE);
ORVANE_DEFINE_FLAG_IN_FILE(bool, silent_init, false, "No log message on initialization",
                           ORVANE_FLAG_FILE);
ORVANE_DEFINE_FLAG_IN_FILE(bool, syslog_on_start, true,
                           "syslog() on program start-up.  We collect these logs to identify used "
                           "(vs obsolete) binaries",
                           ORVANE_FLAG_FILE);
ORVANE_DEFINE_FLAG_IN_FILE(string, data_version, "", "Data version of the server",
                           ORVANE_FLAG_FILE);
// 0 ignores, 1 logs INFO, 2 ERROR, and any other value makes the report fatal.
ORVANE_DEFINE_FLAG_IN_FILE(
    int32, temp_bad_calls_before_init_orvane_returns_action, 3,
    "behaviour on an illegal call before InitOrvane() returns.  0=ignore; 1=INFO log; 2=ERROR "
    "log; 3=FATAL.  This flag may be removed at will, and the behaviour will be FATAL.  Please "
    "do not count on the flag continuing to exist; instead fix your code not to make illegal "
    "calls before InitOrvane() returns.",
    ORVANE_FLAG_FILE);
// -1 means each matched allow-list entry's own default action is used.
ORVANE_DEFINE_FLAG_IN_FILE(
    int32, temp_grandfathered_bad_calls_before_init_orvane_returns_action, -1,
    "behaviour on an illegal, but temporarily permitted calls before InitOrvane() returns.  -1 "
    "is default for the whitelist entry.  0=ignore; 1=INFO log; 2=ERROR log; 3=FATAL.  This "
    "flag may be removed at will, and the behaviour will be FATAL.  Please do not count on the "
    "flag continuing to exist; instead fix your code not to make illegal calls before "
    "InitOrvane() returns.",
    ORVANE_FLAG_FILE);

namespace {

// The state only moves forward, and only under init_lock; a second initialization sees a state
// other than BEFORE_INIT_ORVANE and fails its CHECK.
enum InitOrvaneState {
  BEFORE_INIT_ORVANE = 0,
  INIT_ORVANE_IN_PROGRESS = 1,
  INIT_ORVANE_DONE = 2,
};

// Guards the state and the post-initialization hook.
ABSL_CONST_INIT absl::base_internal::SpinLock init_lock(absl::kConstInit,
                                                        absl::base_internal::SCHEDULE_KERNEL_ONLY);
InitOrvaneState init_orvane_state = BEFORE_INIT_ORVANE;
// Set at most once by DravinLibPhantomDetectionInit::Set and called once at the end of
// initialization.
void (*phantom_init)() = nullptr;

// The start time as ctime_r formats it, without its trailing newline.
char start_time_text[64] = "";
// Turned on once, right after the command line is parsed; read by CommandLineFlagsParsed.
std::atomic<bool> command_line_flags_parsed{false};
// Each of these two is true only while RunInitOrvane requires its marker initializer, so the
// marker's CHECK fails if anything else requires it.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

std::atomic<uint32_t> main_thread_id{0};
// Distinguishes "not recorded yet" from a recorded id; until it is set IsMainThread answers true
// for every thread.
std::atomic<bool> main_thread_recorded{false};

constexpr char kKernelVersionUnavailable[] =
    "<The kernel version is not available on this platform>";

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// --- Allow-lists of early operations -----------------------------------------

struct AllowListEntry {
  // `reported` turns true on the first report for the entry, so later matches of the same entry
  // get action 0.
  const char* name;
  uint8_t default_action;
  bool reported;
};

// Initializers allowed to make RPC-kind calls before InitOrvane returns.
AllowListEntry short_allow_list[] = {
    {"command_line_flags_parsed", 1, false},
};
// Initializers allowed to make any other early call; sorted on first use.
AllowListEntry large_allow_list[] = {
    {"command_line_flags_parsing", 1, false},
    {"command_line_flags_parsed", 1, false},
};
// Functions allowed anywhere in the stack of an early call.
AllowListEntry function_allow_list[] = {
    {"ReadFlagsFromString", 1, false},
};

// Guards the `reported` fields of the allow-list entries.
ABSL_CONST_INIT absl::Mutex allow_list_mu(absl::kConstInit);
// Makes the large list sorted exactly once, before any binary search over it.
ABSL_CONST_INIT base::OnceType large_allow_list_sorted{0};

void SortLargeAllowList() {
  // Orders by strcmp, which agrees with the std::string comparison used by the lower_bound search
  // below.
  std::sort(std::begin(large_allow_list), std::end(large_allow_list),
            [](const AllowListEntry& a, const AllowListEntry& b) {
              return std::strcmp(a.name, b.name) < 0;
            });
}

bool UsesShortList(const char* what) {
  // Only these two kinds are checked against the short list; every other kind uses the large list
  // and then the function list.
  return std::strcmp(what, "RPC") == 0 || std::strcmp(what, "RPC_CHANNEL") == 0;
}

// Returns the last entry matched by any running initializer name, or for non-RPC kinds with no
// match, the first function-list name found in the current stack, or null. With `what` "RPC" and
// running {"command_line_flags_parsed"} the short entry is found; with "file" the same name is
// found in the large list by binary search.
AllowListEntry* LookUpAllowListEntry(const char* what, const std::set<std::string>& running) {
  base::CallOnce(&large_allow_list_sorted, &SortLargeAllowList);
  const bool short_list = UsesShortList(what);
  AllowListEntry* begin = short_list ? std::begin(short_allow_list) : std::begin(large_allow_list);
  AllowListEntry* end = short_list ? std::end(short_allow_list) : std::end(large_allow_list);
  if (short_list) {
    // The short list is not sorted: search it entry by entry.
    AllowListEntry* found = nullptr;
    for (const std::string& name : running) {
      for (AllowListEntry* e = begin; e != end; ++e) {
        if (name == e->name) found = e;
      }
    }
    return found;
  }
  AllowListEntry* found = nullptr;
  for (const std::string& name : running) {
    AllowListEntry* e =
        std::lower_bound(begin, end, name, [](const AllowListEntry& entry, const std::string& n) {
          // Tells lower_bound that an entry comes before `n`, so the search stops at the first
          // entry not less than the name.
          return n.compare(entry.name) > 0;
        });
    if (e != end && name == e->name) found = e;
  }
  if (found != nullptr) return found;
  // The stack is captured only when no initializer matched, since capturing it costs a full dump.
  const std::string stack = base::CurrentStackTrace();
  for (AllowListEntry& e : function_allow_list) {
    if (stack.find(e.name) != std::string::npos) return &e;
  }
  return nullptr;
}

// --- Placeholder initializers ------------------------------------------------

void RunInitOrvane(const char* usage, int* argc, char*** argv, bool remove_flags,
                   bool identity_notes);

}  // namespace

// Other initializers depend on these two to run before or after flag parsing;
// only InitOrvane may require them.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitOrvane does it "
         "for you.";
});
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitOrvane does it "
         "for you.";
});

namespace {

void RunInitOrvane(const char* usage, int* argc, char*** argv, bool remove_flags,
                   bool identity_notes) {
  // Comes first so that stack dumps made during the rest of initialization can show symbols; argv
  // must hold at least the program name.
  absl::InitializeSymbolizer((*argv)[0]);
  InitOrvaneState previous_init_orvane_state;
  {
    // The state is swapped under the lock but checked after it is released, so a failing CHECK
    // never runs with the spinlock held.
    absl::base_internal::SpinLockHolder lock(&init_lock);
    previous_init_orvane_state = init_orvane_state;
    init_orvane_state = INIT_ORVANE_IN_PROGRESS;
  }
  CHECK_EQ(previous_init_orvane_state, BEFORE_INIT_ORVANE);
  if (usage != nullptr && *usage != '\0') absl::SetProgramUsageMessage(usage);
  RecordMainThread();

  const time_t now = time(nullptr);
  char formatted[64] = "";
  CHECK(ctime_r(&now, formatted) != nullptr)
      << "Failed to format the start time: " << std::strerror(errno);
  // ctime_r output ends in a newline, which the next lines cut off; an empty result would fail the
  // CHECK instead of writing before the buffer.
  std::snprintf(start_time_text, sizeof(start_time_text), "%s", formatted);
  const size_t len = std::strlen(start_time_text);
  CHECK(len > 0);
  start_time_text[len - 1] = '\0';

  // The socket library needs no start-up on this platform.

  const char* test_tmpdir = std::getenv("TEST_TMPDIR");
  // A non-empty TEST_TMPDIR becomes the datadir flag before the command line is parsed.
  if (test_tmpdir != nullptr && *test_tmpdir != '\0') SetFlagValue("datadir", test_tmpdir);

  // Brackets the marker initializer so its CHECK sees the flag set only here.
  doing_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  doing_command_line_flags_parsing = false;

  // Order matters: flags are parsed, then marked parsed, then the raw-log time zone is created, so
  // raw prefixes show calendar time from here on.
  ParseCommandLineNonHelpFlags(argc, argv, remove_flags);
  command_line_flags_parsed.store(true);
  InitRawLogTimeZone();
  base_logging::MarkLoggingInitialized();  // Its completion function is null here.
  HandleCommandLineHelpFlags();

  after_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  after_command_line_flags_parsing = false;

  // The process-wide version is built from an empty path, so this is the "not available" text.
  const std::string kernel = GetKernelVersionString();
  if (!FLAGS_silent_init) LOG(INFO) << kernel;

  if (FLAGS_nice_priority_level != 0 && !FLAGS_silent_init) {
    VLOG(1) << "Running on "
            << "Windows"
            << ".  No attempt to set nice to " << FLAGS_nice_priority_level;
  }

  if (identity_notes) {
    const std::string chroot_dir = absl::GetFlag(FLAGS_chroot);
    if (!chroot_dir.empty() && !FLAGS_silent_init) {
      VLOG(1) << "Running on "
              << "Windows"
              << ".  No attempt to chroot to " << chroot_dir;
    }
    // Resolves the "=uid" default now, so the group shown is the user given.
    if (FLAGS_gid == "=uid") FLAGS_gid = FLAGS_uid;
    if (!FLAGS_gid.empty() && !FLAGS_silent_init) {
      VLOG(1) << "Running on "
              << "Windows"
              << ".  No attempt to change to group " << FLAGS_gid;
    }
    if (!FLAGS_uid.empty() && !FLAGS_silent_init) {
      VLOG(1) << "Running on "
              << "Windows"
              << ".  No attempt to setuid to user " << FLAGS_uid;
    }
  }

  if (!FLAGS_silent_init) {
    LOG(INFO) << "Command line arguments:";
    const std::vector<std::string>& arguments = GetProgramArguments();
    for (size_t i = 0; i < arguments.size(); ++i) {
      LOG(INFO) << "argv[" << i << "]: '" << arguments[i] << "'";
    }
    LOG(INFO) << "Process id " << getpid();
    std::string dir;
    if (!GetCurrentDir(&dir)) PLOG(WARNING) << "getcwd() failed";
    LOG(INFO) << "Current working directory " << dir;
    {
      // One message is kept open while the optional client summary is appended, so the build facts
      // form a single log line.
      base_logging::LogMessage build(__FILE__, __LINE__, base_logging::INFO);
      build.stream() << BuildStamp::BuiltOn() << " at " << BuildStamp::Builder() << " as "
                     << BuildStamp::TargetLabel() << " for " << BuildStamp::Configuration();
      if (!BuildStamp::ClientSummary().empty()) {
        build.stream() << " from " << BuildStamp::ClientSummary();
      }
    }
    if (!BuildStamp::Label().empty()) LOG(INFO) << "Build label: " << BuildStamp::Label();
    LOG(INFO) << "Build tool: " << BuildStamp::Tool();
    LOG(INFO) << "Build target: " << BuildStamp::TargetPath();
  }

  // silent_init is cleared only after the module initializers ran, so it silences start-up logging
  // alone.
  RunInitializersOfType("module");
  FLAGS_silent_init = false;

  void (*hook)() = nullptr;
  {
    absl::base_internal::SpinLockHolder lock(&init_lock);
    // The hook is read under the same lock that marks the state done, and called after the lock is
    // released, because the spinlock cannot be taken again by the hook's own calls on this thread.
    init_orvane_state = INIT_ORVANE_DONE;
    hook = phantom_init;
  }
  if (hook != nullptr) hook();
}

// Built on first use and never destroyed, so it stays usable while the process exits.
KernelVersion& ProcessKernelVersion() {
  // This platform has no version file.
  static KernelVersion* const version = new KernelVersion(std::string());
  return *version;
}

}  // namespace

void InitOrvane(const char* usage, int* argc, char*** argv, bool remove_flags) {
  RunInitOrvane(usage, argc, argv, remove_flags, /*identity_notes=*/true);
}

void InitOrvaneSkippingIdentity(const char* usage, int* argc, char*** argv, bool remove_flags) {
  RunInitOrvane(usage, argc, argv, remove_flags, /*identity_notes=*/false);
}

const char* GetStartTimeText() { return start_time_text; }

bool CommandLineFlagsParsed() { return command_line_flags_parsed.load(); }

// --- Kernel version ----------------------------------------------------------

KernelVersion::KernelVersion() : text(kKernelVersionUnavailable) {}

// An empty path keeps the "not available" text; otherwise the first line, at most 1023 characters,
// is read and parsed, and failing to open or read the file is fatal.
KernelVersion::KernelVersion(const std::string& path) : text(kKernelVersionUnavailable) {
  if (path.empty()) return;
  FILE* fp = std::fopen(path.c_str(), "r");
  CHECK(fp != nullptr) << "Failed to open " << path;
  constexpr int kBufferSize = 1024;
  char buffer[kBufferSize];
  CHECK(fgets(buffer, kBufferSize, fp) != nullptr)
      << "Failed to read kernel version string from " << path;
  std::fclose(fp);
  text = buffer;
  Parse(path);
}

// Parses the number after the last blank before the first dot. For "k 4.19.2 #7.1" that gives 4,
// 19 and 2, and the part after '#' gives patch 7 and patch_minor 1; "#DEV" or "#gg" give patch 0.
// On any failure all five numbers become -1 and false is returned.
bool KernelVersion::Parse(const std::string& path) {
  bool ok = false;
  const size_t dot = text.find('.');
  // A dot at index 0 leaves no room for a blank before it.
  const size_t blank =
      dot == std::string::npos || dot == 0 ? std::string::npos : text.rfind(' ', dot);
  if (!text.empty() && dot != std::string::npos && blank != std::string::npos) {
    int a = -1, b = -1, c = -1;
    const int fields = std::sscanf(text.c_str() + blank + 1, "%d.%d.%d", &a, &b, &c);
    if (fields == 3) {
      ok = a >= 0 && b >= 0 && c >= 0;
    } else if (fields == 2) {
      ok = a >= 0 && b >= 0;
      c = 0;
    } else if (fields < 2) {
      ok = false;
    } else {
      LOG(FATAL) << "unexpected parse result " << fields;
    }
    if (ok) {
      major = a;
      minor = b;
      revision = c;
      const size_t hash = text.find('#', blank);
      if (hash != std::string::npos) {
        const char* rest = text.c_str() + hash + 1;
        int p = -1, q = -1;
        if (std::strncmp(rest, "DEV", 3) == 0 || std::strncmp(rest, "gg", 2) == 0) {
          patch = 0;
        } else if (std::sscanf(rest, "%d.%d", &p, &q) == 2) {
          patch = p;
          patch_minor = q;
        } else {
          patch_minor = 0;
          if (std::sscanf(rest, "%d", &p) == 1) {
            patch = p;
          } else {
            LOG(ERROR) << "Unknown kernel patch version " << rest;
            ok = false;
          }
        }
      }
    }
  }
  if (!ok) {
    major = minor = revision = patch = patch_minor = -1;
    LOG(ERROR) << "Failed to parse version string read from " << path << ": " << text;
  }
  return ok;
}

// Copies all five numbers; true only when the major number was parsed.
bool KernelVersion::GetNumbers(KernelVersion* out) const {
  out->major = major;
  out->minor = minor;
  out->revision = revision;
  out->patch = patch;
  out->patch_minor = patch_minor;
  return major >= 0;
}

std::string GetKernelVersionString() { return ProcessKernelVersion().text; }

bool GetKernelVersion(KernelVersion* out) { return ProcessKernelVersion().GetNumbers(out); }

// --- Post-initialization hook --------------------------------------------------

void DravinLibPhantomDetectionInit::Set(void (*initializer)()) {
  // A second call is fatal; a hook set after initialization finished is never called, since it
  // runs only at the end of RunInitOrvane.
  CHECK(initializer != nullptr);
  void (*previous_phantom_init)();
  {
    absl::base_internal::SpinLockHolder lock(&init_lock);
    previous_phantom_init = phantom_init;
    phantom_init = initializer;
  }
  CHECK(previous_phantom_init == nullptr) << "DravinLibPhantomDetectionInit::Set() called twice.";
}

// --- Early calls ----------------------------------------------------------------

namespace init_orvane_internal {

// An allow-listed call uses the grandfathered flag on its first report (-1 picks the entry's
// default) and is silent afterwards; an unlisted call uses the other flag on every call. The
// message lists the running initializers, the matched entry and the stack.
void ReportForRunningInitializers(const char* what, const std::set<std::string>& running) {
  AllowListEntry* entry = LookUpAllowListEntry(what, running);
  int action;
  if (entry != nullptr) {
    {
      absl::MutexLock lock(&allow_list_mu);
      action = entry->reported
                   ? 0
                   : FLAGS_temp_grandfathered_bad_calls_before_init_orvane_returns_action;
      entry->reported = true;
    }
    if (action == -1) action = entry->default_action;
  } else {
    action = FLAGS_temp_bad_calls_before_init_orvane_returns_action;
  }
  if (action == 0) return;
  std::string message = absl::StrCat(
      what, ": InitOrvane() has not finished yet.  ",
      "See the guidance on file and RPC use during initialization: such calls belong after "
      "InitOrvane() has returned.  ",
      "Initializers running: { ", absl::StrJoin(running, " "), " }   ");
  if (entry != nullptr) absl::StrAppend(&message, "grandfathered: ", entry->name, "  ");
  message += base::CurrentStackTrace();
  if (action == 1) {
    LOG(INFO) << message;
  } else if (action == 2) {
    LOG(ERROR) << message;
  } else {
    LOG(FATAL) << message;
  }
}

}  // namespace init_orvane_internal

void ReportCallBeforeInitOrvaneReturns(const char* what) {
  {
    absl::base_internal::SpinLockHolder lock(&init_lock);
    // Once initialization is done, calls are never reported.
    if (init_orvane_state == INIT_ORVANE_DONE) return;
  }
  // With both actions 0 nothing could be logged, so the initializer lookup and stack capture are
  // skipped.
  if (FLAGS_temp_grandfathered_bad_calls_before_init_orvane_returns_action == 0 &&
      FLAGS_temp_bad_calls_before_init_orvane_returns_action == 0) {
    return;
  }
  std::set<std::string> running;
  GetRunningModuleInitializers(&running);
  init_orvane_internal::ReportForRunningInitializers(what, running);
}

int InitOrvaneAllowListAction(const char* what, const char* initializer_name) {
  // A single initializer name is looked up; returns its entry's default action, or -1 when nothing
  // matches.
  const AllowListEntry* entry = LookUpAllowListEntry(what, {initializer_name});
  return entry != nullptr ? entry->default_action : -1;
}

// --- Threads and directories ----------------------------------------------------

void RecordMainThread() {
  // The id is stored before the flag, so a thread that sees the flag set also sees the id.
  main_thread_id.store(CurrentThreadId());
  main_thread_recorded.store(true);
}

bool IsMainThread() {
  return !main_thread_recorded.load() || main_thread_id.load() == CurrentThreadId();
}

bool GetCurrentDir(std::string* dir) {
  // A working directory longer than this buffer makes getcwd fail, and false is returned with
  // `dir` unchanged.
  char buffer[260] = {};
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return false;
  *dir = buffer;
  return true;
}

// True only for an exact, case-sensitive match with one of the listed words.
bool IsValidModeWord(const std::string& word) {
  static const char* const kWords[] = {
      "", "all", "none", "startup", "executable", "executable-hot", "executable-all"};
  for (const char* w : kWords) {
    if (word == w) return true;
  }
  return false;
}
