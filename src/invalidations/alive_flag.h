// Closures that the push client hands out (to the host's executor, its HTTP
// layer, its network listener) can be called after their owner is gone: the
// host keeps them as long as it likes. They hold a share of the owner's alive
// flag and do nothing once the owner has cleared it.
#ifndef KOBAL_INVALIDATIONS_ALIVE_FLAG_H_
#define KOBAL_INVALIDATIONS_ALIVE_FLAG_H_

#include <memory>
#include <utility>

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

// Calls `call`, then `after` unless the owner watched by `alive` died during
// the call. `after` also runs when `call` throws, before the exception goes
// on: state that follows a call into the host must not be left behind when
// the host raises.
template <typename Call, typename After>
void CallThen(const std::shared_ptr<const bool>& alive, Call&& call, After&& after) {
  try {
    call();
  } catch (...) {
    if (*alive) after();
    throw;
  }
  if (*alive) after();
}

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_ALIVE_FLAG_H_
