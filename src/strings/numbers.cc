// The formatting half of strings/numbers.

#include "strings/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "absl/base/internal/raw_logging.h"

namespace strings {
namespace {

// Tables built by rule at compile time.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase36Digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

struct TwoDigitTable {
  char text[200];
  constexpr TwoDigitTable() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr TwoDigitTable kTwoDigits;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* DayName(int index) { return index >= 0 && index < 7 ? kDayNames[index] : "Xxx"; }
const char* MonthName(int index) { return index >= 0 && index < 12 ? kMonthNames[index] : "Xxx"; }

// Writes two decimal digits of `value` (0..99) at `out`.
char* PutTwoDigits(int value, char* out) {
  out[0] = kTwoDigits.text[2 * value];
  out[1] = kTwoDigits.text[2 * value + 1];
  return out + 2;
}

// Writes the decimal digits of `value` backwards, ending just before `end`.
// Returns the first digit's position.
char* PutDecimalBackwards(uint64_t value, char* end) {
  while (value >= 100) {
    end -= 2;
    PutTwoDigits(static_cast<int>(value % 100), end);
    value /= 100;
  }
  if (value >= 10) {
    end -= 2;
    PutTwoDigits(static_cast<int>(value), end);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

std::string DecimalText(uint64_t value) {
  char buffer[24];
  char* end = buffer + sizeof(buffer);
  char* start = PutDecimalBackwards(value, end);
  return std::string(start, static_cast<size_t>(end - start));
}

// ---- Shortest float digits ------------------------------------------------

// A decimal number d1.d2d3... x 10^exponent with `count` digits.
struct Decimal {
  char digits[128];
  int count = 0;
  int exponent = 0;
};

// Reads a "%e" text ("d.ddde+XX") into `out`, dropping trailing zero digits.
void ParseScientific(const char* text, Decimal* out) {
  out->count = 0;
  const char* p = text;
  for (; *p != 'e' && *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9' && out->count < static_cast<int>(sizeof(out->digits))) {
      out->digits[out->count++] = *p;
    }
  }
  out->exponent = *p == 'e' ? atoi(p + 1) : 0;
  while (out->count > 1 && out->digits[out->count - 1] == '0') --out->count;
}

// Compares two positive decimals exactly. Returns -1, 0 or 1.
int CompareDecimals(const Decimal& a, const Decimal& b) {
  if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
  const int n = a.count > b.count ? a.count : b.count;
  for (int i = 0; i < n; ++i) {
    const char da = i < a.count ? a.digits[i] : '0';
    const char db = i < b.count ? b.digits[i] : '0';
    if (da != db) return da < db ? -1 : 1;
  }
  return 0;
}

// Compares the decimal `d` with the double `x` exactly (both positive).
int CompareWithDouble(const Decimal& d, double x) {
  // A double's decimal expansion has at most 767 significant digits, but the
  // bounds compared here carry at most 25 significant bits and an exponent of
  // at least -150, which 120 digits hold exactly.
  char text[160];
  snprintf(text, sizeof(text), "%.120e", x);
  Decimal exact;
  ParseScientific(text, &exact);
  return CompareDecimals(d, exact);
}

// Finds the shortest digits whose value lies strictly inside the rounding
// interval of `value` (positive, finite, non-zero): from the midpoint towards
// the neighbour nearer zero to the same distance above. Among the candidates
// of one length the nearest to `value` is taken; the interval is symmetric, so
// when any candidate of a length lies inside, the nearest one does.
void ShortestFloatDigits(float value, Decimal* out) {
  const double v = value;
  const double half_gap = (v - static_cast<double>(std::nextafter(value, 0.0f))) / 2;
  // Both bounds need at most 25 significant bits, so they are exact.
  const double low = v - half_gap;
  const double high = v + half_gap;
  char text[40];
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(text, sizeof(text), "%.*e", precision - 1, v);
    const double read = strtod(text, nullptr);
    ParseScientific(text, out);
    // Rounding to double is monotonic and keeps the bounds, so a read-back
    // strictly between them places the decimal strictly between them; only a
    // read-back equal to a bound needs the exact comparison.
    bool inside = read > low && read < high;
    if (read == low) inside = CompareWithDouble(*out, low) > 0;
    if (read == high) inside = CompareWithDouble(*out, high) < 0;
    if (inside) return;
  }
  // Nine significant digits always lie inside; `out` keeps them regardless.
}

// Writes the shortest text of `value` into `buffer` (kFloatToBufferSize).
void FormatFloat(float value, char* buffer) {
  char* out = buffer;
  if (std::isnan(value)) {
    strcpy(out, "nan");
    return;
  }
  if (value == 0) {
    strcpy(out, std::signbit(value) ? "-0" : "0");
    return;
  }
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  if (std::isinf(value)) {
    strcpy(out, "inf");
    return;
  }

  if (value >= 1.0f && value < 1e8f && value == std::floor(value)) {
    char* end = out + 12;
    char* start = PutDecimalBackwards(static_cast<uint64_t>(value), end);
    memmove(out, start, static_cast<size_t>(end - start));
    out[end - start] = '\0';
    return;
  }

  Decimal d;
  ShortestFloatDigits(value, &d);
  if (value >= 1e-4f && value < 1.0f) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > d.exponent; --i) *out++ = '0';
    memcpy(out, d.digits, static_cast<size_t>(d.count));
    out[d.count] = '\0';
    return;
  }
  if (value >= 1.0f && value < 1e8f) {
    // Not an integer, and no integer lies inside its interval, so the digits
    // have a fraction after the integer part.
    const int integer_digits = d.exponent + 1;
    memcpy(out, d.digits, static_cast<size_t>(integer_digits));
    out += integer_digits;
    *out++ = '.';
    memcpy(out, d.digits + integer_digits, static_cast<size_t>(d.count - integer_digits));
    out[d.count - integer_digits] = '\0';
    return;
  }
  *out++ = d.digits[0];
  if (d.count > 1) {
    *out++ = '.';
    memcpy(out, d.digits + 1, static_cast<size_t>(d.count - 1));
    out += d.count - 1;
  }
  *out++ = 'e';
  int exponent = d.exponent;
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  } else {
    *out++ = '+';
  }
  out = PutTwoDigits(exponent, out);
  *out = '\0';
}

}  // namespace

// ---- Floating point ---------------------------------------------------------

char* DoubleToBuffer(double value, char* buffer) {
  // Ten units in the last place below the largest double: above this the
  // 15-digit text could read back as infinity.
  static const double kMaxForShortForm = 1.7976931348623137e308;
  if (std::fabs(value) <= kMaxForShortForm) {
    snprintf(buffer, kDoubleToBufferSize, "%.*g", 15, value);
    if (strtod(buffer, nullptr) == value) return buffer;
  }
  snprintf(buffer, kDoubleToBufferSize, "%.*g", 17, value);
  return buffer;
}

char* FloatToBuffer(float value, char* buffer) {
  FormatFloat(value, buffer);
  return buffer;
}

std::string SimpleDtoa(double value) {
  char buffer[kDoubleToBufferSize];
  return DoubleToBuffer(value, buffer);
}

std::string SimpleFtoa(float value) {
  char buffer[kFloatToBufferSize];
  return FloatToBuffer(value, buffer);
}

// ---- Fixed texts ------------------------------------------------------------

const char* BoolText(bool value) { return value ? "true" : "false"; }

std::string Uint64ToHex16(uint64_t value) {
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kHexDigits[value & 0xf];
    value >>= 4;
  }
  return text;
}

std::string Uint128ToHex32(absl::uint128 value) {
  return Uint64ToHex16(absl::Uint128High64(value)) + Uint64ToHex16(absl::Uint128Low64(value));
}

// ---- View-returning formatters ---------------------------------------------

void NumberText::CopyFrom(const NumberText& other) {
  size_ = other.size_;
  data_ = buffer_ + kCapacity - size_;
  memcpy(data_, other.data_, size_);
}

NumberText PointerToHex(const void* pointer) {
  NumberText text;
  if (pointer == nullptr) {
    for (const char* p = "LLUN"; *p != '\0'; ++p) text.PushFront(*p);
    return text;
  }
  uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
  do {
    text.PushFront(kHexDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  text.PushFront('x');
  text.PushFront('0');
  return text;
}

namespace {

size_t ClampWidth(int width) {
  if (width < 0) return 0;
  return width > 255 ? 255 : static_cast<size_t>(width);
}

}  // namespace

NumberText PaddedHex(uint64_t value, int width, char fill) {
  NumberText text;
  do {
    text.PushFront(kHexDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  const size_t target = ClampWidth(width);
  while (text.size() < target) text.PushFront(fill);
  return text;
}

NumberText PaddedDec(uint64_t magnitude, int width, char fill, bool negative) {
  NumberText text;
  do {
    text.PushFront(static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  const size_t target = ClampWidth(width);
  if (negative && fill == '0') {
    // The sign stays in front of the zeros.
    while (text.size() + 1 < target) text.PushFront('0');
    text.PushFront('-');
    return text;
  }
  if (negative) text.PushFront('-');
  while (text.size() < target) text.PushFront(fill);
  return text;
}

// ---- Base 36 and binary units -----------------------------------------------

size_t FormatBase36(uint64_t value, size_t buf_size, char* buffer) {
  ABSL_RAW_CHECK(buf_size > 0, "Buffer size must be positive.");
  ABSL_RAW_CHECK(buffer != nullptr, "Output buffer must not be nullptr.");
  char* const end = buffer + buf_size - 1;
  *end = '\0';
  size_t count = 1;
  for (uint64_t rest = value / 36; rest != 0; rest /= 36) ++count;
  if (count > buf_size - 1) return 0;  // Nothing but the terminator is touched.
  char* p = end;
  do {
    *--p = kBase36Digits[value % 36];
    value /= 36;
  } while (value != 0);
  memmove(buffer, p, count + 1);
  return count;
}

std::string BinaryUnitText(int64_t value) {
  std::string text;
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    text.push_back('-');
    magnitude = 0 - magnitude;
  }
  struct Unit {
    int shift;
    char letter;
  };
  static constexpr Unit kUnits[] = {{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
  for (const Unit& unit : kUnits) {
    if (magnitude >= (uint64_t{2} << unit.shift)) {
      text += DecimalText(magnitude >> unit.shift);
      text.push_back(unit.letter);
      return text;
    }
  }
  text += DecimalText(magnitude);
  return text;
}

// ---- Dates ------------------------------------------------------------------

char* FormatRfc1123Time(int64_t seconds, char* buffer) {
  if (seconds == 0) seconds = static_cast<int64_t>(time(nullptr));
  // The range the conversion accepts on every platform this library runs on:
  // half a day before the epoch to the first day of the year 3001.
  static constexpr int64_t kEarliest = -43200;
  static constexpr int64_t kLatest = 32535291599;
  struct tm parts;
  const time_t t = static_cast<time_t>(seconds);
  if (seconds < kEarliest || seconds > kLatest || gmtime_r(&t, &parts) == nullptr ||
      parts.tm_year + 1900 > 9999) {
    snprintf(buffer, kRfc1123TimeBufferSize, "Invalid:%lld", static_cast<long long>(seconds));
    return buffer;
  }
  char* out = buffer;
  memcpy(out, DayName(parts.tm_wday), 3);
  out += 3;
  *out++ = ',';
  *out++ = ' ';
  out = PutTwoDigits(parts.tm_mday, out);
  *out++ = ' ';
  memcpy(out, MonthName(parts.tm_mon), 3);
  out += 3;
  *out++ = ' ';
  const int year = parts.tm_year + 1900;
  out = PutTwoDigits(year / 100, out);
  out = PutTwoDigits(year % 100, out);
  *out++ = ' ';
  out = PutTwoDigits(parts.tm_hour, out);
  *out++ = ':';
  out = PutTwoDigits(parts.tm_min, out);
  *out++ = ':';
  out = PutTwoDigits(parts.tm_sec, out);
  memcpy(out, " GMT", 5);
  return buffer;
}

// ---- Substitution and small utilities ---------------------------------------

void SubstituteAndAppend(std::string* dst, absl::string_view format, const absl::string_view* args,
                         int num_args) {
  size_t size = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      ++size;
      continue;
    }
    if (i + 1 >= format.size()) return;
    const char next = format[i + 1];
    if (next >= '0' && next <= '9') {
      const int index = next - '0';
      if (index >= num_args) return;
      size += args[index].size();
    } else if (next == '$') {
      ++size;
    } else {
      return;
    }
    ++i;
  }
  if (size == 0) return;

  // The text is built in a block of its own and appended with one growth of
  // `*dst`: the format and the arguments may point into `*dst`, whose storage
  // that growth can move.
  std::string text(size, '\0');
  char* out = &text[0];
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      *out++ = format[i];
      continue;
    }
    const char next = format[++i];
    if (next == '$') {
      *out++ = '$';
    } else {
      const absl::string_view arg = args[next - '0'];
      if (!arg.empty()) memcpy(out, arg.data(), arg.size());
      out += arg.size();
    }
  }
  dst->append(text);
}

void StripLeadingZeros(std::string* text) {
  if (text->size() < 2 || (*text)[0] != '0') return;
  size_t zeros = text->find_first_not_of('0');
  if (zeros == std::string::npos) zeros = text->size() - 1;
  text->erase(0, zeros);
}

}  // namespace strings
