// Closures that the push client hands out (to the host's executor, its HTTP
// layer, its network listener) can be called after their owner is gone: the
// host keeps them as long as it likes. They hold a share of the owner's alive
// flag and do nothing once the owner has cleared it. The host may also drop
// the owner from inside any call the client makes into it; code that goes on
// after such a call checks the flag first.
#ifndef KOBAL_INVALIDATIONS_ALIVE_FLAG_H_
#define KOBAL_INVALIDATIONS_ALIVE_FLAG_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "client/base/assertions.h"
#include "client/base/location.h"

namespace kobal {
namespace invalidations {
namespace internal {

class AliveFlag {
 public:
  AliveFlag() = default;
  ~AliveFlag() { Clear(); }
  AliveFlag(const AliveFlag&) = delete;
  AliveFlag& operator=(const AliveFlag&) = delete;

  // The owner calls this first thing in its destructor, so that nothing run
  // while its members are torn down can reach it either.
  void Clear() { *alive_ = false; }

  // A share of the flag, for code that calls out and must know afterwards
  // whether its owner survived the call.
  std::shared_ptr<const bool> Watch() const { return alive_; }

  // `f` wrapped so that a call does nothing once the owner is gone.
  template <typename F>
  auto Guard(F f) const {
    return [alive = Watch(), f = std::move(f)](auto&&... args) mutable {
      if (*alive) f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The failure path of KOBAL_ASSERT_ALIVE_AFTER: reports as
// KOBAL_ASSERT_WITH_METRICS does, unless there is no metrics delegate to
// report to (a request delegate's owner is gone), and answers whether the
// owner watched by `alive` is still there.
inline bool AssertAliveAfter(const std::shared_ptr<const bool>& alive,
                             MetricsDelegate* metrics_delegate, bool passed, uint32_t id,
                             const Location& location, const char* expression) {
  if (!passed && metrics_delegate != nullptr) {
    ::kobal::internal::AssertionFailed(metrics_delegate, id, location, expression);
  }
  return *alive;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

// A check as KOBAL_ASSERT_WITH_METRICS makes it, for code that goes on using
// its owner afterwards: a failed check's report reaches the host
// (RecordAssertionId), which may drop the owner from inside it. True when the
// owner watched by `alive` survived; on false the caller touches nothing of
// the owner and calls nothing more of the host.
#define KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate, expr, id)                    \
  ::kobal::invalidations::internal::AssertAliveAfter(                                  \
      (alive), (metrics_delegate), static_cast<bool>(expr), static_cast<uint32_t>(id), \
      KOBAL_FROM_HERE, #expr)

#endif  // KOBAL_INVALIDATIONS_ALIVE_FLAG_H_
