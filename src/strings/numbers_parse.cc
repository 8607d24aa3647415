// The parsing half of strings/numbers.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "strings/numbers.h"
#include "strings/string_view_utils.h"

namespace strings {
namespace {

// Tables built by rule at compile time.

// Digit values: '0'-'9' are 0-9, letters of either case 10-35, anything else
// 36 (above every base).
struct DigitValueTable {
  // Indexed by the byte value itself, so every char, including bytes above 127 after the unsigned
  // cast, has an entry.
  unsigned char value[256];
  constexpr DigitValueTable() : value() {
    for (int c = 0; c < 256; ++c) {
      if (c >= '0' && c <= '9') {
        value[c] = static_cast<unsigned char>(c - '0');
      } else if (c >= 'a' && c <= 'z') {
        value[c] = static_cast<unsigned char>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'Z') {
        value[c] = static_cast<unsigned char>(c - 'A' + 10);
      } else {
        // 36 is not below any base from 2 to 36, so the single check `digit >= base` rejects
        // punctuation, space and letters beyond the base alike.
        value[c] = 36;
      }
    }
  }
};
constexpr DigitValueTable kDigitValues;

// The unsigned cast keeps bytes above 127 from indexing below the table. Example: DigitValue('f')
// and DigitValue('F') are 15, DigitValue(' ') is 36.
int DigitValue(char c) { return kDigitValues.value[static_cast<unsigned char>(c)]; }

// For each base, the largest value that can still be multiplied by it.
struct BaseLimitTable {
  // Indexed directly by base; entries 0 and 1 stay 0 and are never read, since ParseUint64InBase
  // turns base 0 into 8, 10 or 16 and rejects 1 before the lookup.
  uint64_t limit[37];
  constexpr BaseLimitTable() : limit() {
    for (int base = 2; base <= 36; ++base) {
      // Example: for base 10 the limit is 18446744073709551615 / 10 = 1844674407370955161; any
      // result above it overflows when multiplied by 10.
      limit[base] = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base);
    }
  }
};
constexpr BaseLimitTable kBaseLimits;

// Hands the view to `convert` as a NUL-terminated text, from a stack buffer
// when it is short. Returns `default_value` when nothing was converted.
template <typename T, typename Convert>
T LeadingOrDefault(absl::string_view text, T default_value, Convert convert) {
  // The C conversions read up to a NUL, which a view need not have, so the text is copied: up to
  // 47 bytes on the stack, longer ones on the heap. A NUL inside the view ends the text there.
  char small[48];
  std::string large;
  const char* start;
  if (text.size() < sizeof(small)) {
    if (!text.empty()) memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    start = small;
  } else {
    large.assign(text.data(), text.size());
    start = large.c_str();
  }
  char* end = nullptr;
  const T value = convert(start, &end);
  // `end == start` means nothing was consumed, which covers empty and all-space texts: "abc" gives
  // the default, "12abc" gives 12.
  return end == start ? default_value : value;
}

// The 32-bit conversions keep the C library's clamping at the 32-bit limits
// also where `long` is 64 bits wide.
int32_t ConvertInt32(const char* start, char** end, int base) {
  // strtoll already clamps at the 64-bit limits; the result is then clamped again to 32 bits.
  // Example: "3000000000" gives 2147483647, "-3000000000" gives -2147483648.
  const long long value = strtoll(start, end, base);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

uint32_t ConvertUint32(const char* start, char** end, int base) {
  // errno is cleared so that ERANGE can only come from this call, and is restored afterwards,
  // leaving the caller's errno as it was.
  const int saved_errno = errno;
  errno = 0;
  const unsigned long long value = strtoull(start, end, base);
  const bool overflow = errno == ERANGE;
  errno = saved_errno;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // Skips the white space strtoull skipped, to find whether it saw a '-'. A '+' needs no handling,
  // since the value is then taken as read.
  const char* p = start;
  while (absl::ascii_isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '-') {
    // The conversion negated the magnitude; a magnitude beyond 32 bits
    // clamps before the negation.
    const unsigned long long magnitude = 0 - value;
    if (overflow || magnitude > kMax) return kMax;
    return static_cast<uint32_t>(0 - static_cast<uint32_t>(magnitude));
  }
  // Example: "4294967296" fits 64 bits but not 32, so it clamps to 4294967295.
  if (overflow || value > kMax) return kMax;
  return static_cast<uint32_t>(value);
}

}  // namespace

// Base 0 reads "0x1f" as 31 and "010" as 8; the Dec variants below read "010" as 10 and stop at
// the 'x' of "0x1f", giving 0.
int32_t LeadingInt32OrDefault(absl::string_view text, int32_t default_value) {
  return LeadingOrDefault(text, default_value,
                          [](const char* s, char** e) { return ConvertInt32(s, e, 0); });
}

uint32_t LeadingUint32OrDefault(absl::string_view text, uint32_t default_value) {
  return LeadingOrDefault(text, default_value,
                          [](const char* s, char** e) { return ConvertUint32(s, e, 0); });
}

int32_t LeadingDecInt32OrDefault(absl::string_view text, int32_t default_value) {
  return LeadingOrDefault(text, default_value,
                          [](const char* s, char** e) { return ConvertInt32(s, e, 10); });
}

uint32_t LeadingDecUint32OrDefault(absl::string_view text, uint32_t default_value) {
  return LeadingOrDefault(text, default_value,
                          [](const char* s, char** e) { return ConvertUint32(s, e, 10); });
}

int64_t LeadingInt64OrDefault(absl::string_view text, int64_t default_value) {
  // long long is at least 64 bits wide, so strtoll's own clamping already matches int64_t and
  // needs no second clamp.
  return LeadingOrDefault(text, default_value, [](const char* s, char** e) {
    return static_cast<int64_t>(strtoll(s, e, 0));
  });
}

uint64_t LeadingUint64OrDefault(absl::string_view text, uint64_t default_value) {
  return LeadingOrDefault(text, default_value, [](const char* s, char** e) {
    return static_cast<uint64_t>(strtoull(s, e, 0));
  });
}

uint64_t LeadingHexUint64OrDefault(absl::string_view text, uint64_t default_value) {
  return LeadingOrDefault(text, default_value, [](const char* s, char** e) {
    // Base 16 strtoull also accepts an optional "0x" or "0X" before the digits.
    return static_cast<uint64_t>(strtoull(s, e, 16));
  });
}

int64_t LeadingDecInt64OrDefault(absl::string_view text, int64_t default_value) {
  return LeadingOrDefault(text, default_value, [](const char* s, char** e) {
    return static_cast<int64_t>(strtoll(s, e, 10));
  });
}

uint64_t LeadingDecUint64OrDefault(absl::string_view text, uint64_t default_value) {
  return LeadingOrDefault(text, default_value, [](const char* s, char** e) {
    return static_cast<uint64_t>(strtoull(s, e, 10));
  });
}

double LeadingDoubleOrDefault(const char* text, double default_value) {
  if (text == nullptr) return default_value;
  // Cleared so that a nonzero errno afterwards comes from strtod: an overflowing text such as
  // "1e999" sets ERANGE and gives the default.
  errno = 0;
  char* end = nullptr;
  const double value = strtod(text, &end);
  if (end == text || errno != 0) return default_value;
  return value;
}

bool LeadingBoolOrDefault(absl::string_view text, bool default_value) {
  StripLeadingWhitespace(&text);
  size_t n = 0;
  while (n < text.size() && absl::ascii_isalnum(static_cast<unsigned char>(text[n]))) ++n;
  const absl::string_view word = text.substr(0, n);
  // Dispatching on length means each word is compared against the single candidate of that length.
  switch (word.size()) {
    case 1:
      // One-character words compare exactly, with both letter cases listed; any other character
      // breaks out to the default.
      switch (word[0]) {
        case '0':
        case 'n':
        case 'N':
          return false;
        case '1':
        case 'y':
        case 'Y':
          return true;
      }
      break;
    case 2:
      if (absl::EqualsIgnoreCase(word, "no")) return false;
      break;
    case 3:
      if (absl::EqualsIgnoreCase(word, "yes")) return true;
      break;
    case 4:
      if (absl::EqualsIgnoreCase(word, "true")) return true;
      break;
    case 5:
      if (absl::EqualsIgnoreCase(word, "false")) return false;
      break;
  }
  return default_value;
}

// Cleared first so that every early failure return leaves 0 in `*value`.
bool ParseUint64InBase(absl::string_view text, uint64_t* value, int base) {
  *value = 0;
  if (text.data() == nullptr) return false;
  StripWhitespace(&text);
  if (text.empty()) return false;

  bool negative = false;
  // The sign is consumed before the prefix handling, so "-0x5" passes the prefix checks but fails
  // at the negative check below with `*value` still 0.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return false;
  }

  const bool hex_prefix = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (base == 16) {
    if (hex_prefix) {
      text.remove_prefix(2);
      if (text.empty()) return false;
    }
  } else if (base == 0) {
    // A lone "0" keeps its digit so it parses as 0. Otherwise one leading '0' selects octal and is
    // dropped: "017" reads "17" in base 8, giving 15, while "08" stops at the bad digit with 0.
    if (text == "0") {
      base = 8;
    } else if (hex_prefix) {
      text.remove_prefix(2);
      // "0x" with no digits after it fails rather than reading as 0.
      if (text.empty()) return false;
      base = 16;
    } else if (text[0] == '0') {
      text.remove_prefix(1);
      base = 8;
    } else {
      base = 10;
    }
  } else if (base < 2 || base > 36) {
    return false;
  }
  if (negative) return false;

  const uint64_t base64 = static_cast<uint64_t>(base);
  const uint64_t limit = kBaseLimits.limit[base];
  uint64_t result = 0;
  for (const char c : text) {
    const int digit = DigitValue(c);
    // A bad digit ends the parse with the prefix read so far: "12z" in base 10 returns false with
    // 12.
    if (digit >= base) {
      *value = result;
      return false;
    }
    // Above the limit, multiplying alone overflows; otherwise the product fits and is checked
    // against room for the digit. Example, base 10: result 1844674407370955161 with digit 6
    // overflows, with digit 5 gives exactly UINT64_MAX.
    if (result > limit ||
        base64 * result > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) {
      *value = std::numeric_limits<uint64_t>::max();
      return false;
    }
    result = result * base64 + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

bool Hex16ToUint64(absl::string_view text, uint64_t* value) {
  // The length and digit checks reject any sign, prefix or space up front, whatever the conversion
  // itself would take; 16 hexadecimal digits always fit in 64 bits.
  if (text.size() != 16) return false;
  for (const char c : text) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return absl::numbers_internal::safe_strtou64_base(text, value, 16);
}

bool HexToUint128(absl::string_view* text, absl::uint128* value) {
  *value = 0;
  if (text->empty() || text->size() > 32) return false;
  // Digits beyond the last 16 go to the high half, so neither half takes more than 16 digits or
  // overflows. Example: 20 digits put the first 4 in `high` and the last 16 in `low`.
  size_t high_digits = text->size() > 16 ? text->size() - 16 : 0;
  uint64_t high = 0;
  uint64_t low = 0;
  while (!text->empty()) {
    const int digit = DigitValue(text->front());
    // Failing here leaves `*value` at 0 and `*text` starting at the bad digit.
    if (digit >= 16) return false;
    uint64_t& half = high_digits > 0 ? high : low;
    half = half * 16 + static_cast<uint64_t>(digit);
    if (high_digits > 0) --high_digits;
    text->remove_prefix(1);
  }
  *value = absl::MakeUint128(high, low);
  return true;
}

// An empty range checks nothing and gives true.
bool IsAllHexDigits(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

uint64_t ParseSizeWithSuffix(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  // Only the one byte after the digits is read as a suffix: "4kb" gives 4096. A text with no
  // digits, such as "abc", leaves `end` at its start and makes 'a' the suffix.
  const uint64_t number = strtoull(text, &end, 10);
  uint64_t factor = 1;
  const char suffix = *end;
  if (suffix != '\0') {
    switch (absl::ascii_toupper(static_cast<unsigned char>(suffix))) {
      case 'K':
        factor = uint64_t{1} << 10;
        break;
      case 'M':
        factor = uint64_t{1} << 20;
        break;
      case 'G':
        factor = uint64_t{1} << 30;
        break;
      case 'T':
        factor = uint64_t{1} << 40;
        break;
      default:
        ABSL_RAW_LOG(FATAL, "Invalid mnemonic: '%c'; should be one of 'K', 'M', 'G', and 'T'.",
                     suffix);
        return 0;
    }
  }
  // The product wraps modulo 2^64, so a large count with 'T' can give a small result.
  return number * factor;
}

namespace {

// Walks the text of `ScanNumberRange`, which ends at its length or its NUL.
class RangeText {
 public:
  // A negative `length` means the text runs to its NUL.
  RangeText(const char* text, ptrdiff_t length) : text_(text), length_(length) {}

  // With a length, `pos` at or past it ends the text before `text_[pos]` is read; a NUL inside the
  // length also ends it.
  bool AtEnd(ptrdiff_t pos) const { return (length_ >= 0 && pos >= length_) || text_[pos] == '\0'; }
  // The character at `pos`, or NUL at the end.
  char At(ptrdiff_t pos) const { return AtEnd(pos) ? '\0' : text_[pos]; }

  // Reads a bound at `pos`: a '+', '-', '.' or digit and whatever strtod
  // accepts with it. Returns the number of characters read, 0 for none.
  ptrdiff_t ReadBound(ptrdiff_t pos, double* value) const {
    // Requiring a sign, '.' or digit first keeps strtod from skipping white space or reading
    // words: " 5" and "inf" give 0, though "+inf" passes.
    const char c = At(pos);
    if (c != '+' && c != '-' && c != '.' && !absl::ascii_isdigit(static_cast<unsigned char>(c))) {
      return 0;
    }
    const char* start = text_ + pos;
    std::string copy;
    // A text given by length need not end in NUL, so strtod works on a copy ending at the length;
    // the count it returns is the same offset in the original.
    if (length_ >= 0) {
      copy.assign(start, static_cast<size_t>(length_ - pos));
      start = copy.c_str();
    }
    char* end = nullptr;
    const double read = strtod(start, &end);
    if (end == start) return 0;
    *value = read;
    return end - start;
  }

 private:
  const char* text_;
  ptrdiff_t length_;
};

// '\0' is excluded because strchr would find the set's own terminator; a null set matches nothing.
bool IsOneOf(char c, const char* set) { return c != '\0' && set != nullptr && strchr(set, c); }

}  // namespace

bool ScanNumberRange(const char* text, ptrdiff_t length, ptrdiff_t* end, double* lower,
                     double* upper, bool* currency, const NumberRangeOptions& options) {
  const RangeText range(text, length);
  // Open bounds therefore report minus and plus infinity, unless the caller's values are kept.
  if (!options.keep_bounds) {
    *lower = -std::numeric_limits<double>::infinity();
    *upper = std::numeric_limits<double>::infinity();
  }
  // Kept for the "-5" form, which moves the read value to the upper bound and restores this lower
  // one.
  const double saved_lower = *lower;
  // Without `dollar_allowed` no '$' is ever consumed, so `*currency` is then left untouched.
  if (options.dollar_allowed && currency != nullptr) *currency = false;

  ptrdiff_t pos = 0;
  // Just after the last bound read when its text ended in '.', else -1.
  ptrdiff_t after_dot_bound = -1;
  const auto bound_read = [&](ptrdiff_t at, ptrdiff_t n) {
    // Example: "5." read at 0 with n = 2 sets `after_dot_bound` to 2.
    after_dot_bound = range.At(at + n - 1) == '.' ? at + n : -1;
  };
  const char first = range.At(0);
  if (options.compare_prefix_allowed && (first == '<' || first == '>')) {
    // One-sided form: "<7", ">=$3", "<?".
    pos = 1;
    // '=' is consumed without effect, so "<7" and "<=7" both set the upper bound to 7; '>' sets
    // the lower one.
    if (range.At(pos) == '=') ++pos;
    if (options.dollar_allowed && range.At(pos) == '$') {
      ++pos;
      if (currency != nullptr) *currency = true;
    }
    // A prefix with nothing after it, such as "<=", fails.
    if (range.AtEnd(pos)) return false;
    if (options.question_mark_open && range.At(pos) == '?') {
      ++pos;
    } else {
      double bound = 0;
      const ptrdiff_t n = range.ReadBound(pos, &bound);
      if (n == 0) return false;
      bound_read(pos, n);
      pos += n;
      (first == '<' ? *upper : *lower) = bound;
    }
  } else {
    // Two-sided form, first bound.
    bool first_dollar = false;
    if (options.dollar_allowed && range.At(pos) == '$') {
      first_dollar = true;
      ++pos;
    }
    bool have_first = false;
    bool minus_marker = false;
    bool gave_back_dot = false;
    if (options.question_mark_open && range.At(pos) == '?') {
      have_first = true;
      ++pos;
    } else {
      // When '-' is a separator and at most one bound is required, a leading '-' marks "up to"
      // rather than a sign. Example: "-5-10" reads 5, then a separated pair, and the negation
      // below gives -5 to 10.
      if (!first_dollar && IsOneOf('-', options.separator_chars) && options.min_bounds <= 1 &&
          range.At(pos) == '-') {
        minus_marker = true;
        ++pos;
      }
      double bound = 0;
      ptrdiff_t n = range.ReadBound(pos, &bound);
      if (n > 0) {
        bound_read(pos, n);
        have_first = true;
        *lower = bound;
        // Example "1..2": strtod reads "1.", so n drops to 1, leaving both dots for the separator.
        if (IsOneOf('.', options.separator_chars) && range.At(pos + n - 1) == '.') {
          // "1..2": the '.' strtod took may start the separator.
          --n;
          gave_back_dot = true;
        }
        pos += n;
      }
    }
    if (!have_first) {
      if (options.min_bounds >= 2) return false;
      // A '$' without a number after it is given back, leaving `pos` before it.
      if (first_dollar) {
        --pos;
        first_dollar = false;
      }
    }

    // Separator.
    bool separated = false;
    const char c = range.At(pos);
    // A single '.' separates only when another separator character follows it; ".." is one
    // separator, and after a given-back dot "1...2" also separates.
    if (IsOneOf(c, options.separator_chars)) {
      if (c != '.') {
        separated = true;
        ++pos;
      } else if (range.At(pos + 1) == '.') {
        separated = true;
        pos += 2;
        if (gave_back_dot && range.At(pos) == '.') ++pos;
      } else if (IsOneOf(range.At(pos + 1), options.separator_chars)) {
        separated = true;
        ++pos;
      }
    }

    if (separated) {
      if (minus_marker && have_first) *lower = -*lower;
      bool second_dollar = false;
      // "$3-$7" and "$3-7" are both accepted; with no first bound, a '$' may still come before the
      // second.
      if (range.At(pos) == '$' && (first_dollar || (!have_first && options.dollar_allowed))) {
        second_dollar = true;
        ++pos;
      }
      bool have_second = false;
      if (options.question_mark_open && range.At(pos) == '?') {
        have_second = true;
        ++pos;
      } else {
        double bound = 0;
        const ptrdiff_t n = range.ReadBound(pos, &bound);
        if (n > 0) {
          bound_read(pos, n);
          have_second = true;
          *upper = bound;
          pos += n;
        }
      }
      // An open '?' bound counts as present.
      const uint32_t present = (have_first ? 1u : 0u) + (have_second ? 1u : 0u);
      if (present < options.min_bounds) return false;
      // A trailing '$' without a bound is given back, so the range ends before it.
      if (second_dollar && !have_second) {
        --pos;
        second_dollar = false;
      }
      if (currency != nullptr && (first_dollar || second_dollar)) *currency = true;
    } else {
      // No separator followed, so the dot given back to the separator check belongs to the bound
      // again: "5." ends after its dot.
      if (gave_back_dot) ++pos;
      // Example "-5": lower returns to the saved value (minus infinity by default) and upper
      // becomes 5.
      if (minus_marker && have_first) {
        // "-5": up to 5.
        *upper = *lower;
        *lower = saved_lower;
      } else if (options.needs_separator || options.min_bounds >= 2 ||
                 (options.min_bounds == 1 && !have_first)) {
        return false;
      }
      // A '$' before a lone bound is reported like one before either bound
      // of a pair.
      if (currency != nullptr && first_dollar) *currency = true;
    }
  }

  *end = pos;
  // `*end` is already stored, so it is set even when this returns false; `end_chars` are not
  // consulted at the end of the text.
  if (range.AtEnd(pos)) return options.end_of_text_ok;
  const char next = range.At(pos);
  if (!IsOneOf(next, options.end_chars)) return false;
  // A '.' that ended the last bound read is given back to what follows the
  // range, as "5.." is 5 followed by "..". Nothing else is: the end never
  // moves into a bound, a '?' or a separator.
  if (next == '.' && pos == after_dot_bound) --*end;
  return true;
}

int NaturalOrderCompare(absl::string_view a, absl::string_view b, bool leading_zeros) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    if (absl::ascii_isdigit(ca) && absl::ascii_isdigit(cb)) {
      // Leading zeros are skipped so that runs compare by value: "007" and "7" both have one
      // significant digit.
      size_t start_a = i;
      size_t start_b = j;
      while (start_a < a.size() && a[start_a] == '0') ++start_a;
      while (start_b < b.size() && b[start_b] == '0') ++start_b;
      size_t end_a = start_a;
      size_t end_b = start_b;
      while (end_a < a.size() && absl::ascii_isdigit(static_cast<unsigned char>(a[end_a]))) {
        ++end_a;
      }
      while (end_b < b.size() && absl::ascii_isdigit(static_cast<unsigned char>(b[end_b]))) {
        ++end_b;
      }
      const size_t digits_a = end_a - start_a;
      const size_t digits_b = end_b - start_b;
      // With leading zeros skipped, more digits means a larger number: "file100" > "file99".
      if (digits_a != digits_b) return digits_a < digits_b ? -1 : 1;
      // Equal lengths make byte order equal numeric order; zero digits means both runs were all
      // zeros, as in "00" against "0".
      const int order =
          digits_a == 0 ? 0 : memcmp(a.data() + start_a, b.data() + start_b, digits_a);
      if (order != 0) return order < 0 ? -1 : 1;
      if (leading_zeros) {
        const size_t zeros_a = start_a - i;
        const size_t zeros_b = start_b - j;
        // Without `leading_zeros`, "a02" and "a2" compare equal here and the scan continues after
        // both runs.
        if (zeros_a != zeros_b) return zeros_a > zeros_b ? -1 : 1;
      }
      i = end_a;
      j = end_b;
      continue;
    }
    // A digit against a non-digit also compares here as plain unsigned bytes: in "a1" against
    // "ab", '1' is below 'b'.
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // Everything matched up to the shorter text's end, so the longer one is larger: "file" <
  // "file1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int NaturalOrderCompareCStr(const char* a, const char* b, bool leading_zeros) {
  return NaturalOrderCompare(a == nullptr ? absl::string_view() : absl::string_view(a),
                             b == nullptr ? absl::string_view() : absl::string_view(b),
                             leading_zeros);
}

}  // namespace strings
