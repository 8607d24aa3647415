// Stream-style logging and checks of the base support library.
//
// A logging statement builds a base_logging::LogMessage on the caller's
// stack, collects text through its stream, and on destruction writes one line
// to standard error (steered by the logtostderr, alsologtostderr,
// stderrthreshold, minloglevel and log_prefix flags) and hands the message to
// the registered log sinks.
//
//   LOG(INFO) << "opened " << path;
//   LOG_IF(WARNING, n > limit) << "too many: " << n;
//   PLOG(ERROR) << "open failed";   // appends ": <strerror> [errno]"
//   VLOG(2) << "details";           // see base/vlog_is_on.h
//   CHECK(ptr != nullptr) << "context";
//   CHECK_EQ(a, b);                 // "Check failed: a == b (1 vs. 2) "
//
// A logging statement never changes the caller's errno. A FATAL message or a
// failed check never returns: its line is written, the stack follows on
// standard error and the process aborts.
//
// This logger is unrelated to the push client's own logger in
// client/base/logging.h; never include both in one file.

#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/config.h"
#include "absl/base/optimization.h"
#include "absl/container/inlined_vector.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/vlog_is_on.h"

namespace base_logging {
class LogMessageData;
}  // namespace base_logging

namespace absl {
ABSL_NAMESPACE_BEGIN

// Abseil 20220623 ships no log library, so its log-sink interface and span
// stream buffer are defined here, with the slot order this library relies on.

// A LogSink receives every message that is sent to it, as the message record.
// The text in the record carries neither the line prefix nor a line end.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // Receives one message. Called with the process-wide send lock held, so a
  // sink sees one message at a time. Logging from here writes the text raw to
  // standard error and does not recurse into the sinks.
  virtual void Send(const base_logging::LogMessageData& entry) = 0;

  // Called after every Send() of a message has returned.
  virtual void Flush() {}
};

namespace logging_internal {

// A std::streambuf whose put area is a fixed caller-given span. Text beyond
// the span is cut silently; the stream then enters its failed state.
class SpanStreambuf : public std::streambuf {
 public:
  SpanStreambuf() = default;
  SpanStreambuf(char* data, size_t size) { Reset(data, size); }

  SpanStreambuf(const SpanStreambuf&) = delete;
  SpanStreambuf& operator=(const SpanStreambuf&) = delete;

  // Sets the put area to [data, data + size), empty.
  void Reset(char* data, size_t size) { setp(data, data + size); }

  // The text written so far.
  absl::string_view data() const {
    return absl::string_view(pbase(), static_cast<size_t>(pptr() - pbase()));
  }
  size_t size() const { return static_cast<size_t>(pptr() - pbase()); }

 protected:
  // The put area is full: a single character cannot be written.
  int_type overflow(int_type ch) override {
    (void)ch;
    return traits_type::eof();
  }

  // Copies as many of the n bytes as still fit and returns that count.
  std::streamsize xsputn(const char* s, std::streamsize n) override;
};

}  // namespace logging_internal
ABSL_NAMESPACE_END
}  // namespace absl

// Old-style flags of the logging unit; their values live in these variables.
extern bool FLAGS_logtostderr;
extern bool FLAGS_alsologtostderr;
extern int32_t FLAGS_stderrthreshold;

ABSL_DECLARE_FLAG(int32_t, minloglevel);
ABSL_DECLARE_FLAG(std::string, log_backtrace_at);
ABSL_DECLARE_FLAG(bool, log_prefix);
ABSL_DECLARE_FLAG(std::string, log_link);
ABSL_DECLARE_FLAG(int32_t, logbuflevel);
ABSL_DECLARE_FLAG(bool, threaded_logging);

namespace base_logging {

// Log severities. Any other value is named "UNKNOWN".
enum LogSeverity : int {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  FATAL = 3,
  NUM_SEVERITIES = 4,
};

// Returns "INFO", "WARNING", "ERROR", "FATAL", or "UNKNOWN" for any other value.
const char* LogSeverityName(int severity);

// Clamps a severity the way a message does: below INFO becomes INFO, above
// FATAL becomes ERROR.
int NormalizeSeverity(int severity);

// Size of the inline text buffer of a message; longer text is cut.
inline constexpr size_t kLogMessageBufferSize = 15000;

// The record of one message, as sinks receive it. Allocated on the heap by
// each LogMessage; callers normally see it only through LogSink::Send().
class LogMessageData {
 public:
  // An empty record: no file, line 0, INFO, verbosity -1, the Unix epoch.
  LogMessageData();
  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  absl::string_view full_filename() const { return full_filename_; }
  absl::string_view base_filename() const { return base_filename_; }
  int line() const { return line_; }
  bool prefix() const { return prefix_; }
  int severity() const { return severity_; }
  int verbosity() const { return verbosity_; }
  absl::Time timestamp() const { return timestamp_; }
  const struct tm& tm_time() const { return tm_time_; }
  uint32_t thread_id() const { return thread_id_; }
  // The message text: empty until the message is flushed.
  absl::string_view text() const { return text_; }

  // Recomputes tm_time() from timestamp() with the local-time conversion.
  void UpdateLocalTime();

 private:
  friend class LogMessage;
  friend class TestPeer;

  absl::string_view full_filename_;
  absl::string_view base_filename_;
  int32_t line_ = 0;
  bool prefix_ = true;
  int32_t severity_ = INFO;
  int32_t verbosity_ = -1;
  absl::Time timestamp_;
  struct tm tm_time_;
  uint32_t thread_id_ = 0;
  absl::string_view text_;
  bool flushed_ = false;
  bool first_fatal_ = false;
  bool fail_quietly_ = false;
  bool errno_suffix_ = false;
  absl::InlinedVector<absl::LogSink*, 16> extra_sinks_;
  bool extra_sinks_only_ = false;
  char buffer_[kLogMessageBufferSize];
  absl::logging_internal::SpanStreambuf streambuf_;
};

// One logging statement. Lives on the caller's stack from the statement's
// start to its end; the destructor sends the message.
class LogMessage {
 public:
  // `file` must outlive the message (normally __FILE__).
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Sends the message (unless already sent) and restores errno.
  ~LogMessage();

  // The stream to insert text into; boolalpha and showbase are set.
  std::ostream& stream() { return stream_; }

  // Writes the bytes of `text` into the message.
  LogMessage& operator<<(const std::string& text);
  LogMessage& operator<<(absl::string_view text);

  // Sends the message once; later calls do nothing.
  void Flush();

  // Modifiers, for use between construction and destruction.
  // Replaces the file and line, and repeats the log_backtrace_at check.
  LogMessage& SetLocation(absl::string_view file, int line);
  // The line is written without its prefix.
  LogMessage& SuppressPrefix();
  // Appends ": <error text> [<errno>]" for the errno saved at construction.
  LogMessage& AppendErrnoText();
  // Sets the verbosity; values below -1 become 0.
  LogMessage& SetVerbosity(int verbosity);
  // A FATAL end exits with status 1 instead of dumping the stack and aborting.
  LogMessage& SetFailQuietly();
  // Also sends this message to `sink` (not owned; must outlive the message).
  LogMessage& AlsoSendTo(absl::LogSink* sink);
  // Sends this message to `sink` only: not to stderr, not to registered sinks.
  LogMessage& SendOnlyTo(absl::LogSink* sink);
  // AlsoSendTo(sink) when `also`, else SendOnlyTo(sink); a null sink is not
  // added.
  LogMessage& SendTo(absl::LogSink* sink, bool also);

  // When this message is FATAL, claimed the process's one fatal slot, and the
  // exit-on-fatal switch is on: copies the text collected so far (at most 510
  // bytes, then "\n" unless the copy ends in one) to FatalMessage(). Sending
  // the message does this itself; otherwise does nothing.
  void CaptureFatalMessage();

  // The record (for sinks and tests).
  const LogMessageData& data() const { return *data_; }

 protected:
  // Sends the message; used by the fatal classes before they end the process.
  void FlushForFatal() { Flush(); }

 private:
  friend class TestPeer;
  void BacktraceCheck();
  void SendToSinks();
  void SendToLog();
  void EndIfFatal();

  int saved_errno_;
  LogMessageData* data_;
  std::ostream stream_;
};

// A FATAL message whose destructor never returns: it sends the message and
// then aborts, also when the exit-on-fatal switch is off or minloglevel
// filtered the message.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // Starts the text with "Check failed: <failure_text> ".
  LogMessageFatal(const char* file, int line, absl::string_view failure_text);
  [[noreturn]] ~LogMessageFatal();
};

// Like LogMessageFatal, but ends with _exit(1): no stack and no exit handlers.
class LogMessageQuietlyFatal : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line, absl::string_view failure_text);
  [[noreturn]] ~LogMessageQuietlyFatal();
};

// Turns a stream expression into void so it fits the conditional operator of
// the macros below. `&` binds looser than `<<` and tighter than `?:`.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

// --- Sinks ------------------------------------------------------------------

// Adds `sink` (not owned) to the process-wide sinks; duplicates are kept.
void RegisterLogSink(absl::LogSink* sink);
// Removes the first registration of `sink`; an unknown sink is ignored.
void UnregisterLogSink(absl::LogSink* sink);

// --- Process-wide state -----------------------------------------------------

// Messages and bytes (text + base file name + 30 per message) sent at the
// clamped `severity`.
uint64_t LogMessageCount(int severity);
uint64_t LogByteCount(int severity);

// Turns on the logging-initialized switch (done by process initialization);
// returns 0. Until then log_backtrace_at has no effect.
int MarkLoggingInitialized();
bool LoggingInitialized();
// Called once by process initialization; does nothing.
void InitLoggingHook(void* arg);

// The line prefix followed by the text, without a line end.
std::string FormatLogLine(const LogMessageData& data);

// Existing directories among the platform's candidate log directories, in
// order. Nothing writes log files; the list is informational.
std::vector<std::string> CandidateLogDirectories();

// Logs "enum_cast error for value <value>" at ERROR.
void LogEnumCastError(int value);

// Abseil's internal log function, once installed at load: writes `message`
// as an ordinary message of the clamped severity from `file`:`line`. Never
// returns from a FATAL message.
void ForwardInternalLog(int severity, const char* file, int line, const std::string& message);

// --- Fatal path -------------------------------------------------------------

// When false, a FATAL message written through a plain LogMessage does not end
// the process. Starts true.
void SetExitOnFatal(bool exit_on_fatal);
bool ExitOnFatal();
// Writes the first FATAL message's text (if any) to stderr.
void WriteFatalMessage();
// The captured first FATAL message ("" when none); for tests and crash paths.
const char* FatalMessage();
// Writes the current stack to stderr and aborts.
[[noreturn]] void DumpStackAndAbort();
// Logs "Check failed: '<names>' Must be non-null " at FATAL from file:line.
[[noreturn]] void CheckNotNullFailed(const char* file, int line, const char* names);

// --- Rate-limited logging ---------------------------------------------------

// Per-call-site state of LOG_EVERY_N_SEC.
struct LogEveryNSecState {
  std::atomic<int32_t> count{0};
  std::atomic<int64_t> next_time{0};  // cycle-clock ticks
};

// True for the first n calls.
bool ShouldLogFirstN(std::atomic<uint32_t>* count, uint32_t n);
// True for calls 1, n+1, 2n+1, ...; never for n = 0.
bool ShouldLogEveryN(std::atomic<uint32_t>* count, uint32_t n);
// True for calls 1, 2, 4, 8, ...
bool ShouldLogEveryPow2(std::atomic<uint32_t>* count);
// True at most once per `seconds`.
bool ShouldLogEveryNSec(LogEveryNSecState* state, double seconds);

// --- Check-message builders -------------------------------------------------

// Prints a check operand. Printable characters print quoted ('x'); others
// print as "char value N" (and the signed/unsigned variants). Null pointers
// print "(null)".
void MakeCheckOpValueString(std::ostream* os, char v);
void MakeCheckOpValueString(std::ostream* os, signed char v);
void MakeCheckOpValueString(std::ostream* os, unsigned char v);
void MakeCheckOpValueString(std::ostream* os, std::nullptr_t v);
void MakeCheckOpValueString(std::ostream* os, const char* v);
void MakeCheckOpValueString(std::ostream* os, const signed char* v);
void MakeCheckOpValueString(std::ostream* os, const unsigned char* v);
void MakeCheckOpValueString(std::ostream* os, const void* v);

namespace internal {

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<
    T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

}  // namespace internal

// Any other operand: pointers print as addresses (or "(null)"), enums without
// an output operator print their underlying value, the rest uses operator<<.
template <typename T>
void MakeCheckOpValueString(std::ostream* os, const T& v) {
  if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_same_v<Pointee, char> || std::is_same_v<Pointee, signed char> ||
                  std::is_same_v<Pointee, unsigned char>) {
      MakeCheckOpValueString(os, static_cast<const Pointee*>(v));
    } else {
      MakeCheckOpValueString(os, static_cast<const void*>(v));
    }
  } else if constexpr (std::is_enum_v<T> && !internal::IsStreamable<T>::value) {
    (*os) << static_cast<std::underlying_type_t<T>>(v);
  } else {
    (*os) << v;
  }
}

// Builds "<expr> (<v1> vs. <v2>)" for a failed comparison check.
class CheckOpMessageBuilder {
 public:
  // Writes `exprtext` and " (".
  explicit CheckOpMessageBuilder(const char* exprtext);
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;
  ~CheckOpMessageBuilder();

  // The stream for the first value.
  std::ostream* FirstOperandStream() { return stream_; }
  // Writes " vs. " and returns the stream for the second value.
  std::ostream* SecondOperandStream();
  // Writes ")" and returns the whole text; the caller owns it.
  std::string* TakeMessage();

 private:
  std::ostringstream* stream_;
};

// Returns a new "<exprtext> (<v1> vs. <v2>)"; the caller owns it.
template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(builder.FirstOperandStream(), v1);
  MakeCheckOpValueString(builder.SecondOperandStream(), v2);
  return builder.TakeMessage();
}

// Non-template builders for the common operand types, kept out of line.
std::string* MakeCheckOpString(bool v1, bool v2, const char* exprtext);
std::string* MakeCheckOpString(int64_t v1, int64_t v2, const char* exprtext);
std::string* MakeCheckOpString(uint64_t v1, uint64_t v2, const char* exprtext);
std::string* MakeCheckOpString(float v1, float v2, const char* exprtext);
std::string* MakeCheckOpString(double v1, double v2, const char* exprtext);
std::string* MakeCheckOpString(char v1, char v2, const char* exprtext);
std::string* MakeCheckOpString(unsigned char v1, unsigned char v2, const char* exprtext);
std::string* MakeCheckOpString(const std::string& v1, const std::string& v2, const char* exprtext);
std::string* MakeCheckOpString(absl::string_view v1, absl::string_view v2, const char* exprtext);
std::string* MakeCheckOpString(const char* v1, const char* v2, const char* exprtext);
std::string* MakeCheckOpString(const signed char* v1, const signed char* v2, const char* exprtext);
std::string* MakeCheckOpString(const unsigned char* v1, const unsigned char* v2,
                               const char* exprtext);
std::string* MakeCheckOpString(const void* v1, const void* v2, const char* exprtext);

// The comparison functions behind CHECK_EQ and friends: null when the
// comparison holds, else the failure text (owned by the caller).
// Comparisons of mixed signedness are the caller's choice, as with `==`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#define BASE_LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                  \
  template <typename T1, typename T2>                                                \
  inline std::string* name##Impl(const T1& v1, const T2& v2, const char* exprtext) { \
    if (ABSL_PREDICT_TRUE(v1 op v2)) return nullptr;                                 \
    return MakeCheckOpString(v1, v2, exprtext);                                      \
  }
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LT, <)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#undef BASE_LOGGING_DEFINE_CHECK_OP_IMPL
#pragma GCC diagnostic pop

// Lets CHECK_EQ take an unnamed enumerator or a static const member without
// needing its definition: such values are copied, everything else is bound
// by reference.
template <typename T>
inline const T& GetReferenceableValue(const T& t) {
  return t;
}
inline char GetReferenceableValue(char t) { return t; }
inline unsigned char GetReferenceableValue(unsigned char t) { return t; }
inline signed char GetReferenceableValue(signed char t) { return t; }
inline short GetReferenceableValue(short t) { return t; }                    // NOLINT
inline unsigned short GetReferenceableValue(unsigned short t) { return t; }  // NOLINT
inline int GetReferenceableValue(int t) { return t; }
inline unsigned int GetReferenceableValue(unsigned int t) { return t; }
inline long GetReferenceableValue(long t) { return t; }                              // NOLINT
inline unsigned long GetReferenceableValue(unsigned long t) { return t; }            // NOLINT
inline long long GetReferenceableValue(long long t) { return t; }                    // NOLINT
inline unsigned long long GetReferenceableValue(unsigned long long t) { return t; }  // NOLINT

// C-string comparisons behind CHECK_STREQ and friends: null when the check
// holds, else "<expr> (<s1> vs. <s2>)" (owned by the caller; a null string
// prints as nothing).
std::string* CheckStrEq(const char* s1, const char* s2, const char* exprtext);
std::string* CheckStrNe(const char* s1, const char* s2, const char* exprtext);
std::string* CheckStrCaseEq(const char* s1, const char* s2, const char* exprtext);
std::string* CheckStrCaseNe(const char* s1, const char* s2, const char* exprtext);

// Returns `t` when it is not null; otherwise fails with "'<names>' Must be
// non-null".
template <typename T>
T CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (ABSL_PREDICT_FALSE(t == nullptr)) CheckNotNullFailed(file, line, names);
  return std::forward<T>(t);
}

}  // namespace base_logging

// --- Logging macros ---------------------------------------------------------

#define BASE_LOGGING_MESSAGE_INFO ::base_logging::LogMessage(__FILE__, __LINE__, 0)
#define BASE_LOGGING_MESSAGE_WARNING ::base_logging::LogMessage(__FILE__, __LINE__, 1)
#define BASE_LOGGING_MESSAGE_ERROR ::base_logging::LogMessage(__FILE__, __LINE__, 2)
#define BASE_LOGGING_MESSAGE_FATAL ::base_logging::LogMessageFatal(__FILE__, __LINE__)
#define BASE_LOGGING_MESSAGE_QFATAL ::base_logging::LogMessageQuietlyFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define BASE_LOGGING_MESSAGE_DFATAL BASE_LOGGING_MESSAGE_ERROR
#else
#define BASE_LOGGING_MESSAGE_DFATAL BASE_LOGGING_MESSAGE_FATAL
#endif

// LOG(severity) << ...; severity is INFO, WARNING, ERROR, FATAL, QFATAL
// (fatal without a stack, exit status 1) or DFATAL (FATAL in debug builds,
// ERROR otherwise).
#define LOG(severity) BASE_LOGGING_MESSAGE_##severity.stream()

// Logs with the errno suffix ": <error text> [<errno>]".
#define PLOG(severity) BASE_LOGGING_MESSAGE_##severity.AppendErrnoText().stream()

// Logs at a severity only known at run time (an int, clamped).
#define LOG_AT_SEVERITY(severity) \
  ::base_logging::LogMessage(__FILE__, __LINE__, (severity)).stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)
#define PLOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::LogMessageVoidify() & PLOG(severity)

#define BASE_LOGGING_COUNTER_STATE()       \
  ([]() -> std::atomic<uint32_t>* {        \
    static std::atomic<uint32_t> count{0}; \
    return &count;                         \
  }())

// The first n times this statement runs.
#define LOG_FIRST_N(severity, n) \
  LOG_IF(severity, ::base_logging::ShouldLogFirstN(BASE_LOGGING_COUNTER_STATE(), (n)))
// Runs 1, n+1, 2n+1, ... of this statement.
#define LOG_EVERY_N(severity, n) \
  LOG_IF(severity, ::base_logging::ShouldLogEveryN(BASE_LOGGING_COUNTER_STATE(), (n)))
// Runs 1, 2, 4, 8, ... of this statement.
#define LOG_EVERY_POW_2(severity) \
  LOG_IF(severity, ::base_logging::ShouldLogEveryPow2(BASE_LOGGING_COUNTER_STATE()))
// At most once per `seconds` (a double).
#define LOG_EVERY_N_SEC(severity, seconds)                                                    \
  LOG_IF(severity,                                                                            \
         ::base_logging::ShouldLogEveryNSec(([]() -> ::base_logging::LogEveryNSecState* {     \
                                              static ::base_logging::LogEveryNSecState state; \
                                              return &state;                                  \
                                            }()),                                             \
                                            (seconds)))

// VLOG(n) << ...: an INFO message with verbosity n, written when verbose
// level n is on for this file (flags v and vmodule; see base/vlog_is_on.h).
#define VLOG(verboselevel)                    \
  !VLOG_IS_ON(verboselevel)                   \
      ? (void)0                               \
      : ::base_logging::LogMessageVoidify() & \
            ::base_logging::LogMessage(__FILE__, __LINE__, 0).SetVerbosity(verboselevel).stream()
#define VLOG_IF(verboselevel, condition)      \
  !((condition) && VLOG_IS_ON(verboselevel))  \
      ? (void)0                               \
      : ::base_logging::LogMessageVoidify() & \
            ::base_logging::LogMessage(__FILE__, __LINE__, 0).SetVerbosity(verboselevel).stream()

// --- Checks -----------------------------------------------------------------

// CHECK(condition) << ...: when false, logs "Check failed: <condition> " and
// the extra text at FATAL and aborts. Always on, in every build mode.
#define CHECK(condition)                   \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__, #condition).stream()

// Like CHECK, with the errno suffix.
#define PCHECK(condition)                  \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__, #condition).AppendErrnoText().stream()

// Like CHECK, but ends with _exit(1) and no stack.
#define QCHECK(condition)                  \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  ::base_logging::LogMessageQuietlyFatal(__FILE__, __LINE__, #condition).stream()

#define BASE_LOGGING_CHECK_OP(fatal_class, name, op, val1, val2)                    \
  while (::std::string* base_logging_check_failure = ::base_logging::name##Impl(    \
             ::base_logging::GetReferenceableValue(val1),                           \
             ::base_logging::GetReferenceableValue(val2), #val1 " " #op " " #val2)) \
  ::base_logging::fatal_class(__FILE__, __LINE__, *base_logging_check_failure).stream()

// CHECK_EQ(a, b) << ...: on failure logs "Check failed: a == b (<a> vs. <b>) ".
// Each operand is evaluated exactly once.
#define CHECK_EQ(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageFatal, Check_EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageFatal, Check_NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageFatal, Check_LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageFatal, Check_LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageFatal, Check_GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageFatal, Check_GT, >, val1, val2)

#define QCHECK_EQ(val1, val2) \
  BASE_LOGGING_CHECK_OP(LogMessageQuietlyFatal, Check_EQ, ==, val1, val2)
#define QCHECK_NE(val1, val2) \
  BASE_LOGGING_CHECK_OP(LogMessageQuietlyFatal, Check_NE, !=, val1, val2)
#define QCHECK_LE(val1, val2) \
  BASE_LOGGING_CHECK_OP(LogMessageQuietlyFatal, Check_LE, <=, val1, val2)
#define QCHECK_LT(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageQuietlyFatal, Check_LT, <, val1, val2)
#define QCHECK_GE(val1, val2) \
  BASE_LOGGING_CHECK_OP(LogMessageQuietlyFatal, Check_GE, >=, val1, val2)
#define QCHECK_GT(val1, val2) BASE_LOGGING_CHECK_OP(LogMessageQuietlyFatal, Check_GT, >, val1, val2)

#define BASE_LOGGING_CHECK_STROP(func, op, s1, s2)                  \
  while (::std::string* base_logging_check_failure =                \
             ::base_logging::func((s1), (s2), #s1 " " #op " " #s2)) \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__, *base_logging_check_failure).stream()

// C-string checks; a null pointer equals only a null pointer.
#define CHECK_STREQ(s1, s2) BASE_LOGGING_CHECK_STROP(CheckStrEq, ==, s1, s2)
#define CHECK_STRNE(s1, s2) BASE_LOGGING_CHECK_STROP(CheckStrNe, !=, s1, s2)
#define CHECK_STRCASEEQ(s1, s2) BASE_LOGGING_CHECK_STROP(CheckStrCaseEq, ==, s1, s2)
#define CHECK_STRCASENE(s1, s2) BASE_LOGGING_CHECK_STROP(CheckStrCaseNe, !=, s1, s2)

// Returns its argument; fails with "'<val>' Must be non-null" when it is null.
#define CHECK_NOTNULL(val) ::base_logging::CheckNotNull(__FILE__, __LINE__, #val, (val))

// --- Debug-only forms -------------------------------------------------------
// In NDEBUG builds the condition and operands are compiled but never run.

#ifdef NDEBUG
#define DLOG(severity) true ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)
#define DLOG_IF(severity, condition) \
  (true || !(condition)) ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)
#define DVLOG(verboselevel) \
  (true || !VLOG_IS_ON(verboselevel)) ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(INFO)
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(val1, val2) \
  while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) \
  while (false) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) \
  while (false) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) \
  while (false) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) \
  while (false) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) \
  while (false) CHECK_GT(val1, val2)
#define DCHECK_STREQ(s1, s2) \
  while (false) CHECK_STREQ(s1, s2)
#define DCHECK_STRNE(s1, s2) \
  while (false) CHECK_STRNE(s1, s2)
#else
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#define DVLOG(verboselevel) VLOG(verboselevel)
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#define DCHECK_STREQ(s1, s2) CHECK_STREQ(s1, s2)
#define DCHECK_STRNE(s1, s2) CHECK_STRNE(s1, s2)
#endif

#endif  // BASE_LOGGING_H_
