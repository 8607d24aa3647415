/*
 * Implements backslash escaping and unescaping of delimiters, and the search for the first
 * unescaped delimiter. All three are templates over a predicate that tests either one byte or a
 * ByteSet. The C-style unescaper walks a read pointer and a write pointer through the text, and
 * the write pointer never gets ahead of the read pointer, which lets it work in place. Each
 * malformed escape is reported through a single function, which appends the message to the
 * caller's list or logs it at ERROR. Around these sit a one-code-point UTF-8 encoder, unpadded
 * Base64, and a log sink that gathers message texts.
 */
#include "strings/escaping.h"

#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/internal/escaping.h"
#include "strings/internal/aliasing.h"

namespace base_logging {

void AppendToVectorSink::Send(const LogMessageData& entry) {
  // Only the message text is stored, not the file, line or severity.
  if (messages_ != nullptr) messages_->emplace_back(entry.text());
}

}  // namespace base_logging

namespace strings {
namespace {

// Escapes and the search share one walk, parameterized by the delimiter test.
struct SingleByte {
  char delimiter;
  bool operator()(char c) const { return c == delimiter; }
};

struct InSet {
  // A reference, so the ByteSet must outlive the predicate. Each public wrapper uses it only
  // within its own call.
  const ByteSet& set;
  bool operator()(char c) const { return set.Contains(c); }
};

// The escapes append byte by byte, so a text that lies in `*out` is read
// from a copy: the first growth of `*out` would free it.
template <typename IsDelimiter>
void Escape(absl::string_view text, IsDelimiter is_delimiter, std::string* out) {
  std::string copy;
  text = internal::ApartFrom(*out, text, &copy);
  for (const char c : text) {
    if (is_delimiter(c)) out->push_back('\\');
    out->push_back(c);
  }
}

template <typename IsDelimiter>
void Unescape(absl::string_view text, IsDelimiter is_delimiter, std::string* out) {
  std::string copy;
  text = internal::ApartFrom(*out, text, &copy);
  // True after a backslash whose meaning depends on the next byte.
  bool pending = false;
  for (const char c : text) {
    if (!pending) {
      if (c == '\\') {
        pending = true;
      } else {
        out->push_back(c);
      }
    } else if (is_delimiter(c)) {
      out->push_back(c);
      pending = false;
    } else {
      // A backslash before a non-delimiter is kept. If that byte is another backslash, pending
      // stays set because the second backslash may escape the next byte. With delimiter ',' the
      // input backslash, backslash, comma yields one backslash and a comma.
      out->push_back('\\');
      if (c != '\\') {
        out->push_back(c);
        pending = false;
      }
    }
  }
  // A lone backslash at the end is kept unchanged.
  if (pending) out->push_back('\\');
}

template <typename IsDelimiter>
size_t FindUnescaped(absl::string_view text, IsDelimiter is_delimiter) {
  const size_t n = text.size();
  // When the backslash is a delimiter, a backslash can escape only a following delimiter.
  // Otherwise a backslash hides whatever byte follows it.
  if (is_delimiter('\\')) {
    // A backslash escapes only a following delimiter; otherwise it is itself
    // the first unescaped delimiter.
    for (size_t i = 0; i < n;) {
      if (text[i] == '\\') {
        // The backslash and the delimiter after it count as one escaped pair. For example, in a,
        // backslash, backslash, backslash, the pair at 1 is skipped and the last backslash, at 3,
        // is returned.
        if (i + 1 < n && is_delimiter(text[i + 1])) {
          i += 2;
          continue;
        }
        return i;
      }
      if (is_delimiter(text[i])) return i;
      ++i;
    }
    return absl::string_view::npos;
  }
  for (size_t i = 0; i < n;) {
    if (text[i] == '\\') {
      // A final backslash pushes i past n, and the loop condition then ends the search with npos.
      i += 2;  // Skips whatever byte the backslash escapes.
    } else if (is_delimiter(text[i])) {
      return i;
    } else {
      ++i;
    }
  }
  return absl::string_view::npos;
}

// Source lines under which the unescaping errors are reported.
constexpr int kLineSurrogate = 16;
constexpr int kLineTrailingBackslash = 209;
constexpr int kLineOctalRange = 238;
constexpr int kLineHexAtEnd = 251;
constexpr int kLineHexNonDigit = 253;
constexpr int kLineHexRange = 263;
constexpr int kLineShortU4 = 281;
constexpr int kLineUnicodeLimit = 307;
constexpr int kLineShortU8 = 316;
constexpr int kLineUnknownEscape = 332;
constexpr int kLineNullDest = 371;
constexpr char kSourceFile[] = "strings/escaping.cc";

// Reports one unescaping error. With an error list the text goes straight
// into it, so that no logging state (minloglevel, a message sent from inside
// a log sink) can keep an error from the caller who asked for them.
void ReportError(std::vector<std::string>* errors, int line, const std::string& message) {
  if (errors != nullptr) {
    errors->push_back(message);
    return;
  }
  // The message is logged at ERROR under this file's name and the given line.
  base_logging::LogMessage(kSourceFile, line, base_logging::ERROR).stream() << message;
}

// The cast to unsigned char keeps bytes at or above 0x80 out of the negative range that the
// classifier must not see.
bool IsHex(char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); }

// The caller must have checked IsHex. For example, 'B' becomes 'b', and 'b' - 'a' + 10 = 11.
uint32_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>(absl::ascii_tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

bool IsSurrogate(uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

}  // namespace

void BackslashEscapeByte(absl::string_view text, char delimiter, std::string* out) {
  Escape(text, SingleByte{delimiter}, out);
}

void BackslashEscapeByteSet(absl::string_view text, const ByteSet& delimiters, std::string* out) {
  Escape(text, InSet{delimiters}, out);
}

void BackslashUnescapeByte(absl::string_view text, char delimiter, std::string* out) {
  Unescape(text, SingleByte{delimiter}, out);
}

void BackslashUnescapeByteSet(absl::string_view text, const ByteSet& delimiters, std::string* out) {
  Unescape(text, InSet{delimiters}, out);
}

size_t FindFirstUnescaped(absl::string_view text, char delimiter) {
  return FindUnescaped(text, SingleByte{delimiter});
}

size_t FindFirstUnescapedInSet(absl::string_view text, const ByteSet& delimiters) {
  return FindUnescaped(text, InSet{delimiters});
}

// The branch order sets the ranges. Below 0x80 takes 1 byte, below 0x800 takes 2, above 0xFFFF
// takes 4, and the rest take 3. For example, 0x20AC takes 3 bytes: 0xE0|0x2 = 0xE2, then
// 0x80|((0x20AC>>6)&0x3F) = 0x82, then 0x80|0x2C = 0xAC.
int EncodeUtf8Char(char* out, uint32_t code_point) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point > 0xFFFF) {
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
  }
  out[0] = static_cast<char>(0xE0 | (code_point >> 12));
  out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 3;
}

int CUnescapeRaw(const char* source, char* dest, std::vector<std::string>* errors) {
  const char* p = source;
  char* d = dest;
  // Unescaping in place overwrites the source, so the one error that quotes
  // the whole source needs a copy taken first; only a source that ends in a
  // backslash can raise it.
  std::string original;
  if (source == dest) {
    const size_t length = strlen(source);
    if (length > 0 && source[length - 1] == '\\') original.assign(source, length);
    while (*p != '\0' && *p != '\\') ++p;
    d += p - source;
  }

  while (*p != '\0') {
    if (*p != '\\') {
      *d++ = *p++;
      continue;
    }
    ++p;  // The backslash.
    const char c = *p;
    switch (c) {
      // Unlike the other errors, this one ends the walk. The output so far is NUL-terminated and
      // its length returned.
      case '\0': {
        ReportError(errors, kLineTrailingBackslash,
                    "String cannot end with \\: " + (source == dest ? original : source));
        *d = '\0';
        return static_cast<int>(d - dest);
      }
      case 'n':
        *d++ = '\n';
        ++p;
        break;
      case 'r':
        *d++ = '\r';
        ++p;
        break;
      case 't':
        *d++ = '\t';
        ++p;
        break;
      case 'v':
        *d++ = '\v';
        ++p;
        break;
      case 'f':
        *d++ = '\f';
        ++p;
        break;
      case 'b':
        *d++ = '\b';
        ++p;
        break;
      case 'a':
        *d++ = '\a';
        ++p;
        break;
      case '\\':
      case '\'':
      case '"':
      case '?':
        *d++ = c;
        ++p;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        const char* start = p;
        uint32_t value = 0;
        // At most three octal digits are read, so \18 gives byte 1 followed by a literal '8'.
        // Three digits can reach 0777, which is why the range is checked: \400 is 256 and is
        // reported.
        for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; ++i, ++p) {
          value = value * 8 + static_cast<uint32_t>(*p - '0');
        }
        if (value > 0xFF) {
          ReportError(errors, kLineOctalRange,
                      "Value of \\" + std::string(start, p) + " exceeds 8 bits");
        } else {
          *d++ = static_cast<char>(value);
        }
        break;
      }
      case 'x':
      case 'X': {
        const char* start = p;
        ++p;
        if (*p == '\0') {
          ReportError(errors, kLineHexAtEnd, "String cannot end with \\x");
          break;
        }
        if (!IsHex(*p)) {
          ReportError(errors, kLineHexNonDigit,
                      "\\x cannot be followed by a non-hex digit: \\" + std::string(start, 2));
          break;  // Goes on with the byte after the x.
        }
        uint32_t value = 0;
        // No digit limit applies, so leading zeros are allowed (\x0041 gives 0x41). A long run
        // such as \x100 is reported as a whole and skipped entirely.
        for (; IsHex(*p); ++p) value = value * 16 + HexValue(*p);
        if (value > 0xFF) {
          ReportError(errors, kLineHexRange,
                      "Value of \\" + std::string(start, p) + " exceeds 8 bits");
        } else {
          *d++ = static_cast<char>(value);
        }
        break;
      }
      case 'u': {
        const char* start = p;
        ++p;
        uint32_t value = 0;
        int digits = 0;
        for (; digits < 4 && IsHex(*p); ++digits, ++p) value = value * 16 + HexValue(*p);
        if (digits < 4) {
          ReportError(errors, kLineShortU4,
                      "\\u must be followed by 4 hex digits: \\" + std::string(start, p));
        } else if (IsSurrogate(value)) {
          ReportError(errors, kLineSurrogate,
                      "surrogate character (0xD800-DFFF): \\" + std::string(start, p));
        } else {
          d += EncodeUtf8Char(d, value);
        }
        break;
      }
      case 'U': {
        const char* start = p;
        ++p;
        uint32_t value = 0;
        int digits = 0;
        bool over_limit = false;
        for (; digits < 8 && IsHex(*p); ++digits, ++p) {
          value = value * 16 + HexValue(*p);
          // The limit is checked after each digit, so the error quotes only the digits read so
          // far. p is advanced here because break skips the loop's own increment. For \U12345678,
          // the value passes 0x10FFFF at the sixth digit, the error quotes \U123456, and "78" is
          // then copied as text.
          if (value > 0x10FFFF) {
            over_limit = true;
            ++p;
            break;
          }
        }
        if (over_limit) {
          ReportError(errors, kLineUnicodeLimit,
                      "Value of \\" + std::string(start, p) + " exceeds Unicode limit (0x10FFFF)");
        } else if (digits < 8) {
          ReportError(errors, kLineShortU8,
                      "\\U must be followed by 8 hex digits: \\" + std::string(start, p));
        } else if (IsSurrogate(value)) {
          ReportError(errors, kLineSurrogate,
                      "surrogate character (0xD800-DFFF): \\" + std::string(start, p));
        } else {
          d += EncodeUtf8Char(d, value);
        }
        break;
      }
      default:
        // c cannot be NUL here, since that case is handled above. The unknown byte is skipped
        // along with its backslash.
        ReportError(errors, kLineUnknownEscape, std::string("Unknown escape sequence: \\") + c);
        ++p;
        break;
    }
  }
  *d = '\0';
  return static_cast<int>(d - dest);
}

void CUnescapeInto(const std::string& source, std::string* dest, std::vector<std::string>* errors) {
  if (dest == nullptr) {
    base_logging::LogMessageFatal failure(kSourceFile, kLineNullDest, "dest");
  }
  // The extra byte holds the NUL that CUnescapeRaw writes after the output.
  dest->resize(source.size() + 1);
  // When `source` is `*dest`, this is the same buffer, now NUL-terminated.
  const int length = CUnescapeRaw(source.c_str(), &(*dest)[0], errors);
  // The result is trimmed to the unescaped length, which drops the NUL and any leftover source
  // bytes.
  dest->resize(static_cast<size_t>(length));
}

std::string CUnescape(const std::string& source) {
  std::string dest;
  CUnescapeInto(source, &dest, nullptr);
  return dest;
}

void Base64EscapeUnpadded(absl::string_view src, std::string* dest) {
  // The encoder sizes `*dest` before it reads `src`.
  std::string copy;
  // Copies src first when it lies in *dest.
  src = internal::ApartFrom(*dest, src, &copy);
  absl::strings_internal::Base64EscapeInternal(reinterpret_cast<const unsigned char*>(src.data()),
                                               src.size(), dest, /*do_padding=*/false,
                                               absl::strings_internal::kBase64Chars);
}

}  // namespace strings
