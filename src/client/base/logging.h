// The process-wide logger: printf-style lines with a thread and call-site
// prefix, credentials redacted in place, handed to the host's instrumentation
// provider or, without one, to standard error.
#ifndef KOBAL_CLIENT_BASE_LOGGING_H_
#define KOBAL_CLIENT_BASE_LOGGING_H_

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/location.h"

namespace kobal {

class InstrumentationProvider;

// The one logger state of the process. Created on first use or by
// Instrumentation::Initialize, destroyed by Instrumentation::Cleanup.
class LoggerImpl {
 public:
  LoggerImpl();
  ~LoggerImpl();
  LoggerImpl(const LoggerImpl&) = delete;
  LoggerImpl& operator=(const LoggerImpl&) = delete;

  // Formats, redacts and hands one line to the sink.
  void FormatAndDispatch(LogLevel level, const Location* location, const char* format,
                         va_list args);

  // Overwrites every secret in the NUL-terminated `text`, keeping its length.
  static void Redact(char* text);

  // Replaces the sink; the logger never owns the provider.
  void SetSink(std::weak_ptr<InstrumentationProvider> sink);

  // The minimum level for a source file's base name (null: the default).
  LogLevel LevelForFile(const char* file);

  void SetDefaultLevel(LogLevel level);
  LogLevel default_level() const { return default_level_.load(std::memory_order_relaxed); }
  void AddFilePattern(const std::string& pattern, LogLevel level);
  void RemoveFilePattern(const std::string& pattern);

 private:
  // Formats the message with vsnprintf into a new line, after room for the
  // prefix; for formats the line formatter leaves to the C library.
  static void FormatWithVsnprintf(size_t prefix_length, const char* format, va_list args,
                                  std::unique_ptr<char[]>* line);

  std::weak_ptr<InstrumentationProvider> sink_;
  std::mutex mutex_;
  // Written under mutex_, read lock-free by Logger::GetSeverity.
  std::atomic<LogLevel> default_level_{LogLevel::kInfo};
  std::vector<std::pair<std::string, LogLevel>> file_patterns_;
};

// Static entry to the logger's level state.
class Logger {
 public:
  Logger() = delete;
  static void SetSeverity(LogLevel level);
  static LogLevel GetSeverity();  // kUnassigned after Instrumentation::Cleanup
  static void AddFilePattern(const std::string& pattern, LogLevel level);
  static void RemoveFilePattern(const std::string& pattern);
};

// The current logger. After Instrumentation::Cleanup this prints the
// used-after-Cleanup warning to standard error and returns null.
LoggerImpl* GetLogger();

// Logs one line. The call site has already made the level test.
void Logf(LogLevel level, const Location* location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VLogf(LogLevel level, const Location* location, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// vsnprintf: writes at most size - 1 characters and a NUL; returns the length
// the whole output needs, or -1 when formatting fails.
int FormatToBuffer(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Wildcard match of a whole name: '?' one character, '*' any run.
bool MatchesFilePattern(const char* pattern, size_t pattern_length, const char* name,
                        size_t name_length);

namespace internal {

// The pattern the redaction reproduces, for comparison in tests and benchmarks.
extern const char kRedactionPattern[];

// Redacts `length` characters of `text` in place (see LoggerImpl::Redact).
void RedactSecrets(char* text, size_t length);

// Lifecycle of the logger, used by Instrumentation.
void InitializeLogger(std::weak_ptr<InstrumentationProvider> sink);
void DestroyLogger();

}  // namespace internal
}  // namespace kobal

// Logs a printf-style line at `level` (kobal::kFine, kInfo or kError) when the
// call site's level allows it. The arguments are not evaluated otherwise.
#define KOBAL_LOG(kobal_level_, ...)                                    \
  do {                                                                  \
    const ::kobal::Location& kobal_log_location_ = KOBAL_FROM_HERE;     \
    if (kobal_log_location_.level <= (kobal_level_)) {                  \
      ::kobal::Logf((kobal_level_), &kobal_log_location_, __VA_ARGS__); \
    }                                                                   \
  } while (false)

#endif  // KOBAL_CLIENT_BASE_LOGGING_H_
