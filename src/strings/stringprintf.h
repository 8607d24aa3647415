// printf-style formatting into standard strings.

#ifndef STRINGS_STRINGPRINTF_H_
#define STRINGS_STRINGPRINTF_H_

#include <cstdarg>
#include <string>

namespace strings {

// Appends the text that `format` and `ap` give to `*dst`. Texts under 1024
// bytes are formatted on the stack; longer ones into one heap block, then
// appended with a single growth of `*dst`. Arguments may point into `*dst`.
// A formatting error of the C library leaves `*dst` unchanged.
void StringAppendV(std::string* dst, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Returns the text that `format` and the arguments give.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the text that `format` and the arguments give to `*dst`.
void StringAppendF(std::string* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace strings

#endif  // STRINGS_STRINGPRINTF_H_
