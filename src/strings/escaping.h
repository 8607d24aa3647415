// Escaping and unescaping of text.
//
// Backslash escaping of one delimiter byte or of a set of them, with a search
// for the first unescaped delimiter: the pieces from which delimited lists
// with backslash escapes are split and joined. C-style unescaping of string
// literals with error collection, a UTF-8 encoder for one code point and
// Base64 without pad characters.

#ifndef STRINGS_ESCAPING_H_
#define STRINGS_ESCAPING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/logging.h"

namespace base_logging {

// A log sink that appends the text of every message it receives to a vector
// of strings. Collects the errors of the unescaping functions below.
class AppendToVectorSink : public absl::LogSink {
 public:
  // `messages` is not owned and may be null, in which case messages are
  // dropped.
  explicit AppendToVectorSink(std::vector<std::string>* messages) : messages_(messages) {}
  ~AppendToVectorSink() override = default;

  void Send(const LogMessageData& entry) override;

 private:
  std::vector<std::string>* messages_;
};

}  // namespace base_logging

namespace strings {

// A set of byte values.
class ByteSet {
 public:
  ByteSet() : words_{0, 0, 0, 0} {}
  // The set of the bytes in `members`.
  explicit ByteSet(absl::string_view members) : ByteSet() {
    for (const char c : members) Add(c);
  }

  void Add(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    words_[b / 64] |= uint64_t{1} << (b % 64);
  }
  bool Contains(char c) const {
    const unsigned char b = static_cast<unsigned char>(c);
    return (words_[b / 64] >> (b % 64)) & 1;
  }

 private:
  uint64_t words_[4];
};

// Appends `text` to `*out` with a backslash before every `delimiter` byte.
// Other backslashes are copied as they are. Here and in the other functions
// that write a string, the input may lie in the output string.
void BackslashEscapeByte(absl::string_view text, char delimiter, std::string* out);

// Appends `text` to `*out` with a backslash before every byte in `delimiters`.
void BackslashEscapeByteSet(absl::string_view text, const ByteSet& delimiters, std::string* out);

// Appends `text` to `*out` with every backslash that precedes a `delimiter`
// byte removed. All other backslashes stay, so this undoes
// `BackslashEscapeByte`.
void BackslashUnescapeByte(absl::string_view text, char delimiter, std::string* out);

// As `BackslashUnescapeByte` for every byte in `delimiters`.
void BackslashUnescapeByteSet(absl::string_view text, const ByteSet& delimiters, std::string* out);

// Returns the offset of the first `delimiter` byte in `text` that no
// backslash escapes, or `absl::string_view::npos`. When the delimiter is the
// backslash itself, a backslash escapes only a following delimiter, and a
// backslash before anything else (or at the end) is the unescaped delimiter.
size_t FindFirstUnescaped(absl::string_view text, char delimiter);

// As `FindFirstUnescaped` for any byte of `delimiters`.
size_t FindFirstUnescapedInSet(absl::string_view text, const ByteSet& delimiters);

// Unescapes the C-style escapes (\n, \x41, \101, \u00e9, \U0001F600, ...) of
// the NUL-terminated `source` into `dest` and NUL-terminates it. Returns the
// number of bytes written before the NUL. The result is never longer than the
// source, so `dest` may be `source` itself.
//
// A malformed escape is skipped and unescaping goes on, except a backslash at
// the very end, which stops it. Each error message is appended to `*errors`
// when `errors` is not null, and logged at ERROR otherwise.
int CUnescapeRaw(const char* source, char* dest, std::vector<std::string>* errors);

// Unescapes `source` (up to its first NUL) into `*dest`, which may be
// `source` itself. Errors as for `CUnescapeRaw`. `dest` must not be null.
void CUnescapeInto(const std::string& source, std::string* dest, std::vector<std::string>* errors);

// Returns the unescaped `source`; errors are logged.
std::string CUnescape(const std::string& source);

// Writes the UTF-8 form of `code_point` (at most 0x10FFFF; not checked) to
// `out`, which holds at least 4 bytes. Returns the number of bytes written.
int EncodeUtf8Char(char* out, uint32_t code_point);

// Replaces `*dest` with the standard Base64 encoding of `src`, without the
// '=' pad characters.
void Base64EscapeUnpadded(absl::string_view src, std::string* dest);

}  // namespace strings

#endif  // STRINGS_ESCAPING_H_
