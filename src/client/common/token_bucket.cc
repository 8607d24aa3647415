/*
 * Implements the self-tuning rate limiter declared in the header. Create turns the QPS options
 * into a whole number of tokens per request and a maximum capacity. TokenBucketImpl hands out
 * tokens one at a time from 1000 ms windows and posts a delayed retry on the executor for each
 * token the current window cannot cover. A PromiseAllInvoker gathers the per-token results into
 * one callback per request and counts drained windows, which CapacityPolicyImpl uses to gate
 * growth. The shared alive_ flag lets the token loop and pending retries notice that the bucket
 * has been destroyed.
 */
#include "client/common/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"
#include "client/proto/options.pb.h"

namespace kobal {

namespace {

// A window reopens with a full set of tokens once this many milliseconds have passed.
constexpr int32_t kRefillIntervalMs = 1000;

// Float to int32, truncating; out-of-range values saturate and NaN gives
// `fallback`, where a plain conversion would be undefined.
int32_t TruncateToInt32(float value, int32_t fallback) {
  if (std::isnan(value)) return fallback;
  if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  // The cast truncates toward zero, so 11.11 tokens becomes 11.
  return static_cast<int32_t>(value);
}

class CapacityPolicyImpl : public CapacityPolicy {
 public:
  CapacityPolicyImpl(int32_t min_capacity_reached_count, int32_t increase_frequency_threshold_ms,
                     int32_t decrease_frequency_threshold_ms)
      : min_capacity_reached_count_(min_capacity_reached_count),
        increase_frequency_threshold_ms_(increase_frequency_threshold_ms),
        decrease_frequency_threshold_ms_(decrease_frequency_threshold_ms) {}

  // The comparison is strict: with a threshold of 100 ms, 100 ms elapsed gives false and 101 ms
  // gives true, provided drained_count reaches the minimum.
  bool ShouldIncrease(int drained_count) override {
    if (drained_count < min_capacity_reached_count_) return false;
    return increase_stopwatch_.ElapsedUs() / 1000 > increase_frequency_threshold_ms_;
  }

  bool ShouldDecrease() override {
    return decrease_stopwatch_.ElapsedUs() / 1000 > decrease_frequency_threshold_ms_;
  }

  // Both stopwatches restart, so after either kind of change both directions must wait out their
  // full thresholds again.
  void Reset() override {
    increase_stopwatch_.Restart();
    decrease_stopwatch_.Restart();
  }

 private:
  int32_t min_capacity_reached_count_;
  int32_t increase_frequency_threshold_ms_;
  int32_t decrease_frequency_threshold_ms_;
  Stopwatch increase_stopwatch_;
  Stopwatch decrease_stopwatch_;
};

class TokenBucketImpl : public TokenBucket {
 public:
  // The bucket starts at maximum capacity, and each increase adds one request's worth of tokens.
  TokenBucketImpl(TaskExecutor* executor, int32_t max_bucket_size, int32_t tokens_per_request,
                  const options::TokenBucketOptions& options)
      : executor_(executor),
        max_capacity_(max_bucket_size),
        capacity_(max_bucket_size),
        capacity_step_(tokens_per_request),
        policy_(options.min_capacity_reached_count(), options.increase_frequency_threshold_ms(),
                options.decrease_frequency_threshold_ms()),
        tokens_per_request_(tokens_per_request) {}

  // Makes any retries still queued, and a RequestTokens loop still running, stop without touching
  // this object.
  ~TokenBucketImpl() override { *alive_ = false; }

  void GetToken(std::function<void()> callback) override {
    // One callback per token. The continuation runs only after every token has arrived, which may
    // take several windows.
    auto invoker = std::make_shared<internal::PromiseAllInvoker<bool>>();
    std::vector<std::function<void(bool)>> tokens;
    for (int32_t i = 0; i < tokens_per_request_; ++i) tokens.push_back(invoker->NewCallback());
    invoker->Then([this, callback = std::move(callback)](std::vector<bool> drained) {
      // A request counts as drained when any of its tokens took the last token of a window.
      if (std::find(drained.begin(), drained.end(), true) != drained.end()) ++drained_count_;
      callback();
    });
    RequestTokens(tokens);
  }

  void IncreaseCapacity() override {
    if (!policy_.ShouldIncrease(drained_count_)) return;
    if (capacity_ >= max_capacity_) return;
    // The sum is computed in 64 bits so it cannot overflow near the int32 maximum. For example,
    // capacity 2 with step 2 and maximum 4 gives 4.
    capacity_ =
        static_cast<int32_t>(std::min<int64_t>(int64_t{capacity_} + capacity_step_, max_capacity_));
    KOBAL_LOG(kInfo, "BucketFiller increased capacity to %d", capacity_);
    policy_.Reset();
    // The drained count starts over, so the next increase needs newly drained windows.
    drained_count_ = 0;
  }

  void DecreaseCapacity() override {
    if (!policy_.ShouldDecrease()) return;
    // Capacity 1 is the floor. Halving truncates, so 75 becomes 37.
    if (capacity_ < 2) return;
    capacity_ /= 2;
    KOBAL_LOG(kInfo, "BucketFiller decreased capacity to %d", capacity_);
    policy_.Reset();
    drained_count_ = 0;
  }

 private:
  using Tokens = std::vector<std::function<void(bool)>>;

  // Asks for every token. Posting a wait calls into the host's executor,
  // which may destroy the bucket's owner and the bucket with it: the request
  // then goes nowhere.
  void RequestTokens(const Tokens& tokens) {
    // This local copy keeps the flag readable after the bucket, and its alive_ member, has been
    // freed.
    std::shared_ptr<const bool> alive = alive_;
    for (const std::function<void(bool)>& token : tokens) {
      GetTokenInternal(token);
      if (!*alive) return;
    }
  }

  // Asks for one token; `done` learns whether this token emptied the window.
  void GetTokenInternal(std::function<void(bool)> done) {
    int64_t elapsed = window_.ElapsedUs() / 1000;
    // refill_pending_ makes the first request open a window at once. A capacity change takes
    // effect only here, when the next window opens.
    if (elapsed >= refill_interval_ms_ || refill_pending_) {
      refill_pending_ = false;
      window_.Restart();
      tokens_left_ = capacity_;
    }
    if (tokens_left_ != 0) {
      --tokens_left_;
      // Reports true only for the token that left the window empty.
      done(tokens_left_ == 0);
      return;
    }
    elapsed = window_.ElapsedUs() / 1000;
    // With the window opened at 0 and now at 200 ms, the delay is 800 ms. A window that is already
    // past due gives a delay of 0.
    const int64_t delay = std::max<int64_t>(refill_interval_ms_ - elapsed, 0);
    // The retry may outlive the bucket; it then does nothing.
    PostTask(executor_, static_cast<uint64_t>(delay), KOBAL_FROM_HERE,
             [this, alive = alive_, done = std::move(done)] {
               // The retry repeats the whole check, so it may open a new window or post yet
               // another wait.
               if (*alive) GetTokenInternal(done);
             });
  }

  TaskExecutor* executor_;
  int32_t max_capacity_;
  int32_t capacity_;
  int32_t refill_interval_ms_ = kRefillIntervalMs;
  int32_t capacity_step_;
  // Starts true so that the very first request fills the window.
  bool refill_pending_ = true;
  Stopwatch window_;
  CapacityPolicyImpl policy_;
  int32_t tokens_left_ = 0;
  int32_t drained_count_ = 0;
  int32_t tokens_per_request_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ScopedMarkTokenBucketImpl : public ScopedMarkTokenBucket {
 public:
  explicit ScopedMarkTokenBucketImpl(TokenBucket* wrapped) : wrapped_(wrapped) {}

  // A single decrease outweighs any number of increases, and at most one change is passed on to
  // the wrapped bucket.
  ~ScopedMarkTokenBucketImpl() override {
    if (decrease_marks_ > 0) {
      wrapped_->DecreaseCapacity();
    } else if (increase_marks_ > 0) {
      wrapped_->IncreaseCapacity();
    }
  }

  // Tokens pass straight through and are not counted as marks.
  void GetToken(std::function<void()> callback) override { wrapped_->GetToken(callback); }
  void IncreaseCapacity() override { ++increase_marks_; }
  void DecreaseCapacity() override { ++decrease_marks_; }

 private:
  TokenBucket* wrapped_;
  int32_t increase_marks_ = 0;
  int32_t decrease_marks_ = 0;
};

}  // namespace

std::unique_ptr<TokenBucket> TokenBucket::Create(TaskExecutor* executor,
                                                 const options::TokenBucketOptions& options) {
  const float min_qps = options.min_qps();
  float tokens;
  // Written as a negation because every comparison with NaN is false, which sends NaN into this
  // branch too.
  if (!(min_qps > 0.0f)) {
    // Zero, negative or NaN: there is no rate to derive a token count from.
    KOBAL_LOG(kError, "TokenBucket min QPS %f is not a positive number, changing to 1",
              static_cast<double>(min_qps));
    tokens = 1.0f;
  } else {
    // For example, min_qps 0.1 gives 10 tokens per request.
    tokens = 1.0f / min_qps;
    if (tokens < 1.0f) {
      KOBAL_LOG(kError, "TokenBucket min QPS > 1 currently not supported, changing to 1");
      tokens = 1.0f;
    }
  }
  // With 10 tokens and max_qps 2.5 the size is 25. A NaN max_qps gets through std::max unchanged.
  const float size = std::max(options.max_qps() * tokens, 1.0f);
  // Turns a NaN size into 1, and a size too large for int32 into the int32 maximum.
  const int32_t max_bucket_size = std::max(TruncateToInt32(size, 1), 1);
  KOBAL_LOG(kInfo,
            "TokenBucket initialized with max_bucket_size of %d, with each request requiring %f "
            "tokens",
            max_bucket_size, static_cast<double>(tokens));
  // The logged token count may be fractional, but requests use the truncated value: 11.111111
  // becomes 11.
  return std::make_unique<TokenBucketImpl>(executor, max_bucket_size, TruncateToInt32(tokens, 1),
                                           options);
}

std::unique_ptr<CapacityPolicy> CapacityPolicy::Create(int32_t min_capacity_reached_count,
                                                       int32_t increase_frequency_threshold_ms,
                                                       int32_t decrease_frequency_threshold_ms) {
  return std::make_unique<CapacityPolicyImpl>(
      min_capacity_reached_count, increase_frequency_threshold_ms, decrease_frequency_threshold_ms);
}

std::unique_ptr<ScopedMarkTokenBucket> ScopedMarkTokenBucket::Create(TokenBucket* wrapped) {
  return std::make_unique<ScopedMarkTokenBucketImpl>(wrapped);
}

}  // namespace kobal
