/*
 * Keeps the test clock override in one atomic function pointer that SteadyTimeNs reads on each
 * call; null means the kernel's clock.
 */
#include "platform/steady_clock_override.h"

#include <atomic>

namespace kobal {
namespace platform {

namespace {
std::atomic<SteadyClockFunction> g_steady_clock{nullptr};
}  // namespace

void SetSteadyClockForTesting(SteadyClockFunction clock) { g_steady_clock.store(clock); }

SteadyClockFunction SteadyClockForTesting() {
  return g_steady_clock.load(std::memory_order_relaxed);
}

}  // namespace platform
}  // namespace kobal
