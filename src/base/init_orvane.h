// Process start of the base library. A program calls InitOrvane once from its
// main thread, before it relies on flags or initializers:
//
//   int main(int argc, char** argv) {
//     InitOrvane(kUsage, &argc, &argv, true);
//     ...
//   }
//
// InitOrvane records the start time and the main thread, parses the
// command-line flags, runs every "module" initializer, writes a start-up
// report to the log and marks the process initialized.

#ifndef BASE_INIT_ORVANE_H_
#define BASE_INIT_ORVANE_H_

#include <cstdint>
#include <set>
#include <string>

#include "absl/flags/declare.h"
#include "base/commandlineflags.h"

ABSL_DECLARE_FLAG(std::string, chroot);

ORVANE_DECLARE_FLAG(string, uid);
ORVANE_DECLARE_FLAG(string, gid);
ORVANE_DECLARE_FLAG(int32, nice_priority_level);
ORVANE_DECLARE_FLAG(bool, silent_init);
ORVANE_DECLARE_FLAG(bool, syslog_on_start);
ORVANE_DECLARE_FLAG(string, data_version);
ORVANE_DECLARE_FLAG(int32, temp_bad_calls_before_init_orvane_returns_action);
ORVANE_DECLARE_FLAG(int32, temp_grandfathered_bad_calls_before_init_orvane_returns_action);

// Runs the whole start sequence. `usage` (may be null) becomes the program
// usage message; `remove_flags` asks the parser to remove the flags it
// consumed from *argv. A second call is fatal.
void InitOrvane(const char* usage, int* argc, char*** argv, bool remove_flags);

// InitOrvane without the notes on identity changes (uid, gid, chroot).
void InitOrvaneSkippingIdentity(const char* usage, int* argc, char*** argv, bool remove_flags);

// The ctime text of the start second without its newline; empty before
// InitOrvane.
const char* GetStartTimeText();

// True once InitOrvane has parsed the command-line flags.
bool CommandLineFlagsParsed();

// The kernel version of the running system and its parsed numbers, each -1
// when unknown.
struct KernelVersion {
  // Reads the version line from `path`; an empty path (this platform) leaves
  // the "not available" text. An unreadable file is fatal.
  explicit KernelVersion(const std::string& path);
  KernelVersion();  // All numbers -1, the "not available" text.

  // Copies the five numbers into `out`; true when major is 0 or more.
  bool GetNumbers(KernelVersion* out) const;

  // Parses `text` into the numbers; on failure all become -1.
  bool Parse(const std::string& path);

  std::string text;
  int32_t major = -1;
  int32_t minor = -1;
  int32_t revision = -1;
  int32_t patch = -1;
  int32_t patch_minor = -1;
};

// The text of the process-wide KernelVersion.
std::string GetKernelVersionString();
// The numbers of the process-wide KernelVersion; true when major is known.
bool GetKernelVersion(KernelVersion* out);

// The post-initialization hook, called once InitOrvane has finished.
class DravinLibPhantomDetectionInit {
 public:
  // Installs `initializer` (non-null). A second installation is fatal.
  static void Set(void (*initializer)());
};

// Called by code that must not run before InitOrvane has returned, with the
// operation or caller kind (for example "RPC"). Before InitOrvane is done it
// logs, at the level the action flags and the allow-lists choose, and may end
// the process.
void ReportCallBeforeInitOrvaneReturns(const char* what);

// The default action of the allow-list entry for caller kind `what` and the
// running initializer `initializer_name`, or -1 when there is none.
int InitOrvaneAllowListAction(const char* what, const char* initializer_name);

// Records the calling thread as the main thread.
void RecordMainThread();
// True on the recorded main thread, and on every thread before one is
// recorded.
bool IsMainThread();
// The current directory; false (and `dir` untouched) on failure.
bool GetCurrentDir(std::string* dir);

// True exactly for "", "all", "none", "startup", "executable",
// "executable-hot" and "executable-all".
bool IsValidModeWord(const std::string& word);

namespace init_orvane_internal {

// Steps of ReportCallBeforeInitOrvaneReturns after the state and flag
// checks, for the given running "module" initializers.
void ReportForRunningInitializers(const char* what, const std::set<std::string>& running);

}  // namespace init_orvane_internal

#endif  // BASE_INIT_ORVANE_H_
