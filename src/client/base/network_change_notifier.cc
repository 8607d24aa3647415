#include "client/base/network_change_notifier.h"

#include <utility>

namespace kobal {

NetworkChangeNotifier::~NetworkChangeNotifier() { *alive_ = false; }

void NetworkChangeNotifier::OnNetworkChange(bool online) {
  state_ = online ? kOnline : kOffline;
  std::shared_ptr<const bool> alive = alive_;
  if (online) {
    // Callbacks queued while these run go to the new, empty queue.
    std::vector<std::function<void()>> waiting;
    waiting.swap(run_when_online_);
    for (std::function<void()>& callback : waiting) {
      callback();
      if (!*alive) return;
    }
  }
  // The taken observers go back even when one of them throws, unless one of
  // them destroyed the notifier.
  struct Restore {
    ~Restore() {
      if (!*alive) return;
      if (member->empty()) {
        member->swap(taken);
      } else {
        // Observers added during the report go first.
        for (std::function<void(bool)>& observer : taken) member->push_back(std::move(observer));
      }
    }
    std::shared_ptr<const bool> alive;
    std::vector<std::function<void(bool)>>* member;
    std::vector<std::function<void(bool)>> taken;
  } restore{alive, &observers_, {}};
  restore.taken.swap(observers_);
  for (std::function<void(bool)>& observer : restore.taken) {
    observer(online);
    if (!*alive) return;
  }
}

void NetworkChangeNotifier::RunWhenOnline(std::function<void()> callback) {
  if (state_ == kOffline) {
    run_when_online_.push_back(std::move(callback));
  } else {
    callback();
  }
}

void NetworkChangeNotifier::AddObserver(std::function<void(bool)> observer) {
  observers_.push_back(std::move(observer));
}

void NetworkChangeNotifier::Clear() {
  run_when_online_.clear();
  observers_.clear();
}

}  // namespace kobal
