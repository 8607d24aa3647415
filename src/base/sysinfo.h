// System information: the calling thread's id, the machine's physical memory
// and lookups in the process list.
//
// The remaining queries are not supported on this platform. Each reports
// "<Name>(): OS not supported" at ERROR on its first three calls and returns a
// fixed value.

#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "platform/base_system.h"

// The calling thread's id, read once per thread and cached. A forked child
// reads its own id again.
uint32_t CurrentThreadId();

// Total physical memory in bytes, read once per process.
uint64_t PhysicalMemory();

// Fills `entry` with the process `process_id`'s row of the process list.
// Returns false when no such process exists.
bool FindProcessEntry(uint32_t process_id, base_platform::ProcessEntry* entry);

// The parent of `process_id`, or 0 when it is not found.
uint32_t ParentProcessId(uint32_t process_id);

// The executable file name of `process_id`, or "" when it is not found.
std::string ProcessExecutableName(uint32_t process_id);

// Memory statistics record. Never filled on this platform: all zero.
struct MemoryStats {
  int64_t values[5] = {0, 0, 0, 0, 0};
};

// Unsupported queries; the comment names the fixed result.
int64_t VirtualProcessSize();        // 0
int64_t VirtualProcessSizeCached();  // 0; reports at most once per 300 s
bool GetMemoryStats();               // false
// True (with zeros) while the never-filled cache is younger than
// `max_age_seconds`, which it is only for an age above the current Unix time;
// otherwise reports and returns false.
bool GetMemoryStats(MemoryStats* stats, int max_age_seconds);
int32_t GetProcessThreadCount();  // -1
// Leave the outputs untouched.
void SystemLoadAverageForTimeRange(int minutes, double* load);
void SystemLoadAverageForTimeRange(double* load1, double* load5, double* load15);
int64_t BootTime();                   // 0
int64_t FreeMem();                    // -1
int64_t MemoryUsage();                // -1
int64_t MemoryUsage(int process_id);  // -1
int64_t MemoryUsageCached();          // -1; reports at most once per 300 s
int64_t VirtualMemorySize();          // -1
int CommandLine();                    // 0
bool ProcessList();                   // false
int ProcessGroup();                   // 0
std::string ProcessExePath();         // ""
int32_t Nice();                       // -2147483647
int ThreadGroup();                    // 0
int64_t ProcessPageFaults();          // 0
int32_t NumOpenFDs();                 // -1

// Unsupported time queries: each raw-logs "OS not supported" at ERROR on
// every call.
absl::Duration ProcessCpuTime();     // zero
absl::Duration ProcessUserTime();    // zero
absl::Duration ProcessSystemTime();  // zero
absl::Duration ThreadCpuTime();      // zero
absl::Time ProcessStartTime();       // absl::InfinitePast()

#endif  // BASE_SYSINFO_H_
