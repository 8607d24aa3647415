/*
 * Reads the calling thread's id, cached per thread and dropped in a forked child, and the
 * machine's physical memory, read once under a mutex; it also looks up one process by walking a
 * platform process snapshot. The remaining queries return fixed values and report through one
 * ReportCounter each, which lets only its first three calls log; the two Cached variants go
 * through a ReportGate first, which allows a report at most once per 300 seconds. Two shared
 * counters are used by two messages' overloads, so their calls count together. The time queries
 * raw-log on every call without a counter.
 */
#include "base/sysinfo.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/base_system.h"

namespace {

// One counter per report message: the first three calls report.
class ReportCounter {
 public:
  // Constexpr, so the ABSL_CONST_INIT counters below are zero before any dynamic initializer runs
  // and a report made during another unit's static initialization is still counted.
  constexpr ReportCounter() : count_(0) {}
  // True for the first three calls, also under concurrent calls.
  bool ShouldReport() {
    // Stop counting once past the limit so the counter cannot wrap.
    if (count_.load(std::memory_order_relaxed) > 2) return false;
    // fetch_add returns the count before the increment: calls one to three see 0, 1 and 2 and
    // report; a racing call that passed the check but increments later sees 3 or more and stays
    // silent.
    return count_.fetch_add(1, std::memory_order_relaxed) <= 2;
  }

 private:
  std::atomic<int> count_;
};

// Logs at ERROR under the name "base/sysinfo" only while the counter still allows it.
void Report(ReportCounter* counter, const char* message) {
  if (counter->ShouldReport()) {
    absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kError, "base/sysinfo",
                                                      __LINE__, message);
  }
}

// One counter per query, except that both MemoryUsage overloads with MemoryUsageCached, both
// load-average overloads, both GetMemoryStats overloads, and VirtualProcessSize with its cached
// form share one, so their calls count toward the same three reports.
ABSL_CONST_INIT ReportCounter virtual_process_size_counter;
ABSL_CONST_INIT ReportCounter memory_stats_counter;
ABSL_CONST_INIT ReportCounter thread_count_counter;
ABSL_CONST_INIT ReportCounter load_average_counter;
ABSL_CONST_INIT ReportCounter boot_time_counter;
ABSL_CONST_INIT ReportCounter free_mem_counter;
ABSL_CONST_INIT ReportCounter memory_usage_counter;
ABSL_CONST_INIT ReportCounter virtual_memory_size_counter;
ABSL_CONST_INIT ReportCounter command_line_counter;
ABSL_CONST_INIT ReportCounter process_list_counter;
ABSL_CONST_INIT ReportCounter process_group_counter;
ABSL_CONST_INIT ReportCounter process_exe_path_counter;
ABSL_CONST_INIT ReportCounter nice_counter;
ABSL_CONST_INIT ReportCounter thread_group_counter;
ABSL_CONST_INIT ReportCounter page_faults_counter;
ABSL_CONST_INIT ReportCounter open_fds_counter;

// Seconds between reports of the rate-limited entry points.
constexpr int64_t kReportIntervalSeconds = 300;

// The rate gate of one cached entry point.
struct ReportGate {
  absl::Mutex mu;
  // Starts at 0, so the first call of a gated entry point always passes the interval check.
  int64_t last_report ABSL_GUARDED_BY(mu) = 0;
  bool reported ABSL_GUARDED_BY(mu) = false;
};

// Reports through `counter` when the gate's interval has passed.
void GatedReport(ReportGate* gate, ReportCounter* counter, const char* message) {
  // The time is read before the lock is taken, so waiting on the mutex never enlarges the
  // interval.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  absl::MutexLock lock(&gate->mu);
  // When the interval passes, last_report is updated even if the counter has used its three
  // reports; the gate then only spaces out calls that Report ignores.
  if (now - gate->last_report >= kReportIntervalSeconds) {
    Report(counter, message);
    gate->last_report = now;
    gate->reported = true;
  }
}

// The calling thread's id, read for every log line. fork() copies the cache
// into the child, whose one thread has another id, so the child forgets it.
thread_local uint32_t thread_id_cache = 0;
thread_local bool thread_id_set = false;

// Installed as the child handler of pthread_atfork; it runs in the child's only thread, so that
// thread's next CurrentThreadId call reads its new id.
void ForgetThreadIdInChild() { thread_id_set = false; }

ABSL_CONST_INIT absl::Mutex physical_memory_mu(absl::kConstInit);
uint64_t physical_memory ABSL_GUARDED_BY(physical_memory_mu) = 0;
bool physical_memory_valid ABSL_GUARDED_BY(physical_memory_mu) = false;

void RawReportTimeQuery() {
  absl::raw_logging_internal::RawLog(absl::LogSeverity::kError, "sysinfo", __LINE__,
                                     "OS not supported");
}

}  // namespace

uint32_t CurrentThreadId() {
  if (!thread_id_set) {
    // The static initializer registers the fork handler exactly once per process, on the first
    // uncached call from any thread.
    static const bool fork_handler_registered =
        (pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild), true);
    (void)fork_handler_registered;
    // Each thread pays for the platform call once; later calls return the thread_local copy.
    thread_id_cache = base_platform::GetCurrentThreadId();
    thread_id_set = true;
  }
  return thread_id_cache;
}

uint64_t PhysicalMemory() {
  // The lock makes the first read and the valid flag one step, so concurrent first calls see the
  // same stored value.
  absl::MutexLock lock(&physical_memory_mu);
  if (!physical_memory_valid) {
    physical_memory = base_platform::TotalPhysicalMemory();
    physical_memory_valid = true;
  }
  return physical_memory;
}

bool FindProcessEntry(uint32_t process_id, base_platform::ProcessEntry* entry) {
  base_platform::ProcessSnapshot snapshot;
  if (!snapshot.valid()) return false;
  // Stops at the first row with the requested id; an invalid snapshot or a walk that ends without
  // a match gives false.
  for (bool ok = snapshot.First(entry); ok; ok = snapshot.Next(entry)) {
    if (entry->process_id == process_id) return true;
  }
  return false;
}

uint32_t ParentProcessId(uint32_t process_id) {
  base_platform::ProcessEntry entry;
  // Both lookups map "not found" to a fixed value: 0 here, an empty string in
  // ProcessExecutableName.
  return FindProcessEntry(process_id, &entry) ? entry.parent_process_id : 0;
}

std::string ProcessExecutableName(uint32_t process_id) {
  base_platform::ProcessEntry entry;
  return FindProcessEntry(process_id, &entry) ? entry.exe_file : std::string();
}

int64_t VirtualProcessSize() {
  Report(&virtual_process_size_counter, "VirtualProcessSize(): OS not supported");
  return 0;
}

int64_t VirtualProcessSizeCached() {
  // Allocated once and never freed, so the gate outlives any exit-time caller.
  static ReportGate* gate = new ReportGate;
  GatedReport(gate, &virtual_process_size_counter, "VirtualProcessSize(): OS not supported");
  return 0;
}

bool GetMemoryStats() {
  Report(&memory_stats_counter, "GetMemoryStats(): OS not supported");
  return false;
}

bool GetMemoryStats(MemoryStats* stats, int max_age_seconds) {
  // The cache is never filled here: its time stays 0 and its values 0.
  static const MemoryStats cache;
  constexpr int64_t cache_time = 0;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // cache_time is 0, so the check is whether max_age_seconds exceeds the current Unix time: 0
  // always fails and reports, INT_MAX currently passes and returns the zeros.
  if (now - cache_time < max_age_seconds) {
    *stats = cache;
    return true;
  }
  Report(&memory_stats_counter, "GetMemoryStats(): OS not supported");
  return false;
}

int32_t GetProcessThreadCount() {
  Report(&thread_count_counter, "GetProcessThreadCount(): OS not supported");
  return -1;
}

void SystemLoadAverageForTimeRange(int minutes, double* load) {
  (void)minutes;
  (void)load;
  Report(&load_average_counter, "SystemLoadAverageForTimeRange(): OS not supported");
}

void SystemLoadAverageForTimeRange(double* load1, double* load5, double* load15) {
  (void)load1;
  (void)load5;
  (void)load15;
  Report(&load_average_counter, "SystemLoadAverageForTimeRange(): OS not supported");
}

int64_t BootTime() {
  Report(&boot_time_counter, "BootTime(): OS not supported");
  return 0;
}

int64_t FreeMem() {
  Report(&free_mem_counter, "FreeMem(): OS not supported");
  return -1;
}

int64_t MemoryUsage() {
  Report(&memory_usage_counter, "MemoryUsage(): OS not supported");
  return -1;
}

int64_t MemoryUsage(int process_id) {
  (void)process_id;
  Report(&memory_usage_counter, "MemoryUsage(): OS not supported");
  return -1;
}

int64_t MemoryUsageCached() {
  static ReportGate* gate = new ReportGate;
  GatedReport(gate, &memory_usage_counter, "MemoryUsage(): OS not supported");
  return -1;
}

int64_t VirtualMemorySize() {
  Report(&virtual_memory_size_counter, "VirtualMemorySize(): OS not supported");
  return -1;
}

int CommandLine() {
  Report(&command_line_counter, "CommandLine(): OS not supported");
  return 0;
}

bool ProcessList() {
  Report(&process_list_counter, "ProcessList: OS not supported");
  return false;
}

int ProcessGroup() {
  Report(&process_group_counter, "ProcessGroup(): OS not supported");
  return 0;
}

std::string ProcessExePath() {
  Report(&process_exe_path_counter, "ProcessExePath(): OS not supported");
  return std::string();
}

int32_t Nice() {
  Report(&nice_counter, "Nice(): OS not supported");
  return -2147483647;
}

int ThreadGroup() {
  Report(&thread_group_counter, "ThreadGroup(): OS not supported");
  return 0;
}

int64_t ProcessPageFaults() {
  Report(&page_faults_counter, "ProcessPageFaults(): OS not supported");
  return 0;
}

int32_t NumOpenFDs() {
  Report(&open_fds_counter, "NumOpenFDs: OS not supported");
  return -1;
}

absl::Duration ProcessCpuTime() {
  // Logs through RawLog with no counter, so every call of the five time queries writes a line.
  RawReportTimeQuery();
  return absl::ZeroDuration();
}

absl::Duration ProcessUserTime() {
  RawReportTimeQuery();
  return absl::ZeroDuration();
}

absl::Duration ProcessSystemTime() {
  RawReportTimeQuery();
  return absl::ZeroDuration();
}

absl::Duration ThreadCpuTime() {
  RawReportTimeQuery();
  return absl::ZeroDuration();
}

absl::Time ProcessStartTime() {
  RawReportTimeQuery();
  return absl::InfinitePast();
}
