// Retry delays that grow exponentially up to a limit, paced by how quickly the
// retries come.
#ifndef KOBAL_CLIENT_BASE_BACKOFF_H_
#define KOBAL_CLIENT_BASE_BACKOFF_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/clock.h"
#include "client/base/location.h"

namespace kobal {

class TaskExecutor;

// Not thread-safe: use it on the thread that runs the executor's tasks.
class ExponentialBackoff {
 public:
  // `executor` is not owned.
  ExponentialBackoff(int64_t start_ms, int64_t limit_ms, int64_t multiplier,
                     TaskExecutor* executor);
  ~ExponentialBackoff();
  ExponentialBackoff(const ExponentialBackoff&) = delete;
  ExponentialBackoff& operator=(const ExponentialBackoff&) = delete;

  // Posts `callback` with the current delay; the delay stays as it is.
  void Schedule(const Location& location, std::function<void()> callback);
  // The first call after construction or Reset gives start_ms. Each later one
  // adds (multiplier - 1) x the delay, cut down when advances come less than
  // a second apart and at least 1, and stops at limit_ms. The delay never
  // goes below 0, whatever the configured values.
  void Advance();
  // The next Advance starts over at start_ms.
  void Reset() { current_delay_ms_ = 0; }

  int64_t current_delay_ms() const { return current_delay_ms_; }

 private:
  const int64_t start_ms_;
  const int64_t limit_ms_;
  const int64_t multiplier_;
  TaskExecutor* executor_;
  int64_t current_delay_ms_ = 0;
  std::unique_ptr<Stopwatch> last_advance_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_BACKOFF_H_
