#include "strings/stringprintf.h"

#include <cstdio>
#include <memory>

namespace strings {

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char space[1024];
  va_list copy;
  va_copy(copy, ap);
  int result = vsnprintf(space, sizeof(space), format, copy);
  va_end(copy);

  if (result >= 0 && result < static_cast<int>(sizeof(space))) {
    dst->append(space, static_cast<size_t>(result));
    return;
  }
  if (result < 0) {
    va_copy(copy, ap);
    result = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (result < 0) return;
  }

  // Long texts are formatted into a block of their own and appended with one
  // growth of `*dst`: an argument may point into `*dst`, whose storage that
  // growth can move.
  const size_t needed = static_cast<size_t>(result);
  std::unique_ptr<char[]> text(new char[needed + 1]);
  va_copy(copy, ap);
  const int written = vsnprintf(text.get(), needed + 1, format, copy);
  va_end(copy);
  if (written < 0 || static_cast<size_t>(written) > needed) return;
  dst->append(text.get(), static_cast<size_t>(written));
}

std::string StringPrintf(const char* format, ...) {
  std::string result;
  va_list ap;
  va_start(ap, format);
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

}  // namespace strings
