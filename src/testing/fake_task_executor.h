#ifndef KOBAL_TESTING_FAKE_TASK_EXECUTOR_H_
#define KOBAL_TESTING_FAKE_TASK_EXECUTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "testing/fake_clock.h"

namespace kobal {
namespace testing {

// A TaskExecutor that runs nothing by itself. It records every posted closure
// with its delay and call site, and runs them on demand in due-time order
// (posting order among equal due times) on a virtual clock. Given a
// FakeClock, its virtual time is the clock's, so code that measures time with
// Stopwatch sees the executor's time pass.
class FakeTaskExecutor : public TaskExecutor {
 public:
  struct Posted {
    uint64_t delay_ms;
    int64_t due_ms;
    std::string location;  // Location::ToString() of the posting site
    std::string function;  // the posting site's function name
  };

  explicit FakeTaskExecutor(FakeClock* clock = nullptr, Tracer* tracer = nullptr)
      : TaskExecutor(tracer), clock_(clock) {}

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    std::function<void()> closure) override {
    const int64_t due = delay_ms > static_cast<uint64_t>(kFarFuture - now_ms())
                            ? kFarFuture
                            : now_ms() + static_cast<int64_t>(delay_ms);
    posted_.push_back(Posted{delay_ms, due, location.ToString(),
                             location.function != nullptr ? location.function : ""});
    pending_.push_back(Pending{due, next_sequence_++, std::move(closure)});
    if (on_schedule) on_schedule();
  }

  // Run inside each ScheduleWork, once the closure is pending, as a host may
  // act from there.
  std::function<void()> on_schedule;

  // Everything ever posted, in posting order.
  const std::vector<Posted>& posted() const { return posted_; }
  const Posted& last_posted() const { return posted_.back(); }
  size_t pending_count() const { return pending_.size(); }
  // Due time of the earliest pending task, or -1 without one.
  int64_t next_due_ms() const { return pending_.empty() ? -1 : pending_[Earliest()].due; }

  int64_t now_ms() const { return clock_ != nullptr ? clock_->now_ms() : now_ms_; }

  // Runs the earliest pending task, first moving time to its due time when
  // that lies ahead. Returns false when nothing is pending.
  bool RunNext() {
    if (pending_.empty()) return false;
    size_t i = Earliest();
    Pending task = std::move(pending_[i]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    if (task.due > now_ms()) SetNow(task.due);
    task.closure();
    return true;
  }

  // Runs every task due now, including the ones they post for now. Returns how
  // many ran; stops after `limit` to catch runaway loops.
  size_t RunUntilIdle(size_t limit = 100000) {
    size_t ran = 0;
    while (ran < limit && !pending_.empty() && pending_[Earliest()].due <= now_ms()) {
      RunNext();
      ++ran;
    }
    return ran;
  }

  // Moves time forward by `ms`, running each task when its due time comes.
  size_t AdvanceMs(int64_t ms, size_t limit = 100000) {
    const int64_t end = now_ms() + ms;
    size_t ran = 0;
    while (ran < limit && !pending_.empty() && pending_[Earliest()].due <= end) {
      RunNext();
      ++ran;
    }
    if (now_ms() < end) SetNow(end);
    return ran;
  }

  // Runs tasks, moving time as needed, until none is pending or `limit` ran.
  size_t RunAll(size_t limit = 100000) {
    size_t ran = 0;
    while (ran < limit && RunNext()) ++ran;
    return ran;
  }

  // Drops every pending task unrun.
  void Clear() { pending_.clear(); }

 private:
  static constexpr int64_t kFarFuture = std::numeric_limits<int64_t>::max() / 2;

  struct Pending {
    int64_t due;
    uint64_t sequence;
    std::function<void()> closure;
  };

  size_t Earliest() const {
    size_t best = 0;
    for (size_t i = 1; i < pending_.size(); ++i) {
      if (pending_[i].due < pending_[best].due ||
          (pending_[i].due == pending_[best].due &&
           pending_[i].sequence < pending_[best].sequence)) {
        best = i;
      }
    }
    return best;
  }

  void SetNow(int64_t ms) {
    if (clock_ != nullptr) {
      clock_->SetNowNs(ms * 1000000);
    } else {
      now_ms_ = ms;
    }
  }

  FakeClock* clock_;
  int64_t now_ms_ = 0;
  uint64_t next_sequence_ = 0;
  std::vector<Pending> pending_;
  std::vector<Posted> posted_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_FAKE_TASK_EXECUTOR_H_
