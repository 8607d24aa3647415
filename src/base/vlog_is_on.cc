/*
 * Decides whether a VLOG site of a given source file is on at a verbosity. Each site caches in one
 * atomic word a level in the top 16 bits and the global generation in the low 16 bits; while the
 * generation matches, the cached level is used, otherwise the file's base name or path below the
 * root is matched against the --vmodule entries, newest first, and the result is stored back.
 * SetVLOGLevel adds or updates entries and then bumps the generation so every site recomputes. The
 * --v, --vlog_burst and --vmodule flags copy their values into atomics on update, and the burst
 * mask can further turn off a call that passed the level check.
 */
#include "base/vlog_is_on.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/log_severity.h"
#include "absl/flags/flag.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

// This unit's flags carry the unit's name, whichever layer registers them.
#define ORVANE_FLAG_FILE "base/vlog_is_on"
#include "base/flag_file.h"

namespace base {
namespace vlog_internal {

// Bumped by every SetVLOGLevel; only its low 16 bits are stored in a site word.
std::atomic<int32_t> generation{1};
// Mirror of --v used for sites whose word says to use the default.
std::atomic<int32_t> default_level{0};

}  // namespace vlog_internal

namespace {

// One pattern of the module list. Entries are only added, at the head, and
// never freed, so readers walk the list without a lock.
struct VModuleEntry {
  // A glob as given in --vmodule or to SetVLOGLevel.
  std::string pattern;
  // Chooses whether the pattern is matched against the path without extension or against the base
  // name alone.
  bool has_slash;
  // Atomic because SetVLOGLevel rewrites it in place while readers walk the list.
  std::atomic<int32_t> level;
  VModuleEntry* next;
};

// Head of the entry list; it is released after a new entry is filled in and acquired by readers,
// so they never see a half-built entry.
std::atomic<VModuleEntry*> vmodule_list{nullptr};

// Serializes the writers of the list.
ABSL_CONST_INIT absl::base_internal::SpinLock list_lock(absl::kConstInit,
                                                        absl::base_internal::SCHEDULE_KERNEL_ONLY);

// Mirror of --vlog_burst; 0 turns the burst gate off.
std::atomic<uint64_t> burst_mask{0};

// Shifting as unsigned and narrowing to int16 restores the sign: a word 0xFFFF0001 gives level -1.
int32_t LevelFromWord(int32_t word) {
  return static_cast<int16_t>(static_cast<uint32_t>(word) >> 16);
}

// Only the low 16 bits are compared, so generation 0x10001 matches a word stored with generation
// 1.
bool GenerationMatches(int32_t word, int32_t generation) {
  return ((word ^ generation) & 0xFFFF) == 0;
}

void UpdateVModule(const std::string& value) {
  for (absl::string_view piece : absl::StrSplit(value, ',')) {
    // The last '=' splits name from level, so for "a=b=3" the pattern is "a=b" and the level 3.
    const size_t eq = piece.rfind('=');
    if (eq == absl::string_view::npos) continue;
    int level = 0;
    // A piece with no '=' or with a non-integer level is skipped; for "foo=2,bar,baz=x" only foo
    // is set.
    if (!absl::SimpleAtoi(piece.substr(eq + 1), &level)) continue;
    SetVLOGLevel(piece.substr(0, eq), level);
  }
}

}  // namespace
}  // namespace base

ABSL_FLAG(int32_t, v, 0, "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.")
    .OnUpdate([] {
      // Copied on update so the per-call check reads an atomic rather than the flag.
      base::vlog_internal::default_level.store(absl::GetFlag(FLAGS_v), std::memory_order_relaxed);
    });
ABSL_FLAG(uint64_t, vlog_burst, 0,
          "Vlogging is only on when (ToUnixMillis(absl::Now()) & this_flag) == this_flag. This "
          "property can be used to collect all vlog messages in a burst and then skip all vlog "
          "messages in a burst.  Consequently, we get an alternation of bursts where one burst "
          "collects all vlogs and the other drops all vlogs. Some common values you might want "
          "to set this to:\n"
          "  0x0    [default] always collect\n"
          "  0x1    Burst for 1ms; drop for 1ms (and so on)\n"
          "  0xf    Burst for 1ms (when t & 0xf == 0xf); drop for 15ms\n"
          "  0xd    Burst for 2ms; drop for 14ms.\n")
    .OnUpdate([] {
      base::burst_mask.store(absl::GetFlag(FLAGS_vlog_burst), std::memory_order_relaxed);
    });
ABSL_FLAG(std::string, vmodule, "",
          "per-module verbose level. Argument is a comma-separated list of "
          "<module name>=<log level>. <module name> is a glob pattern, matched against the "
          "filename base (that is, name ignoring .cc/.h./-inl.h). A pattern containing '/' or "
          "'\\' is matched against the full file path below the source root instead. '?' "
          "matches any one character and '*' any sequence of characters, slashes included. "
          "<log level> overrides any value given by --v.")
    .OnUpdate([] { base::UpdateVModule(absl::GetFlag(FLAGS_vmodule)); });

namespace base {

bool VLogGlobMatch(absl::string_view pattern, absl::string_view text) {
  // Walks both texts once. At a '*' only the latest one needs a way back:
  // when what follows it fails, it takes one more character of the text and
  // the rest is tried again. Trying every split for every '*' instead takes
  // time exponential in their number, and patterns come from outside.
  size_t p = 0;
  size_t t = 0;
  size_t star = absl::string_view::npos;  // position of the latest '*'
  size_t star_text = 0;                   // where the text stood after it
  // Example: pattern "a*c" on "abbc" matches 'a', records the star at text position 1, fails 'c'
  // on 'b' twice while the star takes one more character each time, then matches 'c' and ends
  // true.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != absl::string_view::npos) {
      // Restarts just after the latest '*', with that star now covering one more text character.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  // All of the text is used; the match holds only if what remains of the pattern is stars, so an
  // empty text matches only a pattern of stars.
  return pattern.find_first_not_of('*', p) == absl::string_view::npos;
}

bool VLogBurstIsOn() {
  const uint64_t mask = burst_mask.load(std::memory_order_relaxed);
  const uint64_t now = static_cast<uint64_t>(absl::ToUnixMillis(absl::Now()));
  // A mask of 0 always passes; 0xf passes only in milliseconds whose low four bits are all set,
  // one in sixteen.
  return (mask & now) == mask;
}

int ComputeSiteVLogLevel(std::atomic<int32_t>* site, absl::string_view file) {
  // The caller's errno is put back before returning, so a VLOG check placed next to
  // errno-reporting code leaves that value as it was.
  const int saved_errno = errno;
  size_t slash = file.rfind('/');
  if (slash == absl::string_view::npos) slash = file.rfind('\\');
  absl::string_view base = slash == absl::string_view::npos ? file : file.substr(slash + 1);
  absl::string_view full = file;
  // Cuts at the first dot of the base name, and at the same spot in the path: "base/foo-inl.h"
  // gives base "foo-inl" and path "base/foo-inl".
  const size_t dot = base.find('.');
  if (dot != absl::string_view::npos) {
    full = full.substr(0, static_cast<size_t>(base.data() - full.data()) + dot);
    base = base.substr(0, dot);
  }
  // Then "-inl" is removed from both, leaving "foo" and "base/foo".
  if (base.size() >= 4 && base.substr(base.size() - 4) == "-inl") {
    base.remove_suffix(4);
    full.remove_suffix(4);
  }
  // Read before the list, so if SetVLOGLevel changes an entry during the walk, its later
  // generation bump makes the stored word stale and the next check recomputes.
  const int32_t generation = vlog_internal::generation.load(std::memory_order_acquire) & 0xFFFF;
  int32_t word = site->load(std::memory_order_relaxed);
  int32_t level = kVLogLevelUseDefault;
  // Newest entries come first and the first match wins, so of two matching patterns the one added
  // later decides.
  for (const VModuleEntry* e = vmodule_list.load(std::memory_order_acquire); e != nullptr;
       e = e->next) {
    if (VLogGlobMatch(e->pattern, e->has_slash ? full : base)) {
      // The site word holds the level in 16 bits, and -32768 there means
      // "use v"; clamp so that a large level stays large and never reads as v.
      level = std::clamp(e->level.load(std::memory_order_relaxed), int32_t{-32767}, int32_t{32767});
      break;
    }
  }
  const int32_t new_word = static_cast<int32_t>((static_cast<uint32_t>(level) << 16) |
                                                static_cast<uint32_t>(generation));
  // Stores only if the word is unchanged since it was read; if another thread wrote it meanwhile,
  // the computed level is still returned.
  site->compare_exchange_strong(word, new_word, std::memory_order_relaxed);
  errno = saved_errno;
  return level;
}

bool VLogIsOnForSite(std::atomic<int32_t>* site, int verbosity, absl::string_view file) {
  const int32_t word = site->load(std::memory_order_relaxed);
  int32_t level;
  // Fast path: a word stored under the current generation needs no list walk.
  if (GenerationMatches(word, vlog_internal::generation.load(std::memory_order_acquire))) {
    level = LevelFromWord(word);
  } else {
    level = ComputeSiteVLogLevel(site, file);
  }
  // A site matched by no pattern, or never computed, falls back to --v.
  if (level == kVLogLevelUseDefault) {
    level = vlog_internal::default_level.load(std::memory_order_relaxed);
  }
  if (level < verbosity) return false;
  // Only a call that passed the level check consults the burst mask and clock.
  return VLogBurstIsOn();
}

int SetVLOGLevel(absl::string_view module_pattern, int level) {
  // Returns the level that applied before the call: the default unless an entry matches.
  int result = vlog_internal::default_level.load(std::memory_order_relaxed);
  absl::base_internal::SpinLockHolder holder(&list_lock);
  bool found = false;
  // The spin lock keeps writers apart; readers walk the same list without it, which is why entries
  // are only added at the head and never freed.
  for (VModuleEntry* e = vmodule_list.load(std::memory_order_acquire); e != nullptr; e = e->next) {
    if (e->pattern == module_pattern) {
      if (!found) result = e->level.load(std::memory_order_relaxed);
      found = true;
      e->level.store(level, std::memory_order_relaxed);
    } else if (!found && VLogGlobMatch(e->pattern, module_pattern)) {
      result = e->level.load(std::memory_order_relaxed);
      found = true;
    }
  }
  if (!found) {
    VModuleEntry* entry = new VModuleEntry;
    entry->pattern = std::string(module_pattern);
    entry->has_slash = module_pattern.find_first_of("/\\") != absl::string_view::npos;
    entry->level.store(level, std::memory_order_relaxed);
    entry->next = vmodule_list.load(std::memory_order_relaxed);
    // Publishes the fully built entry in a single store.
    vmodule_list.store(entry, std::memory_order_release);
  }
  // Marks every cached site word stale, including sites whose files match an entry that was only
  // updated in place.
  vlog_internal::generation.fetch_add(1, std::memory_order_acq_rel);
  static std::atomic<int32_t> site{kVLogSiteUninitialized};
  // Its own site under the name "base/vlog_is_on", so --vmodule=vlog_is_on=1 turns on the line
  // announcing each change.
  if (VLogIsOnInline(&site, 1, "base/vlog_is_on")) {
    absl::raw_logging_internal::RawLog(
        absl::LogSeverity::kInfo, "vlog_is_on", __LINE__, "Set VLOG level for \"%.*s\" to %d",
        static_cast<int>(module_pattern.size()), module_pattern.data(), level);
  }
  return result;
}

}  // namespace base
