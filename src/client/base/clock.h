// Monotonic and wall-clock readings, and the stopwatches built on them.
#ifndef KOBAL_CLIENT_BASE_CLOCK_H_
#define KOBAL_CLIENT_BASE_CLOCK_H_

#include <cstdint>

namespace kobal {

// Nanoseconds on the monotonic clock.
int64_t SteadyTimeNs();
int64_t SteadyTimeSec();
int64_t SteadyTimeMs();
int64_t SteadyTimeUs();

// Time since the Unix epoch.
int64_t SystemTimeSec();
int64_t SystemTimeMs();
int64_t SystemTimeUs();

// Measures durations on the monotonic clock; running from construction.
class Stopwatch {
 public:
  Stopwatch() : start_ns_(SteadyTimeNs()) {}

  void Restart() { start_ns_ = SteadyTimeNs(); }
  // The start as an absolute steady time in microseconds.
  int64_t StartTimeUs() const { return start_ns_ / 1000; }
  int64_t ElapsedUs() const { return (SteadyTimeNs() - start_ns_) / 1000; }
  int64_t ElapsedMs() const { return (SteadyTimeNs() - start_ns_) / 1000000; }

 private:
  int64_t start_ns_;
};

// Processor-time twin of Stopwatch, so that traces can carry processor times.
// This platform has no processor clock for it: every reading is 0.
class CpuStopwatch {
 public:
  CpuStopwatch() : start_us_(CpuTimeUs()) {}

  void Restart() { start_us_ = CpuTimeUs(); }
  int64_t StartTimeUs() const { return start_us_; }
  int64_t ElapsedUs() const { return CpuTimeUs() - start_us_; }

 private:
  static int64_t CpuTimeUs() { return 0; }

  int64_t start_us_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_CLOCK_H_
