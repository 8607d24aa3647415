/*
 * Linux platform helpers that read the kernel's own views: the thread id from gettid, the memory
 * size from sysconf, process records from /proc/<pid>/stat, and the tracer state from
 * /proc/self/status. ProcessSnapshot keeps one open handle on the /proc directory; First rewinds
 * it and then acts as Next, which walks entries until one parses as a process record.
 * DebuggerOutput writes to stderr only while a tracer is attached.
 */
#include "platform/base_system.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace base_platform {

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint64_t TotalPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell, so an unknown size comes back as 0.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

namespace {

// Parses a decimal process id; false for anything else (".", "self", ...).
bool ParsePid(const char* text, uint32_t* pid) {
  if (*text == '\0') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so "4294967296" is refused at its last digit, and the uint64_t
    // value cannot overflow before the check.
    if (value > 0xFFFFFFFFu) return false;
  }
  *pid = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool ReadProcessEntry(uint32_t process_id, ProcessEntry* entry) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u/stat", process_id);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char buf[1024];
  // One byte is kept free for the terminator written below.
  const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it
  // ends at the last ')'.
  char* open = strchr(buf, '(');
  char* close = strrchr(buf, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  char state = 0;
  unsigned parent = 0;
  // For "42 (a) b) S 1 ...", the last ')' gives the name "a) b", the state 'S' and the parent 1.
  if (sscanf(close + 1, " %c %u", &state, &parent) != 2) return false;
  entry->process_id = process_id;
  entry->parent_process_id = parent;
  // The kernel's command name is cut to 15 characters; the executable's link
  // gives the whole name when it can be read.
  entry->exe_file.assign(open + 1, static_cast<size_t>(close - open - 1));
  char exe_path[64];
  snprintf(exe_path, sizeof(exe_path), "/proc/%u/exe", process_id);
  char target[4096];
  // readlink writes no terminator, so one byte is reserved; when it fails, the name from stat
  // stays.
  const ssize_t len = readlink(exe_path, target, sizeof(target) - 1);
  if (len > 0) {
    target[len] = '\0';
    const char* base = strrchr(target, '/');
    base = base == nullptr ? target : base + 1;
    // A replaced executable reads "name (deleted)"; keep the name.
    const char* deleted = strstr(base, " (deleted)");
    entry->exe_file.assign(base,
                           deleted != nullptr ? static_cast<size_t>(deleted - base) : strlen(base));
  }
  return true;
}

ProcessSnapshot::ProcessSnapshot() : dir_(opendir("/proc")) {}

ProcessSnapshot::~ProcessSnapshot() {
  if (dir_ != nullptr) closedir(static_cast<DIR*>(dir_));
}

bool ProcessSnapshot::First(ProcessEntry* entry) {
  if (dir_ == nullptr) return false;
  rewinddir(static_cast<DIR*>(dir_));
  return Next(entry);
}

bool ProcessSnapshot::Next(ProcessEntry* entry) {
  if (dir_ == nullptr) return false;
  // An entry whose stat file cannot be opened or parsed is skipped, and the walk goes on.
  while (struct dirent* d = readdir(static_cast<DIR*>(dir_))) {
    uint32_t pid = 0;
    if (!ParsePid(d->d_name, &pid)) continue;
    if (ReadProcessEntry(pid, entry)) return true;
  }
  return false;
}

std::string TempPath() {
  const char* dir = getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  // "/var/tmp" becomes "/var/tmp/", so callers can append a file name directly.
  if (path.back() != '/') path.push_back('/');
  return path;
}

bool PathExists(const char* path) { return access(path, F_OK) == 0; }

namespace {

bool TracerAttached() {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      // strtol skips the whitespace after the colon, and any nonzero id means a tracer is
      // attached.
      attached = strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  fclose(f);
  return attached;
}

}  // namespace

void DebuggerOutput(const char* text) {
  // The file reads may change errno, so the caller's value is restored afterwards.
  const int saved_errno = errno;
  if (TracerAttached()) {
    fputs(text, stderr);
    fflush(stderr);
  }
  errno = saved_errno;
}

}  // namespace base_platform
