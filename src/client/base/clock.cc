/*
 * Converts platform readings to whole units by truncating division: steady time from nanoseconds,
 * system time from ticks that the divisors count as 100 ns each.
 */
#include "client/base/clock.h"

#include "platform/platform.h"

namespace kobal {

int64_t SteadyTimeNs() { return platform::SteadyTimeNs(); }
int64_t SteadyTimeSec() { return SteadyTimeNs() / 1000000000; }
int64_t SteadyTimeMs() { return SteadyTimeNs() / 1000000; }
int64_t SteadyTimeUs() { return SteadyTimeNs() / 1000; }

int64_t SystemTimeSec() { return platform::SystemTimeTicks() / 10000000; }
int64_t SystemTimeMs() { return platform::SystemTimeTicks() / 10000; }
int64_t SystemTimeUs() { return platform::SystemTimeTicks() / 10; }

}  // namespace kobal
