// A completion the push client owes to someone: a callback that must run
// exactly once. Host code may raise from any call the client makes into it,
// and the frame that held a completion then unwinds without calling it; the
// completion still ends, as a task posted to the host's executor, never
// inline (the host is not called while an exception unwinds).
#ifndef KOBAL_INVALIDATIONS_OWED_COMPLETION_H_
#define KOBAL_INVALIDATIONS_OWED_COMPLETION_H_

#include <functional>
#include <memory>
#include <utility>

#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"

namespace kobal {
namespace invalidations {
namespace internal {

// Holds `abandoned`, what the owed callback receives when nothing else
// reaches it (typically the callback bound to CANCELLED). Whoever completes
// the callback calls Settle first; destroying an unsettled completion posts
// `abandoned` to `executor`, unless the owner watched by `alive` is gone
// (whose owed callbacks are dropped with it, as the owner's destructor drops
// everything it holds). Neither copied nor moved: share it.
class OwedCompletion {
 public:
  OwedCompletion(std::shared_ptr<const bool> alive, TaskExecutor* executor,
                 std::function<void()> abandoned)
      : alive_(std::move(alive)), executor_(executor), abandoned_(std::move(abandoned)) {}
  ~OwedCompletion() {
    if (!abandoned_) return;
    if (on_drop_ && *alive_) on_drop_();
    Post(alive_, executor_, std::move(abandoned_));
  }
  OwedCompletion(const OwedCompletion&) = delete;
  OwedCompletion& operator=(const OwedCompletion&) = delete;

  // The owed callback is being completed (or handed on to another owed
  // completion): nothing is posted. False when it was settled already.
  bool Settle() {
    if (!abandoned_) return false;
    abandoned_ = nullptr;
    return true;
  }
  // `f` runs at once when an unsettled completion is dropped, before the
  // post: bookkeeping of the owner only, never a call into the host.
  void OnDrop(std::function<void()> f) { on_drop_ = std::move(f); }

  // Posts `f` to `executor` unless the owner watched by `alive` is gone, now
  // or when the task runs. Never raises: it runs in destructors, also while
  // an exception unwinds.
  static void Post(const std::shared_ptr<const bool>& alive, TaskExecutor* executor,
                   std::function<void()> f) {
    if (!*alive) return;
    std::function<void()> task = [alive, f = std::move(f)] {
      if (*alive) f();
    };
    try {
      PostTask(executor, 0, KOBAL_FROM_HERE, std::move(task));
    } catch (...) {
      KOBAL_LOG(kError, "An owed completion could not be posted");
    }
  }

 private:
  std::shared_ptr<const bool> alive_;
  TaskExecutor* executor_;
  std::function<void()> abandoned_;
  std::function<void()> on_drop_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_OWED_COMPLETION_H_
