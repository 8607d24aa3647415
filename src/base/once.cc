#include "base/once.h"

#include "absl/base/internal/spinlock_wait.h"

namespace base {

void CallOnceImpl(OnceType* control, void (*fn)(), void (*fn_with_arg)(void*), void* arg,
                  absl::base_internal::SchedulingMode mode) {
  static const absl::base_internal::SpinLockWaitTransition kTransitions[] = {
      {kOnceInit, kOnceRunning, true},
      {kOnceRunning, kOnceWaiter, false},
      {kOnceDone, kOnceDone, true},
  };
  uint32_t old = kOnceInit;
  if (control->compare_exchange_strong(old, kOnceRunning, std::memory_order_relaxed) ||
      absl::base_internal::SpinLockWait(control, 3, kTransitions, mode) == kOnceInit) {
    if (fn != nullptr) {
      fn();
    } else {
      fn_with_arg(arg);
    }
    // Read and store in one step: a waiter that arrives between a separate
    // read and store would sleep without being woken.
    old = control->exchange(kOnceDone, std::memory_order_release);
    if (old == kOnceWaiter) {
      absl::base_internal::SpinLockWake(control, true);
    }
  }
}

}  // namespace base
