#include "base/examine_stack.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "base/init_orvane.h"
#include "base/logging.h"
#include "platform/base_system.h"

// This unit's flags carry the unit's name, whichever layer registers them.
#define ORVANE_FLAG_FILE "base/examine_stack"
#include "base/flag_file.h"

ABSL_FLAG(bool, dump_all_maps_on_failure, false,
          "Include all mappings (rather than just code files) from/proc/self/maps in a failure "
          "dump");
ORVANE_DEFINE_FLAG_IN_FILE(bool, symbolize_stacktrace, true,
                           "Symbolize the stack trace in the tombstone (and any stack trace "
                           "dumped with various Dump*StackTrace() functions)",
                           ORVANE_FLAG_FILE);
ORVANE_DEFINE_FLAG_IN_FILE(bool, skip_address_map, false, "Skip the address map in the tombstone",
                           ORVANE_FLAG_FILE);

namespace {

constexpr int kMaxFrames = 32;
constexpr int kMaxContextFrames = 63;
constexpr int kPointerFieldWidth = 18;
constexpr size_t kSymbolizedLineSize = 1024;
constexpr size_t kPlainLineSize = 100;

std::atomic<base::StackDumpHook> stack_dump_hook{nullptr};

// Created once by InitRawLogTimeZone() and never freed.
std::atomic<const absl::TimeZone*> raw_log_time_zone{nullptr};

// Writes one frame line for `pc`, symbolizing `symbolize_pc` when the flag
// asks for it.
void DumpFrame(const char* leader, void* pc, void* symbolize_pc, base::DebugWriter* writer,
               void* arg) {
  if (FLAGS_symbolize_stacktrace) {
    char symbol[kSymbolizedLineSize];
    const char* text = "(unknown)";
    if (absl::Symbolize(symbolize_pc, symbol, sizeof(symbol)) ||
        absl::Symbolize(pc, symbol, sizeof(symbol))) {
      text = symbol;
    }
    char line[kSymbolizedLineSize];
    snprintf(line, sizeof(line), "%s@ %*p  %s\n", leader, kPointerFieldWidth, pc, text);
    writer(line, arg);
  } else {
    char line[kPlainLineSize];
    snprintf(line, sizeof(line), "%s@ %*p\n", leader, kPointerFieldWidth, pc);
    writer(line, arg);
  }
}

// The address just before a return address lies inside the calling
// instruction, so it symbolizes to the caller even for a call at a
// function's end.
void* BeforeReturnAddress(void* pc) { return static_cast<char*>(pc) - 1; }

// The program counter saved in a signal context, or null when unknown.
void* ProgramCounterFromContext(const void* context) {
  if (context == nullptr) return nullptr;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

struct UnwindState {
  void** stack;
  int* sizes;  // may be null
  int max_depth;
  int skip;  // frames still to skip
  int depth;
  uintptr_t previous_cfa;  // of the frame below the current one; 0 if none
};

_Unwind_Reason_Code UnwindStep(struct _Unwind_Context* context, void* arg) {
  UnwindState* state = static_cast<UnwindState*>(arg);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  // A frame spans from the canonical frame address of the frame it called up
  // to its own.
  const uintptr_t cfa = _Unwind_GetCFA(context);
  const uintptr_t below = state->previous_cfa;
  state->previous_cfa = cfa;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  if (state->depth >= state->max_depth) return _URC_END_OF_STACK;
  if (state->sizes != nullptr) {
    state->sizes[state->depth] =
        below != 0 && cfa > below && cfa - below <= 0x7fffffff ? static_cast<int>(cfa - below) : 0;
  }
  state->stack[state->depth++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// Collects the return addresses above this function's caller, skipping
// `skip_count` more frames, and, when `sizes` is not null, the size of each
// frame in bytes (0 when unknown). The installed Abseil unwinder follows frame
// pointers, which neither Abseil itself nor the optimized builds here keep,
// so it drops or misses frames; the compiler runtime's table-driven unwinder
// (no allocation, no locks) walks the stack instead, and Abseil's is the
// fallback when that finds nothing.
ABSL_ATTRIBUTE_NOINLINE int CollectStack(void** stack, int* sizes, int max_depth, int skip_count) {
  // The first frame the unwinder reports is this function.
  UnwindState state{stack, sizes, max_depth, skip_count + 1, 0, 0};
  _Unwind_Backtrace(&UnwindStep, &state);
  if (state.depth > 0) return state.depth;
  if (sizes != nullptr) return absl::GetStackFrames(stack, sizes, max_depth, skip_count + 1);
  return absl::GetStackTrace(stack, max_depth, skip_count + 1);
}

bool IsInfoOrWarning(absl::LogSeverity severity) {
  return severity == absl::LogSeverity::kInfo || severity == absl::LogSeverity::kWarning;
}

// Installs the hooks at load, before any code of this library can raw-log.
const bool raw_log_hooks_installed = [] {
  InstallRawLogHooks();
  return true;
}();

}  // namespace

namespace base {

void WriteToStderr(const char* text, void* arg) {
  (void)arg;
  const int saved_errno = errno;
  size_t size = strlen(text);
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text += n;
    size -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}

void WriteToStream(const char* text, void* arg) { *static_cast<std::ostream*>(arg) << text; }

void WriteToFile(const char* text, void* arg) {
  fwrite(text, 1, strlen(text), static_cast<FILE*>(arg));
}

void AppendToString(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip_count, DebugWriter* writer, void* arg) {
  void* stack[kMaxFrames];
  const int depth = CollectStack(stack, nullptr, kMaxFrames, skip_count + 1);
  for (int i = 0; i < depth; ++i) {
    DumpFrame("    ", stack[i], BeforeReturnAddress(stack[i]), writer, arg);
  }
  StackDumpHook hook = stack_dump_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(stack, depth, writer, arg);
}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackTrace() {
  std::string trace = "Stack trace:\n";
  DumpStackTrace(1, &AppendToString, &trace);
  return trace;
}

}  // namespace base

void DumpPcAndStackTrace(void* pc, void* const stack[], int depth, base::DebugWriter* writer,
                         void* arg) {
  if (pc != nullptr) DumpFrame("PC: ", pc, pc, writer, arg);
  for (int i = 0; i < depth; ++i) {
    DumpFrame("    ", stack[i], BeforeReturnAddress(stack[i]), writer, arg);
  }
}

ABSL_ATTRIBUTE_NOINLINE int CaptureStackTrace(StackTrace* trace, int skip_count) {
  trace->depth = CollectStack(trace->stack, nullptr, kMaxFrames, skip_count + 1);
  return trace->depth;
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceFromContext(const void* context,
                                                       base::DebugWriter* writer, void* arg) {
  void* pc = ProgramCounterFromContext(context);
  // One slot in front of the frames for the program counter handed to the hook.
  void* frames[kMaxContextFrames + 1];
  int sizes[kMaxContextFrames];
  int min_dropped = 0;
  int depth = absl::GetStackFramesWithContext(frames + 1, sizes, kMaxContextFrames, 1, context,
                                              &min_dropped);
  // Without frame pointers Abseil finds nothing; the table-driven unwinder
  // walks from here through a signal frame into the interrupted code.
  if (depth == 0) depth = CollectStack(frames + 1, sizes, kMaxContextFrames, 1);
  // No count of dropped frames: the dump ends with the last frame line.
  absl::debugging_internal::DumpPCAndFrameSizesAndStackTrace(
      pc, frames + 1, sizes, depth, /*min_dropped_frames=*/0, FLAGS_symbolize_stacktrace, writer,
      arg);
  base::StackDumpHook hook = stack_dump_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    if (pc != nullptr) {
      frames[0] = pc;
      hook(frames, depth + 1, writer, arg);
    } else {
      hook(frames + 1, depth, writer, arg);
    }
  }
}

void DumpRegisters(const void* context, base::DebugWriter* writer, void* arg) {
  (void)context;
  writer("Register dump on this platform in not yet supported\n", arg);
}

void SetStackDumpHook(base::StackDumpHook hook) {
  stack_dump_hook.store(hook, std::memory_order_release);
}

base::StackDumpHook GetStackDumpHook() { return stack_dump_hook.load(std::memory_order_acquire); }

void InstallRawLogHooks() {
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(&RawLogPrefix);
  absl::raw_logging_internal::RegisterAbortHook(&RawLogAbort);
}

bool RawLogPrefix(absl::LogSeverity severity, const char* file, int line, char** buf,
                  int* buf_size) {
  const int level = static_cast<int>(severity);
  if (level < FLAGS_stderrthreshold && !FLAGS_logtostderr && !FLAGS_alsologtostderr) {
    if (CommandLineFlagsParsed() && IsInfoOrWarning(severity)) return false;
  }
  if (level <= static_cast<int>(absl::LogSeverity::kInfo) && FLAGS_silent_init) return false;

  const absl::Time now = absl::Now();
  const int64_t unix_seconds = absl::ToUnixSeconds(now);
  const int32_t seconds = static_cast<int32_t>(
      unix_seconds > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
      : unix_seconds < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                           : unix_seconds);
  int64_t micros = absl::ToUnixMicros(now) % 1000000;
  if (micros < 0) micros += 1000000;

  int month = 0, day = 0, hour = 0, minute = 0, second = seconds;
  const absl::TimeZone* zone = raw_log_time_zone.load(std::memory_order_acquire);
  if (zone != nullptr) {
    const absl::CivilSecond cs = zone->At(absl::FromUnixSeconds(seconds)).cs;
    month = cs.month();
    day = cs.day();
    hour = cs.hour();
    minute = cs.minute();
    second = cs.second();
  }

  const char* base = file != nullptr ? file : "";
  for (const char* p = base; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  const char* names = "UNKNOWN";
  switch (severity) {
    case absl::LogSeverity::kInfo:
      names = "INFO";
      break;
    case absl::LogSeverity::kWarning:
      names = "WARNING";
      break;
    case absl::LogSeverity::kError:
      names = "ERROR";
      break;
    case absl::LogSeverity::kFatal:
      names = "FATAL";
      break;
  }
  const int len = absl::SNPrintF(*buf, static_cast<size_t>(*buf_size > 0 ? *buf_size : 0),
                                 "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: ", names[0], month,
                                 day, hour, minute, second, static_cast<int>(micros),
                                 base_platform::GetCurrentThreadId(), base, line);
  // A prefix that fills the whole room would lose its last character to the
  // terminating NUL, so it must be strictly shorter than the room.
  if (len < 0 || len >= *buf_size) return false;
  *buf += len;
  *buf_size -= len;
  return true;
}

void RawLogAbort(const char* file, int line, const char* buf_start, const char* prefix_end,
                 const char* buf_end) {
  (void)file;
  (void)line;
  (void)buf_start;
  (void)prefix_end;
  (void)buf_end;
  base_logging::DumpStackAndAbort();
}

void InitRawLogTimeZone() {
  if (raw_log_time_zone.load(std::memory_order_acquire) != nullptr) return;
  const absl::TimeZone* zone = new absl::TimeZone(absl::LocalTimeZone());
  const absl::TimeZone* expected = nullptr;
  if (!raw_log_time_zone.compare_exchange_strong(expected, zone, std::memory_order_acq_rel)) {
    delete zone;
  }
}
