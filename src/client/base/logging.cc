#include "client/base/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/base/instrumentation.h"

namespace kobal {

namespace {

// The process-wide cell holding the current logger. Created with the first
// logger on first use (retried if that construction throws) and never
// destroyed, so that logging during static destruction still finds it.
struct LoggerHolder {
  std::atomic<LoggerImpl*> logger{nullptr};
};

LoggerHolder& Holder() {
  static LoggerHolder* const holder = [] {
    auto cell = std::make_unique<LoggerHolder>();
    cell->logger.store(new LoggerImpl);
    return cell.release();
  }();
  return *holder;
}

constexpr size_t kPrefixArea = 1000;
constexpr size_t kFirstMessageArea = 1000;

bool IsSpace(char c) {
  // The characters \s stands for in the C locale.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool StartsWith(const char* p, const char* end, const char* literal, size_t length) {
  return static_cast<size_t>(end - p) >= length && std::memcmp(p, literal, length) == 0;
}

// When one of the secret-introducing keys starts at `p`, returns where the key
// ends; otherwise null. At most one key can start at a given place: none is a
// prefix of another.
const char* MatchKey(const char* p, const char* end) {
  switch (*p) {
    case 'a':
      if (StartsWith(p, end, "access_token=", 13)) return p + 13;
      [[fallthrough]];
    case 'A': {
      // [Aa]uthorization:\s*[Bb]earer
      if (!StartsWith(p + 1, end, "uthorization:", 13)) return nullptr;
      const char* q = p + 14;
      while (q < end && IsSpace(*q)) ++q;
      if (q < end && (*q == 'B' || *q == 'b') && StartsWith(q + 1, end, "earer", 5)) return q + 6;
      return nullptr;
    }
    case 'r':
      if (StartsWith(p, end, "refresh_token=", 14)) return p + 14;
      return nullptr;
    case 'c':
      if (StartsWith(p, end, "client_secret=", 14)) return p + 14;
      if (StartsWith(p, end, "client_id=", 10)) return p + 10;
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

namespace internal {

const char kRedactionPattern[] =
    "(?:access_token=|refresh_token=|client_secret=|client_id=|[Aa]uthorization:\\s*[Bb]earer)"
    "\\s*(.*?)(?:[&\\s]|$)";

// A single forward pass that gives the matches of kRedactionPattern searched
// repeatedly from the end of each secret. A regular-expression engine that
// backtracks recursively runs out of stack on long lines, and log lines can
// hold whole server replies. Once a key is found the pattern cannot fail: the
// whitespace run is taken whole, and the lazy group stops at the first '&',
// whitespace character or the end ('.' only excludes line terminators, which
// are whitespace).
void RedactSecrets(char* text, size_t length) {
  static constexpr char kReplacement[] = "<Redacted>";
  static constexpr size_t kReplacementLength = sizeof(kReplacement) - 1;
  char* p = text;
  char* const end = text + length;
  while (p < end) {
    const char* key_end = nullptr;
    for (; p < end; ++p) {
      key_end = MatchKey(p, end);
      if (key_end != nullptr) break;
    }
    if (key_end == nullptr) return;
    char* secret = p + (key_end - p);
    while (secret < end && IsSpace(*secret)) ++secret;
    char* secret_end = secret;
    while (secret_end < end && *secret_end != '&' && !IsSpace(*secret_end)) ++secret_end;
    const size_t n = static_cast<size_t>(secret_end - secret);
    std::memcpy(secret, kReplacement, std::min(n, kReplacementLength));
    if (n > kReplacementLength) {
      std::memset(secret + kReplacementLength, ' ', n - kReplacementLength);
    }
    p = secret_end;
  }
}

void InitializeLogger(std::weak_ptr<InstrumentationProvider> sink) {
  LoggerHolder& holder = Holder();
  LoggerImpl* logger = holder.logger.load();
  if (logger == nullptr) {
    logger = new LoggerImpl;
    holder.logger.store(logger);
  }
  logger->SetSink(std::move(sink));
}

void DestroyLogger() { delete Holder().logger.exchange(nullptr); }

}  // namespace internal

LoggerImpl::LoggerImpl() = default;
LoggerImpl::~LoggerImpl() = default;

void LoggerImpl::FormatAndDispatch(LogLevel level, const Location* location, const char* format,
                                   va_list args) {
  char prefix[kPrefixArea];
  const unsigned long long thread_id = CurrentThreadId();
  int prefix_result;
  if (location == nullptr) {
    prefix_result = FormatToBuffer(prefix, sizeof(prefix), "[%llu] ", thread_id);
  } else {
    const char* file = location->file != nullptr ? location->file : "(null)";
    const char* function = location->function != nullptr ? location->function : "(null)";
    if (location->line != 0) {
      prefix_result = FormatToBuffer(prefix, sizeof(prefix), "[%llu] %s:%i:%s ", thread_id, file,
                                     location->line, function);
    } else {
      prefix_result =
          FormatToBuffer(prefix, sizeof(prefix), "[%llu] %s:%s ", thread_id, file, function);
    }
  }
  // A prefix too long for its area is cut to what was written, never read
  // beyond it.
  const size_t prefix_length =
      prefix_result < 0 ? 0 : std::min(static_cast<size_t>(prefix_result), sizeof(prefix) - 1);

  size_t size = prefix_length + kFirstMessageArea;
  std::unique_ptr<char[]> line(new char[size]());
  for (;;) {
    va_list attempt;
    va_copy(attempt, args);
    const int result =
        FormatToBuffer(line.get() + prefix_length, size - prefix_length, format, attempt);
    va_end(attempt);
    if (result < 0) {
      line[prefix_length] = '\0';
      break;
    }
    if (static_cast<size_t>(result) < size - prefix_length) break;
    size = prefix_length + static_cast<size_t>(result) + 1;
    line.reset(new char[size]());
  }

  Redact(line.get() + prefix_length);
  std::memcpy(line.get(), prefix, prefix_length);

  if (std::shared_ptr<InstrumentationProvider> provider = sink_.lock()) {
    provider->Log(level, std::move(line));
    return;
  }
  std::fprintf(stderr, "%s\n", line.get());
  std::fflush(stderr);
}

void LoggerImpl::Redact(char* text) { internal::RedactSecrets(text, std::strlen(text)); }

void LoggerImpl::SetSink(std::weak_ptr<InstrumentationProvider> sink) { sink_ = std::move(sink); }

LogLevel LoggerImpl::LevelForFile(const char* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogLevel level = default_level_.load(std::memory_order_relaxed);
  if (file == nullptr) return level;
  const char* dot = std::strchr(file, '.');
  const size_t name_length = dot != nullptr ? static_cast<size_t>(dot - file) : std::strlen(file);
  for (const auto& [pattern, pattern_level] : file_patterns_) {
    if (MatchesFilePattern(pattern.data(), pattern.size(), file, name_length)) {
      level = pattern_level;
    }
  }
  return level;
}

void LoggerImpl::SetDefaultLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_level_.store(level, std::memory_order_relaxed);
}

void LoggerImpl::AddFilePattern(const std::string& pattern, LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_patterns_.emplace_back(pattern, level);
}

void LoggerImpl::RemoveFilePattern(const std::string& pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_patterns_.erase(
      std::remove_if(file_patterns_.begin(), file_patterns_.end(),
                     [&pattern](const auto& pair) { return pair.first == pattern; }),
      file_patterns_.end());
}

void Logger::SetSeverity(LogLevel level) {
  if (LoggerImpl* logger = GetLogger()) logger->SetDefaultLevel(level);
}

LogLevel Logger::GetSeverity() {
  LoggerImpl* logger = GetLogger();
  return logger != nullptr ? logger->default_level() : LogLevel::kUnassigned;
}

void Logger::AddFilePattern(const std::string& pattern, LogLevel level) {
  if (LoggerImpl* logger = GetLogger()) logger->AddFilePattern(pattern, level);
}

void Logger::RemoveFilePattern(const std::string& pattern) {
  if (LoggerImpl* logger = GetLogger()) logger->RemoveFilePattern(pattern);
}

LoggerImpl* GetLogger() {
  LoggerImpl* logger = Holder().logger.load();
  if (logger == nullptr) {
    std::fprintf(stderr, "WARNING: Kobal %s is being used after Cleanup!\n", "logger");
    std::fflush(stderr);
  }
  return logger;
}

void Logf(LogLevel level, const Location* location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogf(level, location, format, args);
  va_end(args);
}

void VLogf(LogLevel level, const Location* location, const char* format, va_list args) {
  if (LoggerImpl* logger = GetLogger()) logger->FormatAndDispatch(level, location, format, args);
}

int FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return result;
}

int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args) {
  return std::vsnprintf(buffer, size, format, args);
}

bool MatchesFilePattern(const char* pattern, size_t pattern_length, const char* name,
                        size_t name_length) {
  if (pattern_length == 0) return name_length == 0;
  for (size_t i = 0;; ++i) {
    if (i >= name_length) return i == pattern_length - 1 && pattern[i] == '*';
    const char c = pattern[i];
    if (c == '?' || c == name[i]) {
      if (i + 1 == pattern_length) return i + 1 == name_length;
      continue;
    }
    if (c != '*') return false;
    if (i + 1 == pattern_length) return true;
    for (size_t j = i; j < name_length; ++j) {
      if (MatchesFilePattern(pattern + i + 1, pattern_length - i - 1, name + j, name_length - j)) {
        return true;
      }
    }
    return false;
  }
}

}  // namespace kobal
