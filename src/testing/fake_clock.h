#ifndef KOBAL_TESTING_FAKE_CLOCK_H_
#define KOBAL_TESTING_FAKE_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "platform/steady_clock_override.h"

namespace kobal {
namespace testing {

// Replaces the process's steady clock while it lives: time stands still
// until the test moves it. One at a time.
class FakeClock {
 public:
  explicit FakeClock(int64_t start_ns = int64_t{1000} * 1000 * 1000 * 1000) {
    NowNs().store(start_ns);
    platform::SetSteadyClockForTesting(&Read);
  }
  ~FakeClock() { platform::SetSteadyClockForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void AdvanceMs(int64_t ms) { NowNs().fetch_add(ms * 1000000); }
  void AdvanceNs(int64_t ns) { NowNs().fetch_add(ns); }
  int64_t now_ns() const { return NowNs().load(); }
  int64_t now_ms() const { return NowNs().load() / 1000000; }
  void SetNowNs(int64_t ns) { NowNs().store(ns); }

 private:
  static std::atomic<int64_t>& NowNs() {
    static std::atomic<int64_t> now{0};
    return now;
  }
  static int64_t Read() { return NowNs().load(); }
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_FAKE_CLOCK_H_
