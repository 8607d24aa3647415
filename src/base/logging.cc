/*
 * Builds, formats and routes log messages and the texts of failed checks. A LogMessage allocates a
 * LogMessageData, and its stream writes into the data's fixed buffer. The destructor calls Flush,
 * which applies minloglevel and the errno suffix. SendToLog then writes the formatted line to
 * stderr when the flags ask for it, keeps the first fatal text in a static buffer, hands the
 * message to its own and the registered sinks, and ends the process for FATAL. A thread-local flag
 * sends messages logged during that sending straight to descriptor 2. Process-wide state lives in
 * globals behind constant-initialized mutexes or atomics.
 */
#include "base/logging.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/sysinfo.h"
#include "platform/base_system.h"

// This unit's flags carry the unit's name, whichever layer registers them.
#define ORVANE_FLAG_FILE "base/logging"
#include "base/flag_file.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace logging_internal {

// Copies only what fits in the space left before epptr() and returns that count. When it is less
// than n, std::ostream::write sets badbit, so a message longer than the buffer is cut at the
// buffer's end and later insertions are skipped.
std::streamsize SpanStreambuf::xsputn(const char* s, std::streamsize n) {
  const std::streamsize room = epptr() - pptr();
  const std::streamsize count = std::min(n, room);
  if (count > 0) {
    memcpy(pptr(), s, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
  }
  return count;
}

}  // namespace logging_internal
ABSL_NAMESPACE_END
}  // namespace absl

namespace base_logging {
namespace {

// The mutexes live for the whole process so that logging stays safe while
// other static objects are destroyed at exit.
ABSL_CONST_INIT absl::Mutex sink_list_mutex(absl::kConstInit);
ABSL_CONST_INIT absl::Mutex send_mutex(absl::kConstInit);
ABSL_CONST_INIT absl::Mutex statistics_mutex(absl::kConstInit);

// The list is allocated on first registration; until then a null pointer stands for "no registered
// sinks".
std::vector<absl::LogSink*>* registered_sinks ABSL_GUARDED_BY(sink_list_mutex) = nullptr;

// Both arrays are indexed by a normalized severity, so every index stays below NUM_SEVERITIES.
uint64_t message_counts[NUM_SEVERITIES] ABSL_GUARDED_BY(statistics_mutex) = {};
uint64_t byte_counts[NUM_SEVERITIES] ABSL_GUARDED_BY(statistics_mutex) = {};

// Key of log_backtrace_at; 0 = off. Written by the flag's update callback.
std::atomic<uint64_t> backtrace_key{0};

// Until MarkLoggingInitialized stores true, BacktraceCheck does nothing, even when
// log_backtrace_at is set.
std::atomic<bool> logging_initialized{false};

// Set while this thread sends a message: a statement logged from a sink (or
// from anything the sending calls) then takes the raw path.
thread_local bool in_flush = false;

// When this is false, FATAL messages neither claim the fatal slot nor end the process in
// EndIfFatal.
std::atomic<bool> exit_on_fatal{true};
// Set to 1 by the first FATAL message constructed while exit-on-fatal is on; only that message
// copies its text into fatal_message.
std::atomic<int32_t> fatal_claimed{0};

constexpr size_t kFatalMessageSize = 512;
char fatal_message[kFatalMessageSize] = {};

const char* const kSeverityNames[NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR", "FATAL"};

// Writes all of `text` to descriptor 2, resuming after short writes.
void WriteRawToStderr(const char* text, size_t size) {
  // A short write resumes after the bytes already written, and EINTR retries. Any other error
  // drops the rest silently, because there is nowhere left to report it.
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// The error text for `errnum`, as strerror_r gives it.
std::string StrError(int errnum) {
  char buf[256];
  buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant returns a pointer that may point to a static string instead of buf; the XSI
  // variant below returns an error code instead.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  return text != nullptr ? std::string(text) : std::string();
#else
  if (strerror_r(errnum, buf, sizeof(buf)) != 0) {
    snprintf(buf, sizeof(buf), "Unknown error %d", errnum);
  }
  return std::string(buf);
#endif
}

absl::string_view BaseName(absl::string_view file) {
  // Both separators are accepted, so "a/b\\c.cc" gives "c.cc"; a name without either is returned
  // whole.
  const size_t pos = file.find_last_of("/\\");
  return pos == absl::string_view::npos ? file : file.substr(pos + 1);
}

// The key of a FILE:LINE pair, as stored by the log_backtrace_at callback.
uint64_t BacktraceKey(absl::string_view file, int line) {
  uint64_t h = 5381;
  for (char c : file) h = (h * 33) ^ static_cast<unsigned char>(c);
  const uint64_t mixed_line = static_cast<uint32_t>(static_cast<uint32_t>(line) + 0x9E3779B9u);
  h ^= (h << 6) + mixed_line + (h >> 2);
  // 0 means "off" in backtrace_key, so a hash that happens to be 0 is moved to 1 to keep every
  // real FILE:LINE pair active.
  return h == 0 ? 1 : h;
}

void UpdateBacktraceKey(absl::string_view value) {
  const size_t colon = value.rfind(':');
  int line = 0;
  if (colon == absl::string_view::npos || !absl::SimpleAtoi(value.substr(colon + 1), &line)) {
    backtrace_key.store(0, std::memory_order_relaxed);
    return;
  }
  backtrace_key.store(BacktraceKey(value.substr(0, colon), line), std::memory_order_relaxed);
}

// Writes one stack-trace line into the std::ostream `arg`.
void WriteToOstream(const char* text, void* arg) { *static_cast<std::ostream*>(arg) << text; }

void ForwardAbslInternalLog(absl::LogSeverity severity, const char* file, int line,
                            const std::string& message) {
  ForwardInternalLog(static_cast<int>(severity), file, line, message);
}

// Routes Abseil's internal log into this logging. The registration only takes
// effect when no other function was installed first.
const bool internal_log_forwarded = [] {
  absl::raw_logging_internal::RegisterInternalLogFunction(&ForwardAbslInternalLog);
  return true;
}();

}  // namespace
}  // namespace base_logging

// Old-style flags of this unit; the first two take their defaults from the
// environment.
ORVANE_DEFINE_FLAG_IN_FILE(bool, logtostderr, BoolFromEnv("ORVANE_LOGTOSTDERR", true),
                           "log messages go to stderr instead of logfiles", ORVANE_FLAG_FILE);
ORVANE_DEFINE_FLAG_IN_FILE(bool, alsologtostderr, BoolFromEnv("ORVANE_ALSOLOGTOSTDERR", false),
                           "log messages go to stderr in addition to logfiles", ORVANE_FLAG_FILE);
ORVANE_DEFINE_FLAG_IN_FILE(int32, stderrthreshold, 2,
                           "log messages at or above this level are copied to stderr in "
                           "addition to logfiles.  This flag obsoletes --alsologtostderr.  ",
                           ORVANE_FLAG_FILE);

// From here on the flags are defined with ABSL_FLAG and read with absl::GetFlag. The three above
// are read through their FLAGS_ variables.
ABSL_FLAG(int32_t, minloglevel, 0,
          "Messages logged at a lower level than this don't actually get logged anywhere");
ABSL_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory. Has limited applicability "
          "on non-prod platforms.");
ABSL_FLAG(int32_t, logbuflevel, 0,
          "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
          "buffer INFO only; ...). Has limited applicability on non-prod platforms.");
ABSL_FLAG(bool, threaded_logging, true,
          "Moves logging into a separate thread, so that application threads do not get stuck "
          "on slow or busy disks. By default this is not done for messages above WARNING; "
          "--logbuflevel extends it to those. Has limited applicability on non-prod "
          "platforms.");
ABSL_FLAG(std::string, log_backtrace_at, "", "Emit a backtrace when logging at file:linenum.")
    .OnUpdate([] { base_logging::UpdateBacktraceKey(absl::GetFlag(FLAGS_log_backtrace_at)); });
ABSL_FLAG(bool, log_prefix, true, "Prepend the log prefix to the start of each log line");

namespace base_logging {

const char* LogSeverityName(int severity) {
  // Any value outside 0..NUM_SEVERITIES-1 gives "UNKNOWN" instead of reading past the table.
  return (severity >= 0 && severity < NUM_SEVERITIES) ? kSeverityNames[severity] : "UNKNOWN";
}

int NormalizeSeverity(int severity) {
  // Values below INFO become INFO and values above FATAL become ERROR, so a severity is always a
  // valid index into the count arrays.
  if (severity < INFO) return INFO;
  if (severity > FATAL) return ERROR;
  return severity;
}

// --- LogMessageData ---------------------------------------------------------

LogMessageData::LogMessageData() : timestamp_(absl::UnixEpoch()) {
  // Zeroing leaves tm_mday at 0, which is not a valid day, so it is set to 1 to keep the default
  // time a real date.
  memset(&tm_time_, 0, sizeof(tm_time_));
  tm_time_.tm_mday = 1;
  streambuf_.Reset(buffer_, sizeof(buffer_));
}

void LogMessageData::UpdateLocalTime() {
  const time_t seconds = absl::ToTimeT(timestamp_);
  // The struct is cleared first, so fields that localtime_r does not set stay zero.
  memset(&tm_time_, 0, sizeof(tm_time_));
  localtime_r(&seconds, &tm_time_);
}

// --- LogMessage -------------------------------------------------------------

LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno), data_(nullptr), stream_(nullptr) {
  const absl::Time now = absl::Now();
  data_ = new LogMessageData;
  data_->full_filename_ = file != nullptr ? absl::string_view(file) : absl::string_view();
  data_->base_filename_ = BaseName(data_->full_filename_);
  data_->line_ = line;
  data_->prefix_ = true;
  data_->severity_ = NormalizeSeverity(severity);
  data_->verbosity_ = -1;
  data_->timestamp_ = now;
  // The local time is computed once per message, from the same timestamp the prefix uses for
  // microseconds.
  data_->UpdateLocalTime();
  data_->thread_id_ = CurrentThreadId();
  stream_.rdbuf(&data_->streambuf_);
  // boolalpha prints bools as true/false, and showbase prefixes hex and octal values.
  stream_.flags(stream_.flags() | std::ios_base::boolalpha | std::ios_base::showbase);
  if (severity == FATAL && exit_on_fatal.load(std::memory_order_relaxed)) {
    // exchange lets exactly one FATAL message claim the slot, even when several threads fail at
    // once.
    data_->first_fatal_ = fatal_claimed.exchange(1) == 0;
  }
  data_->flushed_ = false;
  data_->errno_suffix_ = false;
  data_->fail_quietly_ = false;
  // The back-trace for a matching FILE:LINE is written at the start of the message text, before
  // the caller's own text.
  BacktraceCheck();
}

LogMessage::~LogMessage() {
  Flush();
  delete data_;
  // Flush runs before the data is freed, and errno is restored last so that nothing afterwards
  // changes it.
  errno = saved_errno_;
}

LogMessage& LogMessage::operator<<(const std::string& text) {
  stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  return *this;
}

LogMessage& LogMessage::operator<<(absl::string_view text) {
  stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  return *this;
}

void LogMessage::BacktraceCheck() {
  if (!logging_initialized.load(std::memory_order_relaxed)) return;
  const uint64_t key = backtrace_key.load(std::memory_order_relaxed);
  if (key == 0) return;
  if (BacktraceKey(data_->base_filename_, data_->line_) != key) return;
  stream_ << " (stacktrace:\n";
  base::DumpStackTrace(1, &WriteToOstream, &stream_);
  stream_ << ") ";
}

LogMessage& LogMessage::SetLocation(absl::string_view file, int line) {
  data_->full_filename_ = file;
  data_->base_filename_ = BaseName(file);
  data_->line_ = line;
  BacktraceCheck();
  return *this;
}

LogMessage& LogMessage::SuppressPrefix() {
  data_->prefix_ = false;
  return *this;
}

LogMessage& LogMessage::AppendErrnoText() {
  data_->errno_suffix_ = true;
  return *this;
}

LogMessage& LogMessage::SetVerbosity(int verbosity) {
  // -1 is kept as "no verbosity"; anything below it is set to 0, so -5 becomes 0.
  data_->verbosity_ = verbosity < -1 ? 0 : verbosity;
  return *this;
}

LogMessage& LogMessage::SetFailQuietly() {
  data_->fail_quietly_ = true;
  return *this;
}

LogMessage& LogMessage::AlsoSendTo(absl::LogSink* sink) {
  data_->extra_sinks_.push_back(sink);
  return *this;
}

// After this, the message skips stderr and the registered sinks and goes to `sink` alone.
LogMessage& LogMessage::SendOnlyTo(absl::LogSink* sink) {
  data_->extra_sinks_.clear();
  data_->extra_sinks_.push_back(sink);
  data_->extra_sinks_only_ = true;
  return *this;
}

LogMessage& LogMessage::SendTo(absl::LogSink* sink, bool also) {
  // With also=false the earlier extra sinks are dropped and the message goes only to the extra
  // sinks. So SendTo(nullptr, false) leaves an empty list, and the message is sent nowhere.
  if (!also) {
    data_->extra_sinks_.clear();
    data_->extra_sinks_only_ = true;
  }
  if (sink != nullptr) data_->extra_sinks_.push_back(sink);
  return *this;
}

void LogMessage::Flush() {
  LogMessageData& d = *data_;
  if (d.flushed_) return;
  // A message below --minloglevel is dropped: it is not sent, not counted and not given its errno
  // suffix.
  if (d.severity_ < absl::GetFlag(FLAGS_minloglevel)) return;
  if (d.errno_suffix_) {
    // std::dec and noshowbase undo any base or showbase the caller left on the stream, so the
    // errno prints as a plain decimal number inside the brackets.
    stream_ << ": " << StrError(saved_errno_) << " [" << std::noshowbase << std::dec << saved_errno_
            << "]";
  }
  d.text_ = d.streambuf_.data();
  if (in_flush) {
    // Logged from inside another message's sending: no sinks, no recursion.
    // The message counts as sent so that a later Flush() does not write it
    // a second time.
    if (!d.extra_sinks_only_) WriteRawToStderr(d.text_.data(), d.text_.size());
    d.flushed_ = true;
    return;
  }
  // The flag is set only around the sending, so any statement logged by a sink or by the stderr
  // write takes the raw path above.
  in_flush = true;
  SendToLog();
  in_flush = false;
  {
    absl::MutexLock lock(&statistics_mutex);
    message_counts[d.severity_] += 1;
    // The byte count adds the base name and the same 30-byte allowance that FormatLogLine reserves
    // for the prefix to the text.
    byte_counts[d.severity_] += d.text_.size() + d.base_filename_.size() + 30;
  }
  d.flushed_ = true;
}

void LogMessage::SendToLog() {
  const LogMessageData& d = *data_;
  if (!d.extra_sinks_only_ &&
      (FLAGS_logtostderr || FLAGS_alsologtostderr || d.severity_ >= FLAGS_stderrthreshold)) {
    const std::string line = FormatLogLine(d);
    // One formatted call, so that lines of concurrent threads do not mix.
    absl::FPrintF(stderr, "%s\n", line);
    // Only INFO is left to stdio buffering; WARNING and above are flushed at once.
    if (d.severity_ > INFO) fflush(stderr);
  }
  // The fatal text is kept before the sinks run and before EndIfFatal ends the process.
  CaptureFatalMessage();
  SendToSinks();
  EndIfFatal();
}

void LogMessage::SendToSinks() {
  const LogMessageData& d = *data_;
  // The reader lock keeps the registered list unchanged while it is walked. With extra_sinks_only_
  // the list is never read, so no lock is taken.
  if (!d.extra_sinks_only_) sink_list_mutex.ReaderLock();
  const std::vector<absl::LogSink*>* registered = d.extra_sinks_only_ ? nullptr : registered_sinks;
  const bool have_registered = registered != nullptr && !registered->empty();
  if (d.extra_sinks_.empty() && !have_registered) {
    if (!d.extra_sinks_only_) sink_list_mutex.ReaderUnlock();
    return;
  }
  // Send calls from concurrent messages are serialized by send_mutex; the Flush calls below run
  // outside it, but still under the reader lock.
  send_mutex.Lock();
  for (absl::LogSink* sink : d.extra_sinks_) sink->Send(d);
  if (have_registered) {
    for (absl::LogSink* sink : *registered) sink->Send(d);
  }
  send_mutex.Unlock();
  for (absl::LogSink* sink : d.extra_sinks_) sink->Flush();
  if (have_registered) {
    for (absl::LogSink* sink : *registered) sink->Flush();
  }
  if (!d.extra_sinks_only_) sink_list_mutex.ReaderUnlock();
}

void LogMessage::CaptureFatalMessage() {
  const LogMessageData& d = *data_;
  if (d.severity_ != FATAL || !exit_on_fatal.load(std::memory_order_relaxed) || !d.first_fatal_) {
    return;
  }
  // The text so far; once the message is sent, that is all of it.
  const absl::string_view text = d.streambuf_.data();
  size_t n = text.size();
  // The copy is capped at 510 bytes, so there is always room for a newline and the terminating
  // NUL. A 600-byte text keeps 510 bytes, gets '\n' at index 510 and NUL at 511; an empty text
  // becomes "\n".
  if (n >= kFatalMessageSize - 1) n = kFatalMessageSize - 2;
  memcpy(fatal_message, text.data(), n);
  if (n == 0 || fatal_message[n - 1] != '\n') fatal_message[n++] = '\n';
  fatal_message[n] = '\0';
}

void LogMessage::EndIfFatal() {
  const LogMessageData& d = *data_;
  if (d.severity_ != FATAL || !exit_on_fatal.load(std::memory_order_relaxed)) return;
  // A quietly fatal message exits with status 1, without a banner, a stack trace or abort.
  if (d.fail_quietly_) _exit(1);
  if (!d.extra_sinks_only_) {
    static const char kBanner[] = "*** Check failure stack trace: ***\n";
    WriteRawToStderr(kBanner, sizeof(kBanner) - 1);
    base::DumpStackTrace(0, &base::WriteToStderr, nullptr);
  }
  // The flag is cleared before abort, so a message logged while the process aborts takes the
  // normal path instead of the raw one.
  in_flush = false;
  abort();
}

// --- Fatal classes ----------------------------------------------------------

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, absl::string_view failure_text)
    : LogMessage(file, line, FATAL) {
  stream() << "Check failed: ";
  stream().write(failure_text.data(), static_cast<std::streamsize>(failure_text.size()));
  stream() << " ";
}

LogMessageFatal::~LogMessageFatal() {
  FlushForFatal();
  // The process ends here even when the exit-on-fatal switch is off.
  abort();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               absl::string_view failure_text)
    : LogMessage(file, line, FATAL) {
  SetFailQuietly();
  stream() << "Check failed: ";
  stream().write(failure_text.data(), static_cast<std::streamsize>(failure_text.size()));
  stream() << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  FlushForFatal();
  _exit(1);
}

// --- Sinks ------------------------------------------------------------------

void RegisterLogSink(absl::LogSink* sink) {
  absl::MutexLock lock(&sink_list_mutex);
  // Registering the same sink twice adds it twice, and it then receives each message twice.
  if (registered_sinks == nullptr) registered_sinks = new std::vector<absl::LogSink*>;
  registered_sinks->push_back(sink);
}

void UnregisterLogSink(absl::LogSink* sink) {
  absl::MutexLock lock(&sink_list_mutex);
  if (registered_sinks == nullptr) return;
  auto it = std::find(registered_sinks->begin(), registered_sinks->end(), sink);
  // Only the first match is removed, so a sink registered twice needs two calls.
  if (it != registered_sinks->end()) registered_sinks->erase(it);
}

// --- Process-wide state -----------------------------------------------------

uint64_t LogMessageCount(int severity) {
  absl::MutexLock lock(&statistics_mutex);
  // The severity is normalized as in Flush, so an out-of-range argument reads the ERROR or INFO
  // count instead of reading past the array.
  return message_counts[NormalizeSeverity(severity)];
}

uint64_t LogByteCount(int severity) {
  absl::MutexLock lock(&statistics_mutex);
  return byte_counts[NormalizeSeverity(severity)];
}

int MarkLoggingInitialized() {
  logging_initialized.store(true, std::memory_order_relaxed);
  return 0;
}

bool LoggingInitialized() { return logging_initialized.load(std::memory_order_relaxed); }

void InitLoggingHook(void* arg) { (void)arg; }

std::string FormatLogLine(const LogMessageData& data) {
  std::string line;
  // There is no prefix when --log_prefix is off, when the message suppressed it, or when its line
  // is -1.
  if (absl::GetFlag(FLAGS_log_prefix) && data.prefix() && data.line() != -1) {
    line.reserve(data.base_filename().size() + 30 + data.text().size());
    const struct tm& t = data.tm_time();
    int64_t micros = absl::ToUnixMicros(data.timestamp()) % 1000000;
    // % keeps the sign, so a timestamp 1 µs before the epoch gives -1, which is corrected to
    // 999999.
    if (micros < 0) micros += 1000000;
    // This yields a prefix like "I0102 03:04:05.000006    123 file.cc:42] ": the first letter of
    // the severity, month and day, time with microseconds, thread id padded to 7, base file name
    // and line.
    absl::StrAppendFormat(&line, "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%u] ",
                          LogSeverityName(data.severity())[0], t.tm_mon + 1, t.tm_mday, t.tm_hour,
                          t.tm_min, t.tm_sec, micros, data.thread_id(), data.base_filename(),
                          static_cast<unsigned>(data.line()));
  }
  line.append(data.text().data(), data.text().size());
  return line;
}

std::vector<std::string> CandidateLogDirectories() {
  std::vector<std::string> dirs;
  const std::string temp = base_platform::TempPath();
  // An empty temp path, or one longer than 260 characters, is not offered.
  if (!temp.empty() && temp.size() <= 260) dirs.push_back(temp);
  dirs.push_back("C:\\tmp\\");
  dirs.push_back("C:\\temp\\");
  // remove_if keeps the order of the remaining entries, so the temp path, if it exists, stays
  // first.
  dirs.erase(
      std::remove_if(dirs.begin(), dirs.end(),
                     [](const std::string& d) { return !base_platform::PathExists(d.c_str()); }),
      dirs.end());
  return dirs;
}

void LogEnumCastError(int value) {
  LogMessage(__FILE__, __LINE__, ERROR).stream() << "enum_cast error for value " << value;
}

void ForwardInternalLog(int severity, const char* file, int line, const std::string& message) {
  {
    LogMessage msg(__FILE__, __LINE__, severity);
    // SetLocation repeats the back-trace check for the caller's location.
    msg.SetLocation(file != nullptr ? absl::string_view(file) : absl::string_view(), line);
    msg << message;
  }
  // Abseil treats the code after a FATAL internal log statement as
  // unreachable. The message ends the process itself unless the exit-on-fatal
  // switch is off; then it ends here, as a LogMessageFatal would.
  if (severity == FATAL) abort();
}

// --- Fatal path -------------------------------------------------------------

void SetExitOnFatal(bool value) { exit_on_fatal.store(value, std::memory_order_relaxed); }

bool ExitOnFatal() { return exit_on_fatal.load(std::memory_order_relaxed); }

void WriteFatalMessage() {
  // Nothing is written until a first FATAL message has filled the buffer.
  if (fatal_message[0] == '\0') return;
  fwrite(fatal_message, 1, strlen(fatal_message), stderr);
  char copy[kFatalMessageSize];
  memcpy(copy, fatal_message, sizeof(copy));
  base_platform::DebuggerOutput(copy);
}

const char* FatalMessage() { return fatal_message; }

void DumpStackAndAbort() {
  base::DumpStackTrace(1, &base::WriteToStderr, nullptr);
  abort();
}

void CheckNotNullFailed(const char* file, int line, const char* names) {
  LogMessageFatal msg(file, line);
  msg.stream() << "Check failed: "
               << "'" << names << "' Must be non-null"
               << " ";
}

// --- Rate-limited logging ---------------------------------------------------

bool ShouldLogFirstN(std::atomic<uint32_t>* count, uint32_t n) {
  // compare_exchange_weak reloads `old` when it fails, so the loop retries until either this call
  // claims one of the first n slots or the count has reached n. This gives true for exactly n
  // calls, even under concurrency.
  uint32_t old = count->load(std::memory_order_relaxed);
  while (old < n) {
    if (count->compare_exchange_weak(old, old + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool ShouldLogEveryN(std::atomic<uint32_t>* count, uint32_t n) {
  // With n=0 nothing is ever logged. Otherwise calls 1, n+1, 2n+1 and so on log; with n=3, the
  // first, fourth and seventh calls return true.
  if (n == 0) return false;
  return count->fetch_add(1, std::memory_order_relaxed) % n == 0;
}

bool ShouldLogEveryPow2(std::atomic<uint32_t>* count) {
  const uint32_t old = count->fetch_add(1, std::memory_order_relaxed);
  // old & (old+1) is 0 when old+1 is a power of two: old = 0, 1, 3, 7 gives true on the 1st, 2nd,
  // 4th and 8th calls.
  return (old & (old + 1)) == 0;
}

bool ShouldLogEveryNSec(LogEveryNSecState* state, double seconds) {
  state->count.store(state->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const int64_t now = absl::base_internal::CycleClock::Now();
  int64_t next = state->next_time.load(std::memory_order_relaxed);
  // Only a thread whose CAS moves next_time forward returns true. A losing thread gets the new
  // next_time back; the loop then ends, because now is no longer past it.
  while (now > next) {
    const int64_t new_next =
        now + static_cast<int64_t>(seconds * absl::base_internal::CycleClock::Frequency());
    if (state->next_time.compare_exchange_weak(next, new_next, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// --- Check-message builders -------------------------------------------------

namespace {

// Only ASCII 0x20 to 0x7E count as printable, so any negative char value is printed as a number.
bool IsPrintable(int code) { return code >= 0x20 && code <= 0x7E; }

template <typename T>
std::string* MakeCheckOpStringImpl(const T& v1, const T& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(builder.FirstOperandStream(), v1);
  MakeCheckOpValueString(builder.SecondOperandStream(), v2);
  return builder.TakeMessage();
}

std::string* CheckStrFailure(const char* s1, const char* s2, const char* exprtext) {
  // The text has the form "exprtext (s1 vs. s2)", and a null string appends nothing. For example,
  // s1 "a", s2 null and exprtext "x == y" give "x == y (a vs. )".
  std::string* text = new std::string(exprtext);
  text->append(" (");
  if (s1 != nullptr) text->append(s1);
  text->append(" vs. ");
  if (s2 != nullptr) text->append(s2);
  text->append(")");
  return text;
}

}  // namespace

void MakeCheckOpValueString(std::ostream* os, char v) {
  const unsigned char code = static_cast<unsigned char>(v);
  if (IsPrintable(code)) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "char value " << static_cast<unsigned>(code);
  }
}

void MakeCheckOpValueString(std::ostream* os, signed char v) {
  if (IsPrintable(v)) {
    (*os) << "'" << static_cast<char>(v) << "'";
  } else {
    (*os) << "signed char value " << static_cast<int>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, unsigned char v) {
  if (IsPrintable(v)) {
    (*os) << "'" << static_cast<char>(v) << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<unsigned>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, std::nullptr_t) { (*os) << "(null)"; }

void MakeCheckOpValueString(std::ostream* os, const char* v) {
  if (v == nullptr) {
    (*os) << "(null)";
  } else {
    (*os) << v;
  }
}

void MakeCheckOpValueString(std::ostream* os, const signed char* v) {
  MakeCheckOpValueString(os, reinterpret_cast<const char*>(v));
}

void MakeCheckOpValueString(std::ostream* os, const unsigned char* v) {
  MakeCheckOpValueString(os, reinterpret_cast<const char*>(v));
}

void MakeCheckOpValueString(std::ostream* os, const void* v) {
  if (v == nullptr) {
    (*os) << "(null)";
  } else {
    (*os) << v;
  }
}

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext)
    : stream_(new std::ostringstream) {
  (*stream_) << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

std::ostream* CheckOpMessageBuilder::SecondOperandStream() {
  (*stream_) << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::TakeMessage() {
  (*stream_) << ")";
  // The caller receives a new heap string; the builder frees only its own stream, in its
  // destructor.
  return new std::string(stream_->str());
}

std::string* MakeCheckOpString(bool v1, bool v2, const char* exprtext) {
  // Each overload formats both operands through the MakeCheckOpValueString overload of its type
  // into "exprtext (v1 vs. v2)".
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(int64_t v1, int64_t v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(uint64_t v1, uint64_t v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(float v1, float v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(double v1, double v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(char v1, char v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(unsigned char v1, unsigned char v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const std::string& v1, const std::string& v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(absl::string_view v1, absl::string_view v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const char* v1, const char* v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const signed char* v1, const signed char* v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const unsigned char* v1, const unsigned char* v2,
                               const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const void* v1, const void* v2, const char* exprtext) {
  return MakeCheckOpStringImpl(v1, v2, exprtext);
}

std::string* CheckStrEq(const char* s1, const char* s2, const char* exprtext) {
  // Two null pointers are equal, and a null pointer never equals a non-null one. A null result
  // means the check passed; a failure returns the text built by CheckStrFailure.
  const bool equal = s1 == s2 || (s1 != nullptr && s2 != nullptr && strcmp(s1, s2) == 0);
  return equal ? nullptr : CheckStrFailure(s1, s2, exprtext);
}

std::string* CheckStrNe(const char* s1, const char* s2, const char* exprtext) {
  // Inverse of CheckStrEq: two nulls, or two strings with the same contents, fail the check.
  const bool differ = s1 != s2 && (s1 == nullptr || s2 == nullptr || strcmp(s1, s2) != 0);
  return differ ? nullptr : CheckStrFailure(s1, s2, exprtext);
}

std::string* CheckStrCaseEq(const char* s1, const char* s2, const char* exprtext) {
  // Same null rules as CheckStrEq, but the comparison ignores ASCII case, so "Abc" equals "aBC".
  const bool equal = s1 == s2 || (s1 != nullptr && s2 != nullptr && strcasecmp(s1, s2) == 0);
  return equal ? nullptr : CheckStrFailure(s1, s2, exprtext);
}

std::string* CheckStrCaseNe(const char* s1, const char* s2, const char* exprtext) {
  const bool differ = s1 != s2 && (s1 == nullptr || s2 == nullptr || strcasecmp(s1, s2) != 0);
  return differ ? nullptr : CheckStrFailure(s1, s2, exprtext);
}

}  // namespace base_logging
