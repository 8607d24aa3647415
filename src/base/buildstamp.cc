/*
 * Builds the stamp record at compile time and serves it through BuildStamp's static accessors.
 * MakeStamp fills each field of kBuildStampData from the compiler's __DATE__, __TIME__ and
 * __VERSION__, from fixed texts and from the KOBAL_BUILD_* macros, and CompilerTimeToEpoch derives
 * the build time from the date and time. Append and AppendNumber write all the texts. The
 * accessors only read the record. The numeric ones pass values through the buildstamp_internal
 * rules, which map the 0 and -1 change numbers and the client status. Keeper runs once during
 * static initialization through kBuildStampKept and references every field.
 */
#include "base/buildstamp.h"

#include <cstddef>

// The build writes its stamp through this file: the compiler's date and time
// give the build time, and the remaining values may come from -D definitions
// of the build, with neutral defaults.
#ifndef KOBAL_BUILD_USER
#define KOBAL_BUILD_USER "builder"
#endif
#ifndef KOBAL_BUILD_HOST
#define KOBAL_BUILD_HOST "localhost"
#endif
#ifndef KOBAL_BUILD_CLIENT_DIR
#define KOBAL_BUILD_CLIENT_DIR "/work/main"
#endif
#ifndef KOBAL_BUILD_LABEL
#define KOBAL_BUILD_LABEL ""
#endif
#ifndef KOBAL_BUILD_CHANGE
// With the default 0, ChangeText() gives "<unknown>" and Change() gives -1.
#define KOBAL_BUILD_CHANGE 0
#endif
#ifndef KOBAL_BUILD_ID
#define KOBAL_BUILD_ID "00000000-0000-0000-0000-000000000000"
#endif

#if defined(__x86_64__)
// The processor comes from the compiler's predefined macros and ends up in the configuration text,
// for example "linux-x86_64".
#define KOBAL_BUILD_CPU "x86_64"
#elif defined(__aarch64__)
#define KOBAL_BUILD_CPU "aarch64"
#else
#define KOBAL_BUILD_CPU "unknown"
#endif

namespace {

// Used twice: for depot_path and at the end of client_summary.
constexpr const char kDepotPath[] = "//depot/kobal";

// Appends C texts to a fixed array, keeping room for the terminator.
template <size_t N>
constexpr void Append(char (&dst)[N], const char* src) {
  // Skips to the current terminator so that repeated calls concatenate. Text beyond N-1 characters
  // is dropped silently: with N = 4, appending "ab" and then "cd" leaves "abc".
  size_t at = 0;
  while (at < N - 1 && dst[at] != '\0') ++at;
  for (; at < N - 1 && *src != '\0'; ++at, ++src) dst[at] = *src;
  dst[at] = '\0';
}

// Digits are produced least significant first and then reversed. -45 gives digits "54", so the
// text is "-45". The sign is taken off in unsigned arithmetic, so the most negative int64_t also
// has a magnitude. 24 bytes hold the 20 digits of that magnitude plus sign and terminator.
template <size_t N>
constexpr void AppendNumber(char (&dst)[N], int64_t number) {
  char digits[24] = {};
  size_t n = 0;
  bool negative = number < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(number) : number;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char text[24] = {};
  size_t at = 0;
  if (negative) text[at++] = '-';
  while (n > 0) text[at++] = digits[--n];
  Append(dst, text);
}

// A non-digit reads as 0. The compiler's blank padding of a one-digit day therefore counts as a
// leading zero: " 5" gives 0 * 10 + 5 = 5.
constexpr int Digit(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

// Seconds since the epoch of the compiler's "Mmm dd yyyy" and "hh:mm:ss".
constexpr int64_t CompilerTimeToEpoch(const char* date, const char* time) {
  // The twelve three-letter abbreviations packed back to back. Month m starts at offset 3 * m.
  constexpr const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int month = 0;
  // Compares the first three characters of the date with each abbreviation. Without a match, month
  // stays 0.
  for (int m = 0; m < 12; ++m) {
    if (kMonths[3 * m] == date[0] && kMonths[3 * m + 1] == date[1] &&
        kMonths[3 * m + 2] == date[2]) {
      month = m + 1;
    }
  }
  // Positions 4-5 hold the day and 7-10 the year in the "Mmm dd yyyy" layout.
  int day = Digit(date[4]) * 10 + Digit(date[5]);
  int64_t year =
      Digit(date[7]) * 1000 + Digit(date[8]) * 100 + Digit(date[9]) * 10 + Digit(date[10]);
  // Days from civil date (proleptic Gregorian).
  year -= month <= 2;
  // The count is in 400-year eras. Before year 0 the era is rounded down rather than toward zero.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  // The year within its era, 0 to 399.
  int64_t yoe = year - era * 400;
  // Day of the year counted from March 1, so that a leap day falls at the end. For January, month
  // + 9 = 10 and (153 * 10 + 2) / 5 = 306, plus day - 1.
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  // Day within the era: 365 days per year plus the leap days of every fourth year, less those of
  // each hundredth.
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years. Subtracting 719468 moves day 0 from the
  // March-based start to the Unix epoch.
  int64_t days = era * 146097 + doe - 719468;
  // A time of "12:34:56" gives 12 * 3600 + 34 * 60 + 56 = 45296 seconds.
  int64_t seconds = (Digit(time[0]) * 10 + Digit(time[1])) * 3600 +
                    (Digit(time[3]) * 10 + Digit(time[4])) * 60 + Digit(time[6]) * 10 +
                    Digit(time[7]);
  // No time-zone offset is applied, so the compiler's clock reading is counted as if it were UTC.
  return days * 86400 + seconds;
}

// Runs entirely at compile time because kBuildStampData is constexpr. Derived texts are appended
// after the texts they copy from.
constexpr BuildStampData MakeStamp() {
  BuildStampData d{};
  const int64_t change = KOBAL_BUILD_CHANGE;
  const int32_t client_status = 1;
  // The baseline is the same number as the change, so both texts in client_summary show it.
  const int64_t baseline = change;
  d.change = change;
  // Fixed at -1, so SecondChangeText() is empty and SecondChange() is -1.
  d.second_change = -1;
  // 1 selects "mint" both for the summary below and for ClientStatusName().
  d.client_status = client_status;
  d.verifiable = 0;
  d.second_flag = 0;
  d.baseline_change = baseline;
  d.build_time = CompilerTimeToEpoch(__DATE__, __TIME__);

  AppendNumber(d.change_text, change);
  AppendNumber(d.second_change_text, d.second_change);
  Append(d.client_marker, "(git)");
  AppendNumber(d.client_status_text, client_status);
  // Adjacent literals join at compile time into one text.
  Append(d.configuration, "linux-" KOBAL_BUILD_CPU);
  // The compiler pads a one-digit day with a blank; the stamp has no padding.
  const char* date = __DATE__;
  // Copies __DATE__ but skips a blank at position 4, so "Mmm  d yyyy" becomes "Mmm d yyyy".
  char date_text[16] = {};
  size_t at = 0;
  for (size_t i = 0; date[i] != '\0'; ++i) {
    if (i == 4 && date[i] == ' ') continue;
    date_text[at++] = date[i];
  }
  Append(d.build_date_text, date_text);
  // The date text is followed by a blank and the compiler's "hh:mm:ss".
  Append(d.build_date_text, " " __TIME__);
  Append(d.depot_path, kDepotPath);
  Append(d.build_id, KOBAL_BUILD_ID);
  Append(d.builder, KOBAL_BUILD_USER "@" KOBAL_BUILD_HOST ":" KOBAL_BUILD_CLIENT_DIR);
  Append(d.label, KOBAL_BUILD_LABEL);
  Append(d.target_label, "//kobal:kobal");
  // The decimal epoch seconds. built_on ends with this text in parentheses, which the test checks
  // against Time().
  AppendNumber(d.build_time_text, d.build_time);
  Append(d.tool, "CMake/Ninja, GCC " __VERSION__);
  Append(d.target_path, "kobal");
  Append(d.flag_text, "0");
  Append(d.fdo_type, "none");
  AppendNumber(d.baseline_change_text, baseline);
  Append(d.lto_type, "none");
  Append(d.user, KOBAL_BUILD_USER);
  Append(d.host, KOBAL_BUILD_HOST);
  Append(d.client_directory, KOBAL_BUILD_CLIENT_DIR);
  // Must follow the writing of build_date_text and build_time_text, since it copies both.
  Append(d.built_on, "Built on ");
  Append(d.built_on, d.build_date_text);
  Append(d.built_on, " (");
  Append(d.built_on, d.build_time_text);
  Append(d.built_on, ")");
  // Must follow the writing of change_text and baseline_change_text, since it copies them.
  Append(d.client_summary, "changelist ");
  Append(d.client_summary, d.change_text);
  Append(d.client_summary, " with baseline ");
  Append(d.client_summary, d.baseline_change_text);
  Append(d.client_summary, " in a ");
  // client_status is a constant 1 here, so this always picks "mint".
  Append(d.client_summary, client_status == 1   ? "mint"
                           : client_status == 0 ? "modified"
                                                : "unknown");
  Append(d.client_summary, " client based on ");
  Append(d.client_summary, kDepotPath);
  return d;
}

}  // namespace

// The constexpr definition fixes the record's contents at compile time. The header declares it
// extern const.
constexpr BuildStampData kBuildStampData = MakeStamp();

namespace buildstamp_internal {

// Change 0 maps to "<unknown>" and -1 to an empty view. Any other number gets the given text, even
// if it is negative.
absl::string_view ChangeTextOf(int64_t change, const char* text) {
  if (change == 0) return "<unknown>";
  if (change == -1) return absl::string_view();
  return text;
}

// Zero and every negative number become -1. For example, 1234 stays 1234 and 0 becomes -1.
int64_t PositiveOrMinusOne(int64_t number) { return number > 0 ? number : -1; }

// The codes are inverted against the stored value: status 1 gives 0 and status 0 gives 1. Any
// other status gives 2.
int ClientStatusOf(int32_t status) {
  if (status == 1) return 0;
  if (status == 0) return 1;
  return 2;
}

absl::string_view ClientStatusNameOf(int32_t status) {
  if (status == 1) return "mint";
  if (status == 0) return "modified";
  return "unknown";
}

}  // namespace buildstamp_internal

// Each view runs from the start of its array to the first NUL, not over the whole array.
absl::string_view BuildStamp::BuiltOn() { return kBuildStampData.built_on; }
absl::string_view BuildStamp::Builder() { return kBuildStampData.builder; }
absl::string_view BuildStamp::Tool() { return kBuildStampData.tool; }
absl::string_view BuildStamp::Id() { return kBuildStampData.build_id; }
absl::string_view BuildStamp::ClientDirectory() { return kBuildStampData.client_directory; }
absl::string_view BuildStamp::Host() { return kBuildStampData.host; }
absl::string_view BuildStamp::TargetPath() { return kBuildStampData.target_path; }
absl::string_view BuildStamp::Label() { return kBuildStampData.label; }
absl::string_view BuildStamp::ClientMarker() { return kBuildStampData.client_marker; }
absl::string_view BuildStamp::DepotPath() { return kBuildStampData.depot_path; }
absl::string_view BuildStamp::ClientSummary() { return kBuildStampData.client_summary; }
absl::string_view BuildStamp::TargetLabel() { return kBuildStampData.target_label; }
absl::string_view BuildStamp::Configuration() { return kBuildStampData.configuration; }
absl::string_view BuildStamp::FdoType() { return kBuildStampData.fdo_type; }
absl::string_view BuildStamp::LtoType() { return kBuildStampData.lto_type; }

absl::string_view BuildStamp::ChangeText() {
  return buildstamp_internal::ChangeTextOf(kBuildStampData.change, kBuildStampData.change_text);
}

absl::string_view BuildStamp::SecondChangeText() {
  return buildstamp_internal::ChangeTextOf(kBuildStampData.second_change,
                                           kBuildStampData.second_change_text);
}

// The int64_t change is narrowed to int.
int BuildStamp::Change() {
  return static_cast<int>(buildstamp_internal::PositiveOrMinusOne(kBuildStampData.change));
}

int64_t BuildStamp::BaselineChange() {
  return buildstamp_internal::PositiveOrMinusOne(kBuildStampData.baseline_change);
}

int BuildStamp::SecondChange() {
  // The stored -1 passes through unchanged.
  return static_cast<int>(buildstamp_internal::PositiveOrMinusOne(kBuildStampData.second_change));
}

// The constant status 1 of this stamp makes this return 0.
int BuildStamp::ClientStatus() {
  return buildstamp_internal::ClientStatusOf(kBuildStampData.client_status);
}

absl::string_view BuildStamp::ClientStatusName() {
  return buildstamp_internal::ClientStatusNameOf(kBuildStampData.client_status);
}

int64_t BuildStamp::Time() { return kBuildStampData.build_time; }
bool BuildStamp::Verifiable() { return kBuildStampData.verifiable != 0; }
bool BuildStamp::SecondFlag() { return kBuildStampData.second_flag != 0; }
int BuildStamp::ConstantZero() { return 0; }

// The static is read through volatile on every call, so the compiler cannot prove the branch dead
// and must keep the array of field addresses.
int BuildStamp::Keeper() {
  // A condition the compiler cannot fold keeps the references in the image.
  static volatile int never = 0;
  if (never != 0) {
    const volatile void* fields[] = {
        &kBuildStampData.change_text,
        &kBuildStampData.second_change_text,
        &kBuildStampData.client_marker,
        &kBuildStampData.client_status_text,
        &kBuildStampData.configuration,
        &kBuildStampData.build_date_text,
        &kBuildStampData.depot_path,
        &kBuildStampData.build_id,
        &kBuildStampData.builder,
        &kBuildStampData.label,
        &kBuildStampData.target_label,
        &kBuildStampData.build_time_text,
        &kBuildStampData.tool,
        &kBuildStampData.target_path,
        &kBuildStampData.flag_text,
        &kBuildStampData.fdo_type,
        &kBuildStampData.baseline_change_text,
        &kBuildStampData.lto_type,
        &kBuildStampData.user,
        &kBuildStampData.host,
        &kBuildStampData.client_directory,
        &kBuildStampData.built_on,
        &kBuildStampData.client_summary,
        &kBuildStampData.change,
        &kBuildStampData.second_change,
        &kBuildStampData.client_status,
        &kBuildStampData.build_time,
        &kBuildStampData.verifiable,
        &kBuildStampData.second_flag,
        &kBuildStampData.baseline_change,
    };
    // sizeof of a non-empty array is never 0, so this branch also returns 0.
    return static_cast<int>(sizeof(fields) == 0);
  }
  return 0;
}

namespace {
// Running Keeper from a namespace-scope initializer calls it during static initialization.
[[maybe_unused]] const int kBuildStampKept = BuildStamp::Keeper();
}  // namespace
