// A self-tuning rate limiter. Each 1000 ms window starts with `capacity`
// tokens; a request takes tokens_per_request of them and waits for the next
// window when the current one runs dry. Reports of success and failure grow
// and halve the capacity, as often as the capacity policy allows.
#ifndef KOBAL_CLIENT_COMMON_TOKEN_BUCKET_H_
#define KOBAL_CLIENT_COMMON_TOKEN_BUCKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/base/closure.h"

namespace kobal {

class TaskExecutor;

namespace options {
class TokenBucketOptions;
}  // namespace options

class TokenBucket {
 public:
  virtual ~TokenBucket() = default;

  // Runs `callback` once the request has all its tokens: inside this call when
  // the current window has enough, otherwise from a task on the executor.
  virtual void GetToken(std::function<void()> callback) = 0;
  // Report of a successful request; may grow the capacity.
  virtual void IncreaseCapacity() = 0;
  // Report of a failed request; may halve the capacity.
  virtual void DecreaseCapacity() = 0;

  // Reads the rates and policy settings from `options`. min_qps is reached
  // with one token per window and max_qps with the largest capacity. A
  // min_qps above 1, or one that is not a positive number, is corrected to
  // one token per request with an ERROR line. `executor` is not owned; it
  // runs the waits, which the bucket drops once it is destroyed.
  static std::unique_ptr<TokenBucket> Create(TaskExecutor* executor,
                                             const options::TokenBucketOptions& options);
};

// Limits how often the capacity may change.
class CapacityPolicy {
 public:
  virtual ~CapacityPolicy() = default;

  // False below min_capacity_reached_count drained windows; otherwise true
  // when more than increase_frequency_threshold_ms passed since the last
  // change.
  virtual bool ShouldIncrease(int drained_count) = 0;
  // True when more than decrease_frequency_threshold_ms passed since the last
  // change.
  virtual bool ShouldDecrease() = 0;
  // A change happened now.
  virtual void Reset() = 0;

  static std::unique_ptr<CapacityPolicy> Create(int32_t min_capacity_reached_count,
                                                int32_t increase_frequency_threshold_ms,
                                                int32_t decrease_frequency_threshold_ms);
};

// Collects the increase and decrease reports made during its life and hands
// one of them to the wrapped bucket when destroyed: a decrease if there was
// any, otherwise an increase if there was any.
class ScopedMarkTokenBucket : public TokenBucket {
 public:
  // `wrapped` is not owned and must outlive the decorator.
  static std::unique_ptr<ScopedMarkTokenBucket> Create(TokenBucket* wrapped);
};

namespace internal {

// Gathers the results of several callbacks and hands them, by index, to one
// continuation once every callback has reported. Must be owned by a
// std::shared_ptr (NewCallback throws std::bad_weak_ptr otherwise).
template <typename T>
class PromiseAllInvoker : public std::enable_shared_from_this<PromiseAllInvoker<T>> {
 public:
  // A callback for the next index; it keeps the invoker alive.
  std::function<void(T)> NewCallback() {
    const size_t index = created_count_++;
    return BindMethod<void(T)>(this->shared_from_this(), &PromiseAllInvoker::SetResult, index);
  }

  void SetResult(size_t index, T value) {
    ++received_count_;
    if (results_.size() < index + 1) results_.resize(index + 1, T());
    results_[index] = std::move(value);
    CheckDone();
  }

  // Stores the continuation (replacing an earlier one); runs it now when every
  // result is already in.
  void Then(std::function<void(std::vector<T>)> continuation) {
    continuation_ = std::move(continuation);
    if (results_.size() < created_count_) results_.resize(created_count_, T());
    CheckDone();
  }

 private:
  void CheckDone() {
    if (received_count_ != created_count_ || !continuation_) return;
    std::function<void(std::vector<T>)> continuation = std::move(continuation_);
    continuation_ = nullptr;
    std::vector<T> results = std::move(results_);
    results_.clear();
    continuation(std::move(results));
  }

  size_t created_count_ = 0;
  size_t received_count_ = 0;
  std::vector<T> results_;
  std::function<void(std::vector<T>)> continuation_;
};

}  // namespace internal
}  // namespace kobal

#endif  // KOBAL_CLIENT_COMMON_TOKEN_BUCKET_H_
