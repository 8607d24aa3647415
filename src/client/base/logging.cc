#include "client/base/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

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
constexpr size_t kScratchArea = 16384;

// The calling thread's scratch area for formatting. The pointer is plain
// thread-local data, valid until the thread ends, so a line logged from
// another thread-local destructor still finds it (or makes a new one).
thread_local char* scratch_area = nullptr;

struct ScratchAreaReleaser {
  ~ScratchAreaReleaser() {
    delete[] scratch_area;
    scratch_area = nullptr;
  }
};

char* ScratchArea() {
  if (scratch_area == nullptr) {
    thread_local ScratchAreaReleaser releaser;
    (void)releaser;
    scratch_area = new char[kScratchArea];
  }
  return scratch_area;
}

bool IsSpace(char c) {
  // The characters \s stands for in the C locale.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsSecretDelimiter(char c) { return c == '&' || IsSpace(c); }

// Every key ends in '=' except the authorization header, whose only ':'
// follows "[Aa]uthorization". Candidates are therefore found by looking for
// '=' and "uthorization:" (memchr and memmem are far faster than a test of
// every character) and checking the text before them. No key contains another key's '=' or
// ':', so the candidate found first is also the key that starts first.

// The start of the '='-terminated key whose '=' is at `equals`, or null.
const char* KeyBeforeEquals(const char* begin, const char* equals) {
  static constexpr struct {
    const char* name;
    size_t length;
  } kKeys[] = {
      {"access_token", 12}, {"refresh_token", 13}, {"client_secret", 13}, {"client_id", 9}};
  for (const auto& key : kKeys) {
    if (static_cast<size_t>(equals - begin) >= key.length &&
        std::memcmp(equals - key.length, key.name, key.length) == 0) {
      return equals - key.length;
    }
  }
  return nullptr;
}

// The end of "[Aa]uthorization:\s*[Bb]earer" when its ':' is at `colon`,
// or null.
const char* AuthorizationEnd(const char* begin, const char* colon, const char* end) {
  static constexpr size_t kLength = 13;  // "Authorization"
  if (static_cast<size_t>(colon - begin) < kLength) return nullptr;
  const char* start = colon - kLength;
  if ((start[0] != 'A' && start[0] != 'a') || std::memcmp(start + 1, "uthorization", 12) != 0) {
    return nullptr;
  }
  const char* p = colon + 1;
  while (p < end && IsSpace(*p)) ++p;
  if (end - p >= 6 && (*p == 'B' || *p == 'b') && std::memcmp(p + 1, "earer", 5) == 0) {
    return p + 6;
  }
  return nullptr;
}

const char* Find(const char* from, const char* end, char c) {
  const void* found = std::memchr(from, c, static_cast<size_t>(end - from));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

// The ':' of the next "uthorization:" that lies wholly at or after `from`,
// or `end`. Colons are common in replies (JSON), so the search is for the
// word's rarest letter, 'z', at index 6 of the word.
const char* FindAuthorizationColon(const char* from, const char* end) {
  static constexpr char kWord[] = "uthorization:";
  static constexpr size_t kWordLength = sizeof(kWord) - 1;
  static constexpr size_t kLetterIndex = 6;
  if (end - from < static_cast<ptrdiff_t>(kWordLength)) return end;
  const char* p = from + kLetterIndex;
  while (end - p > static_cast<ptrdiff_t>(kWordLength - kLetterIndex - 1)) {
    const char* z = static_cast<const char*>(std::memchr(p, 'z', static_cast<size_t>(end - p)));
    if (z == nullptr) break;
    const char* word = z - kLetterIndex;
    if (end - word >= static_cast<ptrdiff_t>(kWordLength) &&
        std::memcmp(word, kWord, kWordLength) == 0) {
      return word + kWordLength - 1;
    }
    p = z + 1;
  }
  return end;
}

// Copies `n` bytes through the C library's memcpy. Kept out of line on
// purpose: where GCC can bound a memcpy's size (below the prefix area, say)
// it expands the copy inline into `rep movsq`, whose start-up cost on some
// CPUs is a large part of a short line; the library copies a few bytes in a
// few cycles on every CPU.
__attribute__((noinline)) void CopyBytes(char* to, const char* from, size_t n) {
  std::memcpy(to, from, n);
}

// Writes the line prefix into `area` (kPrefixArea bytes) and returns its
// length: "[%llu] %s:%i:%s ", "[%llu] %s:%s " for line 0, "[%llu] " without a
// location. Built by hand, as printf would, because it is on every line; a
// prefix too long for the area is cut, never read beyond it.
size_t FormatPrefix(const Location* location, char* area) {
  size_t length = 0;
  auto put = [&](char c) {
    if (length < kPrefixArea - 1) area[length++] = c;
  };
  auto append_text = [&](const char* text) {
    if (text == nullptr) text = "(null)";
    const size_t size = std::strlen(text);
    const size_t room = kPrefixArea - 1 - length;
    const size_t n = size < room ? size : room;
    CopyBytes(area + length, text, n);
    length += n;
  };
  // At most 20 digits, put one by one: a loop of byte stores, no memcpy.
  auto append_number = [&](unsigned long long value, bool negative) {
    char digits[20];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) put('-');
    while (count != 0) put(digits[--count]);
  };
  put('[');
  append_number(CurrentThreadId(), false);
  put(']');
  put(' ');
  if (location != nullptr) {
    append_text(location->file);
    put(':');
    if (location->line != 0) {
      const int64_t line = location->line;
      append_number(static_cast<unsigned long long>(line < 0 ? -line : line), line < 0);
      put(':');
    }
    append_text(location->function);
    put(' ');
  }
  area[length] = '\0';
  return length;
}

// A message split into the pieces of its text: runs of the format's literal
// text and the texts of its arguments, in order.
struct MessagePieces {
  struct Piece {
    const char* text;
    size_t length;
  };
  static constexpr size_t kMaxPieces = 32;
  static constexpr size_t kMaxNumbers = 16;
  Piece pieces[kMaxPieces];
  size_t count = 0;
  size_t length = 0;  // of the whole message
  char numbers[kMaxNumbers][24];
  size_t number_count = 0;
};

// Splits the message of `format` into pieces, as vsnprintf would write it,
// reading each argument once. The C library's formatting costs more than the
// rest of a short line together, and nearly every line needs only the
// conversions handled here: %%, %s, and %d, %i, %u plain or with an l, ll or
// z length, all without flags, width or precision. For any other format this
// returns false, having read some of `args`, and the message is left to
// vsnprintf. The pieces hold no NUL, since %s stops at one.
bool SplitMessage(const char* format, va_list args, MessagePieces* out) {
  auto add = [out](const char* text, size_t length) {
    if (out->count == MessagePieces::kMaxPieces) return false;
    out->pieces[out->count++] = {text, length};
    out->length += length;
    return true;
  };
  auto add_number = [out, &add](unsigned long long value, bool negative) {
    if (out->number_count == MessagePieces::kMaxNumbers) return false;
    char* const digits = out->numbers[out->number_count++];
    size_t i = sizeof(out->numbers[0]);
    do {
      digits[--i] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) digits[--i] = '-';
    return add(digits + i, sizeof(out->numbers[0]) - i);
  };
  auto add_signed = [&add_number](long long value) {
    const bool negative = value < 0;
    // Negated in unsigned arithmetic, which also holds the lowest value.
    const unsigned long long magnitude = negative ? 0 - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    return add_number(magnitude, negative);
  };

  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* percent = std::strchr(p, '%');
      const size_t run = percent != nullptr ? static_cast<size_t>(percent - p) : std::strlen(p);
      if (!add(p, run)) return false;
      p += run;
      continue;
    }
    ++p;  // the '%'
    enum { kInt, kLong, kLongLong, kSize } length = kInt;
    if (*p == 'l') {
      ++p;
      length = kLong;
      if (*p == 'l') {
        ++p;
        length = kLongLong;
      }
    } else if (*p == 'z') {
      ++p;
      length = kSize;
    }
    const char conversion = *p++;
    bool added = false;
    switch (conversion) {
      case '%':
        if (length != kInt) return false;
        added = add(p - 1, 1);
        break;
      case 's': {
        if (length != kInt) return false;
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        added = add(text, std::strlen(text));
        break;
      }
      case 'd':
      case 'i':
        switch (length) {
          case kInt:
            added = add_signed(va_arg(args, int));
            break;
          case kLong:
            added = add_signed(va_arg(args, long));
            break;
          case kLongLong:
            added = add_signed(va_arg(args, long long));
            break;
          case kSize:
            added = add_signed(static_cast<long long>(va_arg(args, ptrdiff_t)));
            break;
        }
        break;
      case 'u':
        switch (length) {
          case kInt:
            added = add_number(va_arg(args, unsigned int), false);
            break;
          case kLong:
            added = add_number(va_arg(args, unsigned long), false);
            break;
          case kLongLong:
            added = add_number(va_arg(args, unsigned long long), false);
            break;
          case kSize:
            added = add_number(va_arg(args, size_t), false);
            break;
        }
        break;
      default:
        return false;  // flags, width, precision, other conversions, or the end
    }
    if (!added) return false;
  }
  // vsnprintf fails on a message longer than its result type can count.
  return out->length <= static_cast<size_t>(std::numeric_limits<int>::max());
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
  char* const end = text + length;
  char* search = text;  // where the next search starts
  const char* next_equals = Find(text, end, '=');
  const char* next_colon = FindAuthorizationColon(text, end);
  while (search < end) {
    // Find the first key at or after `search`.
    const char* key_end = nullptr;
    while (key_end == nullptr) {
      if (next_equals < search) next_equals = Find(search, end, '=');
      if (next_colon < search) next_colon = FindAuthorizationColon(search, end);
      if (next_equals == end && next_colon == end) return;
      if (next_equals < next_colon) {
        if (KeyBeforeEquals(search, next_equals) != nullptr) key_end = next_equals + 1;
        next_equals = Find(next_equals + 1, end, '=');
      } else {
        key_end = AuthorizationEnd(search, next_colon, end);
        next_colon = FindAuthorizationColon(next_colon + 1, end);
      }
    }
    char* secret = text + (key_end - text);
    while (secret < end && IsSpace(*secret)) ++secret;
    char* secret_end = secret;
    while (secret_end < end && !IsSecretDelimiter(*secret_end)) ++secret_end;
    const size_t n = static_cast<size_t>(secret_end - secret);
    std::memcpy(secret, kReplacement, std::min(n, kReplacementLength));
    if (n > kReplacementLength) {
      std::memset(secret + kReplacementLength, ' ', n - kReplacementLength);
    }
    search = secret_end;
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
  const size_t prefix_length = FormatPrefix(location, prefix);
  std::unique_ptr<char[]> line;

  MessagePieces pieces;
  va_list attempt;
  va_copy(attempt, args);
  const bool split = SplitMessage(format, attempt, &pieces);
  va_end(attempt);
  if (split) {
    // The message is written straight into its line, and its length is
    // known: no copy through the scratch area, no search for its end.
    line.reset(new char[prefix_length + pieces.length + 1]);
    char* out = line.get() + prefix_length;
    for (size_t i = 0; i < pieces.count; ++i) {
      std::memcpy(out, pieces.pieces[i].text, pieces.pieces[i].length);
      out += pieces.pieces[i].length;
    }
    *out = '\0';
    internal::RedactSecrets(line.get() + prefix_length, pieces.length);
  } else {
    FormatWithVsnprintf(prefix_length, format, args, &line);
    Redact(line.get() + prefix_length);
  }
  CopyBytes(line.get(), prefix, prefix_length);

  if (std::shared_ptr<InstrumentationProvider> provider = sink_.lock()) {
    provider->Log(level, std::move(line));
    return;
  }
  std::fprintf(stderr, "%s\n", line.get());
  std::fflush(stderr);
}

void LoggerImpl::FormatWithVsnprintf(size_t prefix_length, const char* format, va_list args,
                                     std::unique_ptr<char[]>* line_out) {
  std::unique_ptr<char[]>& line = *line_out;
  // The message is formatted into a per-thread scratch area first and then
  // copied into a line of its exact size. The C library's formatting into an
  // area that is too small is very slow (it produces the rest a few bytes at
  // a time just to count them), so the first attempt gets plenty of room; a
  // longer message is formatted a second time, directly into its line.
  char* const scratch = ScratchArea();
  va_list attempt;
  va_copy(attempt, args);
  int result = FormatToBuffer(scratch, kScratchArea, format, attempt);
  va_end(attempt);
  if (result < 0) {
    line.reset(new char[prefix_length + 1]);
    line[prefix_length] = '\0';
  } else if (static_cast<size_t>(result) < kScratchArea) {
    line.reset(new char[prefix_length + static_cast<size_t>(result) + 1]);
    std::memcpy(line.get() + prefix_length, scratch, static_cast<size_t>(result) + 1);
  } else {
    for (;;) {
      const size_t size = static_cast<size_t>(result) + 1;
      line.reset(new char[prefix_length + size]());
      va_copy(attempt, args);
      result = FormatToBuffer(line.get() + prefix_length, size, format, attempt);
      va_end(attempt);
      if (result < 0) {
        line[prefix_length] = '\0';
        break;
      }
      // Only a text changed by another thread meanwhile needs more room.
      if (static_cast<size_t>(result) < size) break;
    }
  }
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
