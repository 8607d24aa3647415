// Small operations on string views: whitespace stripping that reports how
// much was removed, consuming a view up to a byte or over leading digits,
// ASCII case-insensitive search, common prefix and suffix, and a
// case-insensitive hash for text keys.
//
// Whitespace means the ASCII bytes 0x09-0x0D and 0x20; case folding is ASCII
// only. The operations that take a view pointer narrow the caller's view in
// place and allocate nothing.

#ifndef STRINGS_STRING_VIEW_UTILS_H_
#define STRINGS_STRING_VIEW_UTILS_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"

namespace strings {

// Drops ASCII whitespace from the front of `*text`. Returns the number of
// bytes dropped.
size_t StripLeadingWhitespace(absl::string_view* text);

// Drops ASCII whitespace from the back of `*text`. Returns the number of bytes
// dropped.
size_t StripTrailingWhitespace(absl::string_view* text);

// Drops ASCII whitespace from both ends of `*text`, front first. Returns the
// number of bytes dropped in total.
size_t StripWhitespace(absl::string_view* text);

// Consumes `*text` up to and including the first byte equal to `c`, or the
// whole view when there is none. Returns the number of bytes consumed.
size_t SkipPastChar(absl::string_view* text, char c);

// Consumes the decimal digits at the front of `*text` and stores their value
// in `*value`. Returns false, leaving both `*text` and `*value` untouched,
// when `*text` does not start with a digit or the number does not fit in 64
// bits.
bool ConsumeLeadingDigits(absl::string_view* text, uint64_t* value);

// Returns the offset of the first occurrence of `needle` in `haystack` at or
// after `start`, comparing ASCII letters without regard to case, or
// `absl::string_view::npos` when there is none. An empty needle matches at
// `start` when `start` lies within the haystack.
size_t FindIgnoreCase(absl::string_view haystack, absl::string_view needle, size_t start = 0);

// Returns the leading bytes of `a` that equal the leading bytes of `b`. The
// result points into `a`.
absl::string_view CommonPrefix(absl::string_view a, absl::string_view b);

// Returns the trailing bytes of `a` that equal the trailing bytes of `b`. The
// result ends at the end of `a`; when either view is empty the result is an
// empty view with a null pointer.
absl::string_view CommonSuffix(absl::string_view a, absl::string_view b);

// Returns a 64-bit hash of `text` that ignores ASCII case. The value is fixed
// for the life of the process but differs between processes, so it must never
// be stored or sent.
uint64_t CaseInsensitiveHash(absl::string_view text);

}  // namespace strings

#endif  // STRINGS_STRING_VIEW_UTILS_H_
