// A replaceable monotonic clock, so that tests of time-driven code (backoff
// pacing, token-bucket windows) can move time by hand instead of sleeping.
#ifndef KOBAL_PLATFORM_STEADY_CLOCK_OVERRIDE_H_
#define KOBAL_PLATFORM_STEADY_CLOCK_OVERRIDE_H_

#include <cstdint>

namespace kobal {
namespace platform {

// Returns nanoseconds on a monotonic clock.
using SteadyClockFunction = int64_t (*)();

// While set, SteadyTimeNs() returns `clock()` instead of reading the kernel's
// clock; null restores the kernel's. For tests only. Condition-variable waits
// keep the real clock, so code that sleeps on one should not run meanwhile.
void SetSteadyClockForTesting(SteadyClockFunction clock);

// The override, or null.
SteadyClockFunction SteadyClockForTesting();

}  // namespace platform
}  // namespace kobal

#endif  // KOBAL_PLATFORM_STEADY_CLOCK_OVERRIDE_H_
