// Stack dumps and the hooks this library installs into Abseil's raw logging.
//
// A stack dump writes the current call stack, one line per frame, through a
// caller-chosen writer:
//
//   base::DumpStackTrace(0, &base::WriteToStderr, nullptr);
//   std::string trace = base::CurrentStackTrace();
//
// Dumps allocate nothing (fixed stack buffers only), so they can run on the
// fatal path after the heap may be damaged.

#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <cstdint>
#include <string>

#include "absl/base/log_severity.h"
#include "absl/flags/declare.h"

// Old-style flags of the stack dumps.
extern bool FLAGS_symbolize_stacktrace;
extern bool FLAGS_skip_address_map;
ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);

namespace base {

// Receives one NUL-terminated piece of text and the writer's argument.
using DebugWriter = void(const char* text, void* arg);

// Writes to descriptor 2; the argument is ignored and errno is preserved.
void WriteToStderr(const char* text, void* arg);
// Inserts into the std::ostream `arg`.
void WriteToStream(const char* text, void* arg);
// fwrite()s to the FILE `arg`.
void WriteToFile(const char* text, void* arg);
// Appends to the std::string `arg`.
void AppendToString(const char* text, void* arg);

// Writes the current stack (at most 32 frames), innermost first, skipping this
// function and `skip_count` callers. Each line reads
// "    @ <address right-aligned in 18>  <symbol>\n", or without the symbol when
// the symbolize_stacktrace flag is false. Calls the stack-dump hook afterwards.
void DumpStackTrace(int skip_count, DebugWriter* writer, void* arg);

// "Stack trace:\n" followed by the caller's stack as DumpStackTrace writes it.
std::string CurrentStackTrace();

// Called after each dump with the frames that were written.
using StackDumpHook = void (*)(void* const stack[], int depth, DebugWriter* writer, void* arg);

}  // namespace base

// Writes a line for `pc` (when not null) with the leader "PC: ", then a line
// per frame of `stack` with a four-space leader.
void DumpPcAndStackTrace(void* pc, void* const stack[], int depth, base::DebugWriter* writer,
                         void* arg);

// Up to 32 return addresses of the current stack.
struct StackTrace {
  int32_t depth = 0;
  void* stack[32];
};

// Fills `trace` with the caller's stack, skipping `skip_count` further frames;
// returns the depth.
int CaptureStackTrace(StackTrace* trace, int skip_count);

// Dumps the stack of a signal context (a ucontext_t*, may be null): a line
// with the leader "PC: " for the context's program counter when there is one,
// then up to 63 frame lines with a four-space leader. Each line is "@ ", the
// address right-aligned in 18, two blanks, the frame size in bytes
// right-aligned in 9 or "(unknown)", and, when symbolize_stacktrace is set,
// two blanks and the symbol. Calls the stack-dump hook afterwards, with the
// program counter in front of the frames when there is one.
void DumpStackTraceFromContext(const void* context, base::DebugWriter* writer, void* arg);

// Writes "Register dump on this platform in not yet supported\n".
void DumpRegisters(const void* context, base::DebugWriter* writer, void* arg);

void SetStackDumpHook(base::StackDumpHook hook);
base::StackDumpHook GetStackDumpHook();

// Raw-log hooks. InstallRawLogHooks() runs at load; it registers each hook
// only when none of its kind is installed yet.
void InstallRawLogHooks();

// Writes the line prefix of a raw-log message ("...] RAW: ") into *buf and
// advances it. Returns false to drop the message.
bool RawLogPrefix(absl::LogSeverity severity, const char* file, int line, char** buf,
                  int* buf_size);

// Dumps the stack to standard error and aborts.
void RawLogAbort(const char* file, int line, const char* buf_start, const char* prefix_end,
                 const char* buf_end);

// Creates the local time zone that raw-log prefixes use; until then they show
// a zero date and the seconds since the epoch. Called once by process
// initialization after the flags are parsed.
void InitRawLogTimeZone();

#endif  // BASE_EXAMINE_STACK_H_
