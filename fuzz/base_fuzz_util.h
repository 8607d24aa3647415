// Shared pieces of the base-library fuzz targets.
#ifndef KOBAL_FUZZ_BASE_FUZZ_UTIL_H_
#define KOBAL_FUZZ_BASE_FUZZ_UTIL_H_

#include "absl/flags/flag.h"
#include "base/init_orvane.h"
#include "base/logging.h"

namespace kobal {
namespace fuzz {

// Drops the library's log lines below FATAL once they are formatted, so that
// repairs and rejected texts, which log at ERROR, do not flood the run; and
// the raw log's INFO lines, such as those of verbose-logging changes.
inline void QuietBaseLogging() {
  static const bool done = [] {
    absl::SetFlag(&FLAGS_minloglevel, base_logging::FATAL);
    FLAGS_silent_init = true;
    return true;
  }();
  (void)done;
}

}  // namespace fuzz
}  // namespace kobal

#endif  // KOBAL_FUZZ_BASE_FUZZ_UTIL_H_
