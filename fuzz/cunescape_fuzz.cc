// The C-style unescaper and the backslash escaping of delimiters, fed
// arbitrary bytes. Input: a byte choosing the delimiter, then the text.
//
// Checked whatever the bytes: unescaping never writes more than the source
// (also in place, with the same result), stops at the first NUL and
// terminates its output; text without a backslash comes through unchanged
// and without errors; whatever Abseil's C escaping makes of the bytes
// unescapes back to them without errors; unescaping a delimiter-escaped text
// gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "base_fuzz_util.h"
#include "fuzz_check.h"
#include "strings/escaping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietBaseLogging();
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // What the unescaper reads: the text up to its first NUL.
  const std::string source = text.substr(0, strlen(text.c_str()));

  // Into a separate buffer of exactly the source's size, then in place.
  std::unique_ptr<char[]> in(new char[source.size() + 1]);
  memcpy(in.get(), source.c_str(), source.size() + 1);
  std::unique_ptr<char[]> out(new char[source.size() + 1]);
  std::vector<std::string> errors;
  const int n = strings::CUnescapeRaw(in.get(), out.get(), &errors);
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= source.size());
  FUZZ_CHECK(out[n] == '\0');
  const std::string unescaped(out.get(), static_cast<size_t>(n));
  std::vector<std::string> in_place_errors;
  const int m = strings::CUnescapeRaw(in.get(), in.get(), &in_place_errors);
  FUZZ_CHECK(m == n && memcmp(in.get(), unescaped.data(), unescaped.size()) == 0);
  FUZZ_CHECK(in_place_errors == errors);
  if (source.find('\\') == std::string::npos) {
    FUZZ_CHECK(unescaped == source && errors.empty());
  }

  std::string into;
  std::vector<std::string> into_errors;
  strings::CUnescapeInto(text, &into, &into_errors);
  FUZZ_CHECK(into == unescaped && into_errors == errors);
  std::string same = text;
  strings::CUnescapeInto(same, &same, nullptr);
  FUZZ_CHECK(same == unescaped);
  FUZZ_CHECK(strings::CUnescape(text) == unescaped);

  // Escaped bytes come back.
  const std::string escaped = absl::CEscape(text);
  std::string back;
  std::vector<std::string> back_errors;
  strings::CUnescapeInto(escaped, &back, &back_errors);
  FUZZ_CHECK(back == text && back_errors.empty());

  // Delimiter escaping is undone by delimiter unescaping.
  std::string delimited;
  strings::BackslashEscapeByte(text, delimiter, &delimited);
  std::string undone;
  strings::BackslashUnescapeByte(delimited, delimiter, &undone);
  FUZZ_CHECK(undone == text);
  const size_t first = strings::FindFirstUnescaped(text, delimiter);
  FUZZ_CHECK(first == absl::string_view::npos || (first < text.size() && text[first] == delimiter));
  return 0;
}
