// Flag-file text, fed arbitrary bytes, read against the library's flags and
// a few of the target's own (one per value type).
//
// Checked whatever the bytes: a read that fails leaves every flag as it was;
// a read that succeeds leaves the flags that the text does not name as they
// were. Lines that would end the process by design (the help and version
// flags), read other files or the environment (flagfile, fromenv,
// tryfromenv) or undo the quieting of the library's log (minloglevel,
// silent_init) are left out of the input. Every flag is put back after each run.
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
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

// Standard error while a text is read. The library reports there each
// unknown flag name at once and, when the read fails, every rejected value;
// for arbitrary bytes nearly every run does one or the other. Those reports,
// each written whole and starting with "ERROR: ", are dropped. Anything else,
// a fatal line among them, still reaches the real standard error. The
// sanitizers and libFuzzer write there on their own, not through this stream.
class QuietFlagErrorReports {
 public:
  QuietFlagErrorReports() : saved_(stderr) {
    static FILE* const filtered = [] {
      FILE* f = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, &Write, nullptr, nullptr});
      // Unbuffered: each report arrives whole, in one write of its own.
      if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
      return f;
    }();
    if (filtered != nullptr) stderr = filtered;
  }
  ~QuietFlagErrorReports() { stderr = saved_; }
  QuietFlagErrorReports(const QuietFlagErrorReports&) = delete;
  QuietFlagErrorReports& operator=(const QuietFlagErrorReports&) = delete;

 private:
  static ssize_t Write(void*, const char* data, size_t size) {
    static constexpr absl::string_view kReport = "ERROR: ";
    if (absl::string_view(data, size).substr(0, kReport.size()) == kReport) return size;
    for (size_t done = 0; done < size;) {
      const ssize_t n = write(STDERR_FILENO, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return size;
  }

  FILE* const saved_;
};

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
  for (const char* banned : {"help", "version", "only_check_args", "flagfile", "fromenv",
                             "minloglevel", "silent_init"}) {
    if (text.find(banned) != std::string::npos) return 0;
  }
  absl::FlagSaver saver;
  const std::map<std::string, std::string> before = CurrentValues();
  bool ok;
  {
    QuietFlagErrorReports quiet;
    ok = ReadFlagsFromString(text, nullptr, /*errors_are_fatal=*/false);
  }
  const std::map<std::string, std::string> after = CurrentValues();
  FUZZ_CHECK(after.size() == before.size());
  for (const auto& [name, value] : before) {
    if (!ok || text.find(name) == std::string::npos) {
      FUZZ_CHECK(after.at(name) == value);
    }
  }
  return 0;
}
