// The operating-system services of the base support library's system
// information and logging, in one place. The library was written against
// Windows (thread ids, process snapshots, memory status, the temporary
// directory, debugger output); these are their Linux counterparts.
#ifndef KOBAL_PLATFORM_BASE_SYSTEM_H_
#define KOBAL_PLATFORM_BASE_SYSTEM_H_

#include <cstdint>
#include <string>

namespace base_platform {

// The kernel's identifier of the calling thread (gettid), cut to 32 bits.
uint32_t GetCurrentThreadId();

// Total physical memory in bytes, or 0 when the system does not say.
uint64_t TotalPhysicalMemory();

// One row of the process list.
struct ProcessEntry {
  uint32_t process_id = 0;
  uint32_t parent_process_id = 0;
  std::string exe_file;  // executable file name, without directories
};

// Walks the processes that exist when it is opened, like a Windows process
// snapshot. Rows of processes that end during the walk are skipped.
//
//   ProcessSnapshot snap;
//   ProcessEntry e;
//   for (bool ok = snap.First(&e); ok; ok = snap.Next(&e)) ...
class ProcessSnapshot {
 public:
  ProcessSnapshot();
  ~ProcessSnapshot();
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

  // False when the process list could not be opened.
  bool valid() const { return dir_ != nullptr; }
  // Restarts the walk and fills `entry` with the first row; false when none.
  bool First(ProcessEntry* entry);
  // Fills `entry` with the next row; false at the end.
  bool Next(ProcessEntry* entry);

 private:
  void* dir_;  // DIR* over /proc
};

// Reads one process's row directly; false when it does not exist.
bool ReadProcessEntry(uint32_t process_id, ProcessEntry* entry);

// The temporary directory with a trailing '/': $TMPDIR when set and not
// empty, else "/tmp/".
std::string TempPath();

// True when `path` exists (access mode 0).
bool PathExists(const char* path);

// Shows `text` to an attached debugger (tracer). Without one nothing is
// written, as on Windows; with one it goes to standard error.
void DebuggerOutput(const char* text);

}  // namespace base_platform

#endif  // KOBAL_PLATFORM_BASE_SYSTEM_H_
