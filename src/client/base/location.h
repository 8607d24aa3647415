// Call-site locations, log levels and the identity of the calling thread.
#ifndef KOBAL_CLIENT_BASE_LOCATION_H_
#define KOBAL_CLIENT_BASE_LOCATION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace kobal {

enum class LogLevel : int32_t {
  kFine = 0,
  kInfo = 1,
  kError = 2,
  kNone = 3,
  kUnassigned = 4,
};

// Short spellings for call sites: KOBAL_LOG(kobal::kInfo, ...).
inline constexpr LogLevel kFine = LogLevel::kFine;
inline constexpr LogLevel kInfo = LogLevel::kInfo;
inline constexpr LogLevel kError = LogLevel::kError;
inline constexpr LogLevel kNone = LogLevel::kNone;
inline constexpr LogLevel kUnassigned = LogLevel::kUnassigned;

// "FINE", "INFO", "ERROR", "NONE", "UNASSIGNED"; the empty text for any other
// value.
const char* LogLevelName(LogLevel level);

// One place in the source. Built once per call site (KOBAL_FROM_HERE) and
// copied by value from then on; the texts are static and never owned.
struct Location {
  // Caches the minimum level of `file` from the logger's default level and
  // file patterns. Without a logger (after Instrumentation::Cleanup) the level
  // is kFine, so that every statement reaches Logf and reports the misuse.
  Location(const char* function, const char* file, int32_t line);

  // Builds a location with a given level, without asking the logger.
  Location(const char* function, const char* file, int32_t line, LogLevel level);

  // "file:line:function", or the empty text when there is no file.
  std::string ToString() const;

  const char* function;
  const char* file;  // base name of the source file; may be null
  int32_t line;      // 0 for a location without a line
  LogLevel level;    // minimum level of this call site
};

// The kernel's identifier of the calling thread.
inline uint64_t CurrentThreadId() { return platform::CurrentThreadId(); }

// The name of the executor thread the caller runs on, or "NonKobalThread".
std::string CurrentThreadName();

namespace internal {

// The thread-local name record behind CurrentThreadName(). An executor thread
// installs its name on itself when it starts and clears it (null) when it
// ends; every other thread has none. The record is shared so that a task still
// running after its executor object has gone can read the name safely.
void SetCurrentThreadNameRecord(std::shared_ptr<const std::string> name);
const std::shared_ptr<const std::string>& CurrentThreadNameRecord();

// The text after the last '/' or '\' of a path, or the whole path.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace internal
}  // namespace kobal

// The source file whose name a call site reports. Code split out of another
// file defines this to that file's name before its first include, so that the
// other file's level pattern and log prefix cover its lines too.
#ifndef KOBAL_SOURCE_FILE
#define KOBAL_SOURCE_FILE __FILE__
#endif

// A `const kobal::Location&` for the call site, built on the site's first
// execution (thread-safe static initialisation) and reused afterwards. The
// enclosing function's name is passed in, since __func__ inside the lambda
// would name the lambda.
#define KOBAL_FROM_HERE                                                                        \
  ([](const char* kobal_function_) -> const ::kobal::Location& {                               \
    static constexpr const char* kobal_file_ = ::kobal::internal::BaseName(KOBAL_SOURCE_FILE); \
    static const ::kobal::Location kobal_location_(kobal_function_, kobal_file_, __LINE__);    \
    return kobal_location_;                                                                    \
  }(__func__))

#endif  // KOBAL_CLIENT_BASE_LOCATION_H_
