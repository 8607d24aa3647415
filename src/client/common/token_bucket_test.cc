#include "client/common/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/proto/options.pb.h"
#include "testing/fake_clock.h"
#include "testing/fake_task_executor.h"
#include "testing/log_recorder.h"

namespace kobal {
namespace {

class TokenBucketTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::LogRecorder::Install(kInfo); }

  std::unique_ptr<TokenBucket> Make(float min_qps, float max_qps) {
    options::TokenBucketOptions options;
    options.set_min_qps(min_qps);
    options.set_max_qps(max_qps);
    return TokenBucket::Create(&executor_, options);
  }

  // Asks for a token; the returned flag turns true when the request is served.
  std::shared_ptr<bool> Request(TokenBucket* bucket) {
    auto served = std::make_shared<bool>(false);
    bucket->GetToken([served] { *served = true; });
    return served;
  }

  std::shared_ptr<testing::LogRecorder> log_;
  testing::FakeClock clock_;
  testing::FakeTaskExecutor executor_{&clock_};
};

TEST_F(TokenBucketTest, DefaultBucketServesTheFirstRequestAtOnce) {
  std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(&executor_, {});
  EXPECT_EQ(log_->CountEndingWith(kInfo,
                                  "TokenBucket initialized with max_bucket_size of 300, with "
                                  "each request requiring 10.000000 tokens"),
            1);
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_EQ(executor_.pending_count(), 0u);
}

TEST_F(TokenBucketTest, RequestStraddlingWindowsFinishesAtTheNextWindow) {
  auto bucket = Make(0.1f, 2.5f);  // 10 tokens per request, capacity 25
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_TRUE(*Request(bucket.get()));
  clock_.AdvanceMs(200);
  auto third = Request(bucket.get());  // 5 tokens now, 5 wait
  EXPECT_FALSE(*third);
  ASSERT_EQ(executor_.pending_count(), 5u);
  for (const auto& posted : executor_.posted()) {
    EXPECT_EQ(posted.delay_ms, 800u);  // until the window that began at 0 ends
    EXPECT_EQ(posted.function, "GetTokenInternal");
  }
  executor_.AdvanceMs(799);
  EXPECT_FALSE(*third);
  executor_.AdvanceMs(1);
  EXPECT_TRUE(*third);
  // The new window opened with 25 tokens and gave 5 of them to the third request.
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_FALSE(*Request(bucket.get()));
}

TEST_F(TokenBucketTest, OneTokenPerWindowAtTheTolmRates) {
  auto bucket = Make(0.09f, 0.11f);
  EXPECT_EQ(log_->CountEndingWith(kInfo,
                                  "TokenBucket initialized with max_bucket_size of 1, with each "
                                  "request requiring 11.111111 tokens"),
            1);
  auto first = Request(bucket.get());
  EXPECT_FALSE(*first);
  executor_.RunAll();
  EXPECT_TRUE(*first);
  EXPECT_EQ(executor_.now_ms() - clock_.now_ms(), 0);
  EXPECT_EQ(executor_.posted().size(), 10u + 9 + 8 + 7 + 6 + 5 + 4 + 3 + 2 + 1);
}

TEST_F(TokenBucketTest, DecreasesHalveAtMostEveryFiveSeconds) {
  std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(&executor_, {});
  bucket->DecreaseCapacity();  // within 5000 ms of creation
  clock_.AdvanceMs(5000);
  bucket->DecreaseCapacity();  // not more than 5000 ms yet
  EXPECT_EQ(log_->CountContaining(kInfo, "decreased"), 0);
  for (int expected : {150, 75, 37, 18, 9, 4, 2, 1}) {
    clock_.AdvanceMs(5001);
    bucket->DecreaseCapacity();
    EXPECT_EQ(log_->CountEndingWith(
                  kInfo, "BucketFiller decreased capacity to " + std::to_string(expected)),
              1);
  }
  clock_.AdvanceMs(5001);
  log_->Clear();
  bucket->DecreaseCapacity();  // at capacity 1
  EXPECT_EQ(log_->CountContaining(kInfo, "decreased"), 0);
}

TEST_F(TokenBucketTest, IncreaseNeedsADrainedWindow) {
  options::TokenBucketOptions options;
  options.set_min_qps(0.5f);  // 2 tokens per request
  options.set_max_qps(2.0f);  // capacity 4
  options.set_min_capacity_reached_count(1);
  options.set_increase_frequency_threshold_ms(0);
  options.set_decrease_frequency_threshold_ms(0);
  auto bucket = TokenBucket::Create(&executor_, options);
  clock_.AdvanceMs(1);
  bucket->DecreaseCapacity();
  ASSERT_EQ(log_->CountEndingWith(kInfo, "BucketFiller decreased capacity to 2"), 1);
  clock_.AdvanceMs(1);
  bucket->IncreaseCapacity();  // no drained window yet
  EXPECT_EQ(log_->CountContaining(kInfo, "increased"), 0);

  // The first window opens now, with the lowered capacity of 2: one request
  // empties it and counts as drained although it was served at once.
  EXPECT_TRUE(*Request(bucket.get()));
  bucket->IncreaseCapacity();
  EXPECT_EQ(log_->CountEndingWith(kInfo, "BucketFiller increased capacity to 4"), 1);
  bucket->IncreaseCapacity();  // at max capacity: nothing
  EXPECT_EQ(log_->CountContaining(kInfo, "increased"), 1);
}

TEST_F(TokenBucketTest, CapacityChangeWaitsForTheNextWindow) {
  options::TokenBucketOptions options;
  options.set_min_qps(1.0f);  // 1 token per request
  options.set_max_qps(4.0f);  // capacity 4
  options.set_decrease_frequency_threshold_ms(0);
  auto bucket = TokenBucket::Create(&executor_, options);
  EXPECT_TRUE(*Request(bucket.get()));  // window opens with 4
  clock_.AdvanceMs(1);
  bucket->DecreaseCapacity();  // capacity 2, but this window keeps its 3 tokens
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_FALSE(*Request(bucket.get()));
  executor_.RunAll();  // next window: 2 tokens, one used by the waiter
  EXPECT_TRUE(*Request(bucket.get()));
  EXPECT_FALSE(*Request(bucket.get()));
}

struct BadRate {
  const char* name;
  float min_qps;
  const char* error;
};

void PrintTo(const BadRate& rate, std::ostream* os) { *os << rate.name; }

class TokenBucketRateTest : public TokenBucketTest,
                            public ::testing::WithParamInterface<BadRate> {};

// Rates that would give less than one token per request, or none at all, are
// served as one token per request with an ERROR line instead of dividing by
// zero or converting infinity.
TEST_P(TokenBucketRateTest, CorrectedToOneTokenPerRequest) {
  const BadRate& rate = GetParam();
  auto bucket = Make(rate.min_qps, 3.0f);
  EXPECT_EQ(log_->CountContaining(kError, rate.error), 1);
  EXPECT_EQ(log_->CountEndingWith(kInfo,
                                  "TokenBucket initialized with max_bucket_size of 3, with each "
                                  "request requiring 1.000000 tokens"),
            1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*Request(bucket.get()));
  auto waiting = Request(bucket.get());
  EXPECT_FALSE(*waiting);
  EXPECT_EQ(executor_.pending_count(), 1u);
  executor_.RunAll();
  EXPECT_TRUE(*waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TokenBucketRateTest,
    ::testing::Values(BadRate{"above_one", 2.0f,
                              "TokenBucket min QPS > 1 currently not supported, changing to 1"},
                      BadRate{"zero", 0.0f, "is not a positive number, changing to 1"},
                      BadRate{"negative", -1.0f, "is not a positive number, changing to 1"},
                      BadRate{"nan", std::numeric_limits<float>::quiet_NaN(),
                              "is not a positive number, changing to 1"}),
    [](const ::testing::TestParamInfo<BadRate>& info) { return std::string(info.param.name); });

TEST_F(TokenBucketTest, ExtremeRatesStayInRange) {
  // 1/min_qps and max_qps x tokens overflow an int32: both saturate.
  auto bucket = Make(1e-30f, 1e30f);
  EXPECT_EQ(log_->CountContaining(kInfo, "max_bucket_size of 2147483647"), 1);
  auto nan_max = Make(1.0f, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(log_->CountContaining(kInfo,
                                  "max_bucket_size of 1, with each request requiring "
                                  "1.000000 tokens"),
            1);
}

TEST_F(TokenBucketTest, RetriesOfADestroyedBucketDoNothing) {
  auto bucket = Make(1.0f, 1.0f);
  EXPECT_TRUE(*Request(bucket.get()));
  auto waiting = Request(bucket.get());
  ASSERT_EQ(executor_.pending_count(), 1u);
  bucket.reset();
  executor_.RunAll();  // under ASan a touch of the freed bucket would be caught
  EXPECT_FALSE(*waiting);
}

// The executor is the host's, and the bucket's owner may go away inside the
// ScheduleWork call that posts a wait: the request then stops there.
TEST_F(TokenBucketTest, BucketMayBeDestroyedWhilePostingAWait) {
  struct DroppingExecutor : testing::FakeTaskExecutor {
    using FakeTaskExecutor::FakeTaskExecutor;
    void ScheduleWork(uint64_t delay_ms, const Location& location,
                      std::function<void()> closure) override {
      FakeTaskExecutor::ScheduleWork(delay_ms, location, std::move(closure));
      if (on_schedule) std::exchange(on_schedule, nullptr)();
    }
    std::function<void()> on_schedule;
  } executor(&clock_);
  options::TokenBucketOptions options;
  options.set_min_qps(0.09f);  // 11 tokens per request, one per window
  options.set_max_qps(0.11f);
  std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(&executor, options);
  bool served = false;
  executor.on_schedule = [&] { bucket.reset(); };
  bucket->GetToken([&] { served = true; });
  EXPECT_EQ(bucket, nullptr);
  EXPECT_EQ(executor.pending_count(), 1u);
  executor.RunAll();
  EXPECT_FALSE(served);
}

class FakeBucket : public TokenBucket {
 public:
  void GetToken(std::function<void()> callback) override {
    ++gets;
    callback();
  }
  void IncreaseCapacity() override { ++increases; }
  void DecreaseCapacity() override { ++decreases; }
  int gets = 0, increases = 0, decreases = 0;
};

TEST(ScopedMarkTokenBucketTest, AppliesOneMarkOnDestruction) {
  struct Case {
    int increases, decreases;
    int want_increase, want_decrease;
  } cases[] = {{2, 1, 0, 1}, {0, 0, 0, 0}, {3, 0, 1, 0}, {0, 2, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.increases << " up, " << c.decreases << " down");
    FakeBucket wrapped;
    {
      auto scoped = ScopedMarkTokenBucket::Create(&wrapped);
      bool served = false;
      scoped->GetToken([&] { served = true; });
      EXPECT_TRUE(served);
      for (int i = 0; i < c.increases; ++i) scoped->IncreaseCapacity();
      for (int i = 0; i < c.decreases; ++i) scoped->DecreaseCapacity();
      EXPECT_EQ(wrapped.increases + wrapped.decreases, 0);
    }
    EXPECT_EQ(wrapped.gets, 1);
    EXPECT_EQ(wrapped.increases, c.want_increase);
    EXPECT_EQ(wrapped.decreases, c.want_decrease);
  }
}

TEST(CapacityPolicyTest, StrictThresholds) {
  testing::FakeClock clock;
  auto policy = CapacityPolicy::Create(2, 100, 50);
  clock.AdvanceMs(50);
  EXPECT_FALSE(policy->ShouldDecrease());
  clock.AdvanceMs(1);
  EXPECT_TRUE(policy->ShouldDecrease());
  clock.AdvanceMs(49);  // 100 ms
  EXPECT_FALSE(policy->ShouldIncrease(2));
  clock.AdvanceMs(1);
  EXPECT_FALSE(policy->ShouldIncrease(1));
  EXPECT_TRUE(policy->ShouldIncrease(2));
  policy->Reset();
  EXPECT_FALSE(policy->ShouldIncrease(5));
  EXPECT_FALSE(policy->ShouldDecrease());
}

TEST(PromiseAllInvokerTest, ContinuationRunsOnceWithEveryResult) {
  using Invoker = internal::PromiseAllInvoker<bool>;
  {  // Then first: runs when the last result arrives.
    auto invoker = std::make_shared<Invoker>();
    auto a = invoker->NewCallback();
    auto b = invoker->NewCallback();
    std::vector<std::vector<bool>> got;
    invoker->Then([&](std::vector<bool> results) { got.push_back(results); });
    b(true);
    EXPECT_TRUE(got.empty());
    a(false);
    EXPECT_EQ(got, (std::vector<std::vector<bool>>{{false, true}}));
  }
  {  // Results first: runs inside Then.
    auto invoker = std::make_shared<Invoker>();
    invoker->NewCallback()(true);
    std::vector<bool> got;
    invoker->Then([&](std::vector<bool> results) { got = results; });
    EXPECT_EQ(got, (std::vector<bool>{true}));
  }
  {  // No callbacks at all: runs at once with nothing.
    auto invoker = std::make_shared<Invoker>();
    bool ran = false;
    invoker->Then([&](std::vector<bool> results) { ran = results.empty(); });
    EXPECT_TRUE(ran);
  }
  Invoker unshared;
  EXPECT_THROW(unshared.NewCallback(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace kobal
