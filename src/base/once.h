// Run-once initialization on a 32-bit control word.
//
//   ABSL_CONST_INIT static base::OnceType once{0};
//   base::CallOnce(&once, &InitTables);
//
// The word is zero-initialized with the program image, so a once word needs
// no constructor and works during static initialization.

#ifndef BASE_ONCE_H_
#define BASE_ONCE_H_

#include <atomic>
#include <cstdint>

#include "absl/base/internal/scheduling_mode.h"

namespace base {

// The control word. States: kOnceInit, kOnceRunning, kOnceWaiter, kOnceDone.
using OnceType = std::atomic<uint32_t>;

inline constexpr uint32_t kOnceInit = 0;              // Not started.
inline constexpr uint32_t kOnceRunning = 0x65C2937B;  // Running, nobody waiting.
inline constexpr uint32_t kOnceWaiter = 0x05A308D2;   // Running, someone waiting.
inline constexpr uint32_t kOnceDone = 221;            // Done.

// The general form: runs `fn` when it is non-null, otherwise `fn_with_arg`
// with `arg`, unless `*control` is done. Exactly one caller runs the function;
// every other caller returns after it has finished, waiting if needed with
// `mode`. The function must not call CallOnce on the same word.
void CallOnceImpl(OnceType* control, void (*fn)(), void (*fn_with_arg)(void*), void* arg,
                  absl::base_internal::SchedulingMode mode);

// Runs `fn` (non-null) exactly once per control word, also when threads race.
// Callers may test the word for kOnceDone themselves and skip the call.
inline void CallOnce(OnceType* control, void (*fn)()) {
  if (control->load(std::memory_order_acquire) != kOnceDone) {
    CallOnceImpl(control, fn, nullptr, nullptr,
                 absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL);
  }
}

}  // namespace base

#endif  // BASE_ONCE_H_
