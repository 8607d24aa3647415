// Build information written into the image when the library is compiled.
//
// The build fills a fixed record of texts and numbers (build time, builder,
// tool, target, change numbers); BuildStamp reads it through one accessor per
// field. The record is read-only and needs no locking.

#ifndef BASE_BUILDSTAMP_H_
#define BASE_BUILDSTAMP_H_

#include <cstdint>

#include "absl/strings/string_view.h"

// The stamp record. Text fields are NUL-terminated within their arrays.
struct BuildStampData {
  char change_text[32];         // Decimal change number.
  char second_change_text[32];  // Decimal, "-1" when there is none.
  char client_marker[512];      // "(word)": the kind of source file system.
  char client_status_text[32];  // Decimal client status.
  char configuration[512];      // Platform and processor.
  char build_date_text[32];     // "Mon D YYYY hh:mm:ss".
  char depot_path[512];         // Root path of the source depot.
  char build_id[512];           // UUID text.
  char builder[512];            // user@host:client-directory.
  char label[512];              // Release label, empty when none.
  char target_label[512];       // "//package:target".
  char build_time_text[32];     // Decimal seconds since the Unix epoch.
  char tool[512];               // Name and version of the build tool.
  char target_path[512];        // Output path of the built file.
  char flag_text[32];           // "0" or "1".
  char fdo_type[32];            // Feedback-directed optimization type word.
  char baseline_change_text[32];
  char lto_type[32];  // Link-time optimization type word.
  char user[512];
  char host[512];
  char client_directory[512];
  char built_on[512];        // "Built on <date text> (<time text>)".
  char client_summary[512];  // "changelist N with baseline B in a S client based on P".
  int64_t change;            // 0 unknown, -1 none.
  int32_t second_change;     // 0 unknown, -1 none.
  int32_t client_status;     // 1 without local changes, 0 with.
  int64_t build_time;        // Seconds since the Unix epoch.
  int32_t verifiable;        // Non-zero for a verifiable build.
  int32_t second_flag;
  int64_t baseline_change;
};

// The stamp of this build.
extern const BuildStampData kBuildStampData;

// Accessors of the stamp. Texts are views up to the terminator.
class BuildStamp {
 public:
  static absl::string_view BuiltOn();
  static absl::string_view Builder();
  static absl::string_view Tool();
  static absl::string_view Id();
  static absl::string_view ClientDirectory();
  static absl::string_view Host();
  static absl::string_view TargetPath();
  static absl::string_view Label();
  static absl::string_view ClientMarker();
  static absl::string_view DepotPath();
  static absl::string_view ClientSummary();
  static absl::string_view TargetLabel();
  static absl::string_view Configuration();
  static absl::string_view FdoType();
  static absl::string_view LtoType();
  // "<unknown>" for change 0, empty for -1, else the change text.
  static absl::string_view ChangeText();
  static absl::string_view SecondChangeText();
  // The number when positive, else -1.
  static int Change();
  static int64_t BaselineChange();
  static int SecondChange();
  // 0 for a clean client, 1 for a modified one, 2 otherwise.
  static int ClientStatus();
  // "mint", "modified" or "unknown".
  static absl::string_view ClientStatusName();
  static int64_t Time();
  static bool Verifiable();
  static bool SecondFlag();
  static int ConstantZero();

  // Takes the address of every field so that the linker keeps them all;
  // does nothing at run time and returns 0.
  static int Keeper();
};

namespace buildstamp_internal {

// The accessor rules, over given values.
absl::string_view ChangeTextOf(int64_t change, const char* text);
int64_t PositiveOrMinusOne(int64_t number);
int ClientStatusOf(int32_t status);
absl::string_view ClientStatusNameOf(int32_t status);

}  // namespace buildstamp_internal

#endif  // BASE_BUILDSTAMP_H_
