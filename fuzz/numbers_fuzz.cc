// The number readers of the strings library, fed arbitrary text. Input: an
// options byte and a base byte for the range scanner and the base parser,
// then the text.
//
// Checked whatever the bytes: no reader looks past the text it is given (the
// views are handed over without a terminator behind them); the range scanner
// gives the same answer on a counted text as on the same text terminated,
// its end lies inside the text, and what follows the end starts with one of
// the end characters; a number the strict parsers accept
// round-trips through its decimal or hexadecimal text; the shortest float
// and double texts read back as the same value; the natural-order comparison
// is antisymmetric.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "absl/numeric/int128.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base_fuzz_util.h"
#include "fuzz_check.h"
#include "strings/numbers.h"

namespace {

// The text in a heap block of its own size, with no terminator after it.
class Unterminated {
 public:
  explicit Unterminated(const std::string& text)
      : bytes_(new char[text.size() > 0 ? text.size() : 1]), size_(text.size()) {
    if (size_ > 0) memcpy(bytes_.get(), text.data(), size_);
  }
  absl::string_view view() const { return absl::string_view(bytes_.get(), size_); }
  const char* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void CheckRange(const std::string& text, uint8_t bits) {
  static const char* const kSeparators[] = {"", "-", "-.", ",-", ".", "-~"};
  static const char* const kEnds[] = {"", " ", ".,", ")"};
  strings::NumberRangeOptions options;
  options.separator_chars = kSeparators[(bits & 7) % 6];
  options.end_chars = kEnds[(bits >> 3) & 3];
  options.needs_separator = bits & 0x20;
  options.question_mark_open = bits & 0x40;
  options.dollar_allowed = bits & 0x80;
  options.compare_prefix_allowed = (bits & 0x11) == 0x11;
  options.end_of_text_ok = (bits & 0x22) != 0x22;
  options.keep_bounds = (bits & 0x44) == 0x44;
  options.min_bounds = (bits >> 1) % 3;

  // Counted, over the text up to its first NUL (the terminated form stops
  // there too), and terminated.
  const std::string counted_text = text.substr(0, strlen(text.c_str()));
  const Unterminated counted(counted_text);
  ptrdiff_t end1 = -7, end2 = -7;
  double lower1 = 1, upper1 = 2, lower2 = 1, upper2 = 2;
  bool currency1 = false, currency2 = false;
  const bool ok1 = strings::ScanNumberRange(counted.data(), counted_text.size(), &end1, &lower1,
                                            &upper1, &currency1, options);
  const bool ok2 = strings::ScanNumberRange(counted_text.c_str(), -1, &end2, &lower2, &upper2,
                                            &currency2, options);
  FUZZ_CHECK(ok1 == ok2);
  if (ok1) {
    FUZZ_CHECK(end1 == end2);
    FUZZ_CHECK(end1 >= 0 && static_cast<size_t>(end1) <= counted_text.size());
    FUZZ_CHECK(SameDouble(lower1, lower2) && SameDouble(upper1, upper2));
    FUZZ_CHECK(currency1 == currency2);
    if (currency1) FUZZ_CHECK(options.dollar_allowed);
    // The range ends where its text does or before one of the end
    // characters, never inside what it read.
    if (static_cast<size_t>(end1) < counted_text.size()) {
      FUZZ_CHECK(strchr(options.end_chars, counted_text[end1]) != nullptr);
    }
  }
}

void CheckStrictParsers(const std::string& text, uint8_t base_byte) {
  const Unterminated bytes(text);
  const absl::string_view view = bytes.view();
  const int base = base_byte % 38 == 1 ? 16 : base_byte % 38;  // 0 and 2 to 37
  uint64_t value = 7;
  if (strings::ParseUint64InBase(view, &value, base)) {
    FUZZ_CHECK(base == 0 || (base >= 2 && base <= 36));
    uint64_t again = 0;
    FUZZ_CHECK(strings::ParseUint64InBase(absl::StrCat(value), &again, 10) && again == value);
    const std::string hex = strings::Uint64ToHex16(value);
    FUZZ_CHECK(strings::ParseUint64InBase(hex, &again, 16) && again == value);
    FUZZ_CHECK(strings::Hex16ToUint64(hex, &again) && again == value);
  }
  if (strings::Hex16ToUint64(view, &value)) {
    FUZZ_CHECK(strings::Uint64ToHex16(value) == absl::AsciiStrToLower(text));
  }
  absl::string_view rest = view;
  absl::uint128 wide = 0;
  if (strings::HexToUint128(&rest, &wide)) {
    FUZZ_CHECK(rest.empty());
    const std::string hex = strings::Uint128ToHex32(wide);
    FUZZ_CHECK(hex.size() == 32);
    const std::string lower = absl::AsciiStrToLower(text);
    FUZZ_CHECK(hex.compare(32 - lower.size(), lower.size(), lower) == 0);
    FUZZ_CHECK(hex.find_first_not_of('0') >= 32 - lower.size());
  }
  FUZZ_CHECK(strings::IsAllHexDigits(bytes.data(), text.size()) ==
             (text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos));
}

void CheckLenientReaders(const std::string& text) {
  const Unterminated bytes(text);
  const absl::string_view view = bytes.view();
  (void)strings::LeadingInt32OrDefault(view, 1);
  (void)strings::LeadingUint32OrDefault(view, 1);
  (void)strings::LeadingDecInt32OrDefault(view, 1);
  (void)strings::LeadingDecUint32OrDefault(view, 1);
  (void)strings::LeadingInt64OrDefault(view, 1);
  (void)strings::LeadingUint64OrDefault(view, 1);
  (void)strings::LeadingHexUint64OrDefault(view, 1);
  (void)strings::LeadingDecInt64OrDefault(view, 1);
  (void)strings::LeadingDecUint64OrDefault(view, 1);
  (void)strings::LeadingBoolOrDefault(view, true);
  (void)strings::LeadingDoubleOrDefault(text.c_str(), 1.0);

  // Only texts whose unit letter is known: any other stops the process.
  const char* start = text.c_str();
  char* after = nullptr;
  (void)strtoull(start, &after, 10);
  if (*after == '\0' || strchr("KMGTkmgt", *after) != nullptr) {
    (void)strings::ParseSizeWithSuffix(start);
  }
}

void CheckShortestTexts(const uint8_t* data, size_t size) {
  if (size >= sizeof(double)) {
    double d;
    memcpy(&d, data, sizeof(d));
    if (std::isfinite(d)) {
      const std::string text = strings::SimpleDtoa(d);
      FUZZ_CHECK(strtod(text.c_str(), nullptr) == d);
      FUZZ_CHECK(std::signbit(strtod(text.c_str(), nullptr)) == std::signbit(d));
    }
  }
  if (size >= sizeof(float)) {
    float f;
    memcpy(&f, data, sizeof(f));
    if (std::isfinite(f)) {
      const std::string text = strings::SimpleFtoa(f);
      FUZZ_CHECK(strtof(text.c_str(), nullptr) == f);
    }
  }
}

void CheckNaturalOrder(const std::string& text) {
  const size_t half = text.size() / 2;
  const std::string a = text.substr(0, half);
  const std::string b = text.substr(half);
  for (bool zeros : {false, true}) {
    const Unterminated ua(a), ub(b);
    const int ab = strings::NaturalOrderCompare(ua.view(), ub.view(), zeros);
    FUZZ_CHECK(ab >= -1 && ab <= 1);
    FUZZ_CHECK(strings::NaturalOrderCompare(ub.view(), ua.view(), zeros) == -ab);
    FUZZ_CHECK(strings::NaturalOrderCompare(ua.view(), ua.view(), zeros) == 0);
    if (a.find('\0') == std::string::npos && b.find('\0') == std::string::npos) {
      FUZZ_CHECK(strings::NaturalOrderCompareCStr(a.c_str(), b.c_str(), zeros) == ab);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietBaseLogging();
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckRange(text, data[0]);
  CheckStrictParsers(text, data[1]);
  CheckLenientReaders(text);
  CheckShortestTexts(data + 2, size - 2);
  CheckNaturalOrder(text);
  return 0;
}
