// Verbose-logging control: decides whether VLOG(n) is on at a call site.
//
// A site's level comes from the first matching pattern of the per-module list
// (filled by the vmodule flag or base::SetVLOGLevel), else from the flag v.
// Each call site caches its level in one word, so a VLOG that is off costs two
// loads:
//
//   if (VLOG_IS_ON(2)) { ... expensive diagnostics ... }
//
// The flag vlog_burst further restricts verbose logging to the milliseconds
// whose bits cover the mask.

#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(int32_t, v);
ABSL_DECLARE_FLAG(uint64_t, vlog_burst);
ABSL_DECLARE_FLAG(std::string, vmodule);

namespace base {

// Initial value of a call site's word: level "use v", generation 0 (stale).
inline constexpr int32_t kVLogSiteUninitialized = static_cast<int32_t>(0x80000000u);
// The cached level that stands for "use the flag v".
inline constexpr int32_t kVLogLevelUseDefault = -32768;

namespace vlog_internal {
// Incremented by every SetVLOGLevel(); only its low 16 bits are compared with
// site words.
extern std::atomic<int32_t> generation;
// Cached value of the flag v.
extern std::atomic<int32_t> default_level;
}  // namespace vlog_internal

// True when VLOG at `verbosity` is on for the site whose word is `site` in the
// source file `file`. Computes and caches the site's level when it is stale.
bool VLogIsOnForSite(std::atomic<int32_t>* site, int verbosity, absl::string_view file);

// Returns the level of `file` (matching the module list) and caches it into
// `site` together with the current generation.
int ComputeSiteVLogLevel(std::atomic<int32_t>* site, absl::string_view file);

// Sets the verbose level of modules matching `module_pattern` to `level` and
// returns the previous level for that pattern (v when none matched). A pattern
// with '/' or '\\' matches the path without its extension; any other matches
// the base name without ".cc", ".h" or "-inl.h". '?' and '*' are wildcards.
int SetVLOGLevel(absl::string_view module_pattern, int level);

// Glob match of the whole `text`: '?' is one character, '*' any run.
bool VLogGlobMatch(absl::string_view pattern, absl::string_view text);

// True when the burst mask is 0 or the current Unix time in milliseconds has
// all of its bits set.
bool VLogBurstIsOn();

// The inline check of a call site: decides without a call when the cached
// level rules the statement out.
inline bool VLogIsOnInline(std::atomic<int32_t>* site, int verbosity, const char* file) {
  const int32_t word = site->load(std::memory_order_relaxed);
  const int32_t gen = vlog_internal::generation.load(std::memory_order_relaxed);
  if (((word ^ gen) & 0xFFFF) == 0) {
    int32_t level = static_cast<int16_t>(static_cast<uint32_t>(word) >> 16);
    if (level == kVLogLevelUseDefault) {
      level = vlog_internal::default_level.load(std::memory_order_relaxed);
    }
    if (level < verbosity) return false;
  }
  return VLogIsOnForSite(site, verbosity, file);
}

}  // namespace base

// True when VLOG(verboselevel) is on at this call site.
#define VLOG_IS_ON(verboselevel)                                                      \
  ::base::VLogIsOnInline(                                                             \
      ([]() -> ::std::atomic<int32_t>* {                                              \
        static ::std::atomic<int32_t> base_vlog_site{::base::kVLogSiteUninitialized}; \
        return &base_vlog_site;                                                       \
      }()),                                                                           \
      (verboselevel), __FILE__)

#endif  // BASE_VLOG_IS_ON_H_
