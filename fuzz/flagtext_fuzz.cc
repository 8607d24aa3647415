// Flag-file text, fed arbitrary bytes, read against the library's flags and
// a few of the target's own (one per value type).
//
// Checked whatever the bytes: a read that fails leaves every flag as it was;
// a read that succeeds leaves the flags that the text does not name as they
// were. Lines that would end the process by design (the help and version
// flags) or read other files or the environment (flagfile, fromenv,
// tryfromenv) are left out of the input. Every flag is put back after each
// run.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/string_view.h"
#include "base/commandlineflags.h"
#include "base/commandlineflags_parse.h"
#include "base_fuzz_util.h"
#include "fuzz_check.h"

ORVANE_DEFINE_FLAG(bool, fuzz_b, false, "a bool flag");
ORVANE_DEFINE_FLAG(int32, fuzz_i, 3, "an int32 flag");
ORVANE_DEFINE_FLAG(int64, fuzz_l, -4, "an int64 flag");
ORVANE_DEFINE_FLAG(uint64, fuzz_u, 5, "a uint64 flag");
ORVANE_DEFINE_FLAG(double, fuzz_d, 0.5, "a double flag");
ORVANE_DEFINE_FLAG(string, fuzz_s, "s", "a string flag");
ABSL_FLAG(int32_t, fuzz_absl_i, 7, "an Abseil int32 flag");
ABSL_FLAG(std::string, fuzz_absl_s, "t", "an Abseil string flag");

namespace {

std::map<std::string, std::string> CurrentValues() {
  std::map<std::string, std::string> values;
  for (const auto& entry : absl::GetAllFlags()) {
    values[std::string(entry.first)] = entry.second->CurrentValue();
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietBaseLogging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* banned : {"help", "version", "only_check_args", "flagfile", "fromenv"}) {
    if (text.find(banned) != std::string::npos) return 0;
  }
  absl::FlagSaver saver;
  const std::map<std::string, std::string> before = CurrentValues();
  const bool ok = ReadFlagsFromString(text, nullptr, /*errors_are_fatal=*/false);
  const std::map<std::string, std::string> after = CurrentValues();
  FUZZ_CHECK(after.size() == before.size());
  for (const auto& [name, value] : before) {
    if (!ok || text.find(name) == std::string::npos) {
      FUZZ_CHECK(after.at(name) == value);
    }
  }
  return 0;
}
