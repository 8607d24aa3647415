/*
 * Implements the helpers declared in location.h: log level names, Location construction with its
 * cached level, formatting of a site as text, and the thread name read by CurrentThreadName. The
 * name comes from a thread_local shared pointer, so each thread sees only the record it installed
 * itself.
 */
#include "client/base/location.h"

#include <utility>

#include "client/base/logging.h"
#include "platform/platform.h"

namespace kobal {

namespace {

// Null on every thread until SetCurrentThreadNameRecord installs a name, and null again after the
// thread resets it.
thread_local std::shared_ptr<const std::string> thread_name_record;

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kFine:
      return "FINE";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kNone:
      return "NONE";
    case LogLevel::kUnassigned:
      return "UNASSIGNED";
  }
  // Reached only for values outside the enumeration, for example static_cast<LogLevel>(5) or -1.
  return "";
}

Location::Location(const char* function, const char* file, int32_t line)
    : function(function), file(file), line(line), level(LogLevel::kFine) {
  // Without a logger GetLogger has printed the used-after-Cleanup warning;
  // kFine makes every statement of this site report the misuse again.
  if (LoggerImpl* logger = GetLogger()) level = logger->LevelForFile(file);
}

Location::Location(const char* function, const char* file, int32_t line, LogLevel level)
    : function(function), file(file), line(line), level(level) {}

std::string Location::ToString() const {
  if (file == nullptr) return std::string();
  std::string text(file);
  text += ':';
  text += std::to_string(line);
  text += ':';
  if (function != nullptr) text += function;
  return text;
}

std::string CurrentThreadName() {
  const std::shared_ptr<const std::string>& name = thread_name_record;
  if (name) return *name;
  return "NonKobalThread";
}

namespace internal {

void SetCurrentThreadNameRecord(std::shared_ptr<const std::string> name) {
  thread_name_record = std::move(name);
}

const std::shared_ptr<const std::string>& CurrentThreadNameRecord() { return thread_name_record; }

}  // namespace internal
}  // namespace kobal
