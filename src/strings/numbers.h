// Conversions between numbers and text.
//
// The formatting half turns numbers into text: shortest round-trip texts for
// floating point, hexadecimal, padded decimal, base-36 and binary-unit texts,
// a fixed date form and $n substitution. The parsing half reads numbers back:
// lenient readers that return the leading number of a text or a default, a
// strict unsigned parser with base handling and overflow detection,
// hexadecimal readers, a size reader with binary-unit suffixes, a scanner for
// numeric ranges such as prices, and a comparison that orders digit runs by
// their numeric value.

#ifndef STRINGS_NUMBERS_H_
#define STRINGS_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/numeric/int128.h"
#include "absl/strings/string_view.h"

namespace strings {

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

// Minimum sizes of the buffers that `DoubleToBuffer` and `FloatToBuffer` fill.
inline constexpr size_t kDoubleToBufferSize = 32;
inline constexpr size_t kFloatToBufferSize = 32;

// Returns the shortest "%g" text of `value` that reads back exactly: the
// 15-digit form when it round-trips, the 17-digit form otherwise (and for
// infinities, NaN and magnitudes near the largest double).
std::string SimpleDtoa(double value);

// Returns the shortest decimal text that reads back as `value`: "0.0001" to
// "0.9999999" and "1" to "99999992" in plain form, exponent form ("5e-05",
// "1e+08") outside that, and "0", "-0", "inf", "-inf" or "nan".
std::string SimpleFtoa(float value);

// As `SimpleDtoa` and `SimpleFtoa`, writing the NUL-terminated text into
// `buffer`, which holds at least `kDoubleToBufferSize` (`kFloatToBufferSize`)
// bytes. Returns `buffer`.
char* DoubleToBuffer(double value, char* buffer);
char* FloatToBuffer(float value, char* buffer);

// Returns "true" or "false".
const char* BoolText(bool value);

// Returns the 16 lower-case hexadecimal digits of `value`, zero-filled.
std::string Uint64ToHex16(uint64_t value);

// Returns the 32 lower-case hexadecimal digits of `value`, high half first.
std::string Uint128ToHex32(absl::uint128 value);

// A short number text held by value, as the view-returning formatters below
// produce it. The text lives in the object's own fixed buffer, so `view()` is
// valid as long as the object; copies carry their own text.
class NumberText {
 public:
  // The widest text: 255 fill characters, which covers every digit string
  // and sign.
  static constexpr size_t kCapacity = 256;

  NumberText() : data_(buffer_ + kCapacity), size_(0) {}
  NumberText(const NumberText& other) { CopyFrom(other); }
  NumberText& operator=(const NumberText& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }

  absl::string_view view() const { return absl::string_view(data_, size_); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend NumberText PointerToHex(const void* pointer);
  friend NumberText PaddedHex(uint64_t value, int width, char fill);
  friend NumberText PaddedDec(uint64_t magnitude, int width, char fill, bool negative);

  // Writes text from the end of the buffer towards its start; the callers
  // stay within `kCapacity` characters.
  void PushFront(char c) {
    *--data_ = c;
    ++size_;
  }
  void CopyFrom(const NumberText& other);

  char* data_;
  size_t size_;
  char buffer_[kCapacity];
};

// Returns "0x" and the lower-case hexadecimal digits of `pointer` without
// leading zeros, or "NULL" for a null pointer.
NumberText PointerToHex(const void* pointer);

// Returns the lower-case hexadecimal digits of `value`, preceded by `fill`
// characters up to `width` characters. `width` is clamped to 0..255.
NumberText PaddedHex(uint64_t value, int width, char fill);

// Returns the decimal digits of `magnitude`, preceded by '-' when `negative`,
// padded to `width` characters (clamped to 0..255). With fill '0' and a
// negative value the sign comes first and the zeros follow it ("-0042");
// otherwise the fill characters precede the sign ("  -42").
NumberText PaddedDec(uint64_t magnitude, int width, char fill, bool negative);

// Writes the lower-case base-36 digits of `value` and a terminating NUL to
// the start of `buffer`, which holds `buf_size` bytes. Returns the number of
// digits, or 0 when they do not fit in `buf_size - 1` bytes (the start of
// `buffer` is then left as it was). A zero size or a null buffer ends the
// process through the raw log.
size_t FormatBase36(uint64_t value, size_t buf_size, char* buffer);

// Returns `value` with a binary unit from two of that unit upwards: "2047",
// "2K", "3M", "5G", "2T", with a leading '-' for negative values.
std::string BinaryUnitText(int64_t value);

// Minimum size of the buffer that `FormatRfc1123Time` fills.
inline constexpr size_t kRfc1123TimeBufferSize = 30;

// Writes the RFC 1123 date of `seconds` since the Unix epoch (0 = now), such
// as "Sun, 06 Nov 1994 08:49:37 GMT", into `buffer`, which holds at least
// `kRfc1123TimeBufferSize` bytes. A time outside -43200 to 32535291599 (noon
// of 31 December 1969 to 1 January 3001) gives "Invalid:" and the decimal
// time instead. Returns `buffer`.
char* FormatRfc1123Time(int64_t seconds, char* buffer);

// Appends `format` to `*dst` with "$0" to "$9" replaced by `args[0]` to
// `args[9]` and "$$" by a single '$'. A format that ends in a lone '$', holds
// '$' before anything but a digit or '$', or names an argument at or above
// `num_args` appends nothing.
void SubstituteAndAppend(std::string* dst, absl::string_view format, const absl::string_view* args,
                         int num_args);

// Removes the leading '0' characters of a text of at least two characters,
// keeping one '0' when the text is all zeros ("007" -> "7", "000" -> "0",
// "0x" -> "x").
void StripLeadingZeros(std::string* text);

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

// Leading-number readers. Each returns the number at the start of `text` as
// the C library's conversion with the given base reads it (leading white
// space and a sign accepted, base 0 recognizing "0x" and octal, out-of-range
// values clamped to the result type), or `default_value` when the conversion
// consumes nothing.
int32_t LeadingInt32OrDefault(absl::string_view text, int32_t default_value);
uint32_t LeadingUint32OrDefault(absl::string_view text, uint32_t default_value);
int32_t LeadingDecInt32OrDefault(absl::string_view text, int32_t default_value);
uint32_t LeadingDecUint32OrDefault(absl::string_view text, uint32_t default_value);
int64_t LeadingInt64OrDefault(absl::string_view text, int64_t default_value);
uint64_t LeadingUint64OrDefault(absl::string_view text, uint64_t default_value);
uint64_t LeadingHexUint64OrDefault(absl::string_view text, uint64_t default_value);
int64_t LeadingDecInt64OrDefault(absl::string_view text, int64_t default_value);
uint64_t LeadingDecUint64OrDefault(absl::string_view text, uint64_t default_value);

// Returns the number at the start of the NUL-terminated `text` as strtod reads
// it, or `default_value` when nothing is read, the value is out of range or
// `text` is null.
double LeadingDoubleOrDefault(const char* text, double default_value);

// Reads the leading word of `text` (after white space, up to the first byte
// that is not an ASCII letter or digit) as a bool: "0", "n", "no", "false"
// give false and "1", "y", "yes", "true" give true, without regard to case.
// Any other word gives `default_value`.
bool LeadingBoolOrDefault(absl::string_view text, bool default_value);

// Parses the whole of `text` (surrounding white space and a '+' allowed) as
// an unsigned number in `base`: 2 to 36, or 0 for "0x" hexadecimal, leading-0
// octal and otherwise decimal; base 16 also takes a "0x" prefix. On failure
// returns false with `*value` holding 0 for a malformed or negative text, the
// digits read so far at a bad digit, and UINT64_MAX on overflow.
bool ParseUint64InBase(absl::string_view text, uint64_t* value, int base);

// Parses exactly 16 hexadecimal digits.
bool Hex16ToUint64(absl::string_view text, uint64_t* value);

// Parses 1 to 32 hexadecimal digits into `*value`, consuming `*text` as the
// digits are read. On failure `*value` is 0 and `*text` may be partly
// consumed.
bool HexToUint128(absl::string_view* text, absl::uint128* value);

// Returns true when each of the `size` bytes at `text` is a hexadecimal digit
// (true for an empty text).
bool IsAllHexDigits(const char* text, size_t size);

// Reads a decimal size with an optional binary-unit suffix: "4k" is 4096,
// "3G" is 3 << 30. The product wraps modulo 2^64. A suffix other than K, M, G
// or T (either case) ends the process through the raw log.
uint64_t ParseSizeWithSuffix(const char* text);

// Options of `ScanNumberRange`.
struct NumberRangeOptions {
  // Characters that may stand between the two bounds.
  const char* separator_chars = "";
  // Rejects a text with a single bound and no separator.
  bool needs_separator = false;
  // Characters that may follow the range.
  const char* end_chars = "";
  // The result when the range runs to the end of the text.
  bool end_of_text_ok = true;
  // A '?' in place of a bound is an open bound.
  bool question_mark_open = false;
  // How many bounds (0, 1 or 2) must be present.
  uint32_t min_bounds = 0;
  // Start from the caller's bounds instead of minus and plus infinity.
  bool keep_bounds = false;
  // A '$' may precede a bound; reported through the currency flag.
  bool dollar_allowed = false;
  // A leading '<', "<=", '>' or ">=" gives a one-sided range.
  bool compare_prefix_allowed = false;
};

// Scans a numeric range such as "5-10", "$3..$7", "-5" (up to 5) or "<=7" at
// the start of `text`, which holds `length` bytes or, with `length` -1, runs
// to its NUL. On success stores the bounds in `*lower` and `*upper` (open
// bounds stay at minus and plus infinity unless `keep_bounds`), the offset
// just after the range in `*end`, and whether a '$' was seen in `*currency`
// (may be null). See `NumberRangeOptions` for what is accepted.
bool ScanNumberRange(const char* text, ptrdiff_t length, ptrdiff_t* end, double* lower,
                     double* upper, bool* currency, const NumberRangeOptions& options);

// Compares `a` and `b` byte by byte, except that runs of decimal digits
// compare by numeric value ("file9" < "file10"). With `leading_zeros`, equal
// numbers order the run with more leading zeros first ("a02" < "a2").
// Returns -1, 0 or 1.
int NaturalOrderCompare(absl::string_view a, absl::string_view b, bool leading_zeros);

// As `NaturalOrderCompare` for NUL-terminated texts; a null pointer counts as
// an empty text.
int NaturalOrderCompareCStr(const char* a, const char* b, bool leading_zeros);

}  // namespace strings

#endif  // STRINGS_NUMBERS_H_
