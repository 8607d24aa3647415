/*
 * Computes ExponentialBackoff delays and posts callbacks with them. Advance moves
 * current_delay_ms_ to start_ms_ when it is 0, otherwise adds a growth step scaled down by how
 * soon it follows the previous Advance, timed by a stopwatch created on the first call and
 * restarted on each one. Schedule only reads the delay.
 */
#include "client/base/backoff.h"

#include <limits>
#include <utility>

#include "client/base/logging.h"
#include "client/base/task_executor.h"

namespace kobal {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Saturating arithmetic: extreme settings must not wrap into negative or
// meaningless delays.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_sub_overflow(a, b, &result)) return b < 0 ? kMax : kMin;
  return result;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_mul_overflow(a, b, &result)) return (a < 0) == (b < 0) ? kMax : kMin;
  return result;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_add_overflow(a, b, &result)) return b < 0 ? kMin : kMax;
  return result;
}

}  // namespace

ExponentialBackoff::ExponentialBackoff(int64_t start_ms, int64_t limit_ms, int64_t multiplier,
                                       TaskExecutor* executor)
    : start_ms_(start_ms), limit_ms_(limit_ms), multiplier_(multiplier), executor_(executor) {}

ExponentialBackoff::~ExponentialBackoff() = default;

void ExponentialBackoff::Schedule(const Location& location, std::function<void()> callback) {
  // The delay is cast to uint64_t below; a non-positive value is posted as 0.
  const int64_t delay = current_delay_ms_ > 0 ? current_delay_ms_ : 0;
  KOBAL_LOG(kFine, "Scheduling %s with delay %lld (ms)", location.function,
            static_cast<long long>(delay));
  PostTask(executor_, static_cast<uint64_t>(delay), location, std::move(callback));
}

void ExponentialBackoff::Advance() {
  if (!last_advance_) last_advance_ = std::make_unique<Stopwatch>();
  int64_t next;
  if (current_delay_ms_ == 0) {
    next = start_ms_;
  } else {
    int64_t increment = SaturatingMul(SaturatingSub(multiplier_, 1), current_delay_ms_);
    // A multiplier below 1 makes the product negative, for example -3 gives -4 x delay; it becomes
    // 0 here and 1 below, so the delay still grows by 1.
    if (increment < 0) increment = 0;
    int64_t elapsed_ms = last_advance_->ElapsedUs() / 1000;
    // Advances in the same millisecond count as 1 ms, so the divisor below is 1000 and never a
    // division by zero.
    if (elapsed_ms <= 0) elapsed_ms = 1;
    // With delay 1000 and multiplier 2 the increment is 1000: 100 ms elapsed gives divisor 10 and
    // delay 1100; 600 ms gives 1000 / 600 = 1, raised to 2, so 1100 / 2 = 550 and delay 1650; 0 ms
    // gives 1650 / 1000 = 1 and delay 1651.
    if (elapsed_ms < 1000) {
      int64_t divisor = 1000 / elapsed_ms;
      if (divisor < 2) divisor = 2;
      increment /= divisor;
    }
    if (increment < 1) increment = 1;
    next = SaturatingAdd(current_delay_ms_, increment);
    // The limit applies only here, so a start_ms above limit_ms is kept for the first delay.
    if (next > limit_ms_) next = limit_ms_;
  }
  // A negative start or limit behaves as 0 rather than becoming a delay that
  // the executor would read as centuries.
  current_delay_ms_ = next > 0 ? next : 0;
  last_advance_->Restart();
}

}  // namespace kobal
