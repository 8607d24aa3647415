#include "client/base/network_change_notifier.h"

#include <utility>

namespace kobal {

NetworkChangeNotifier::~NetworkChangeNotifier() { *alive_ = false; }

void NetworkChangeNotifier::OnNetworkChange(bool online) {
  state_ = online ? kOnline : kOffline;
  // A callback or observer may destroy the notifier (the host drops the
  // manager from inside a retry's request): the report then ends there.
  std::shared_ptr<const bool> alive = alive_;
  if (online) {
    // Callbacks queued while these run go to the new, empty queue.
    std::vector<std::function<void()>> taken;
    taken.swap(run_when_online_);
    for (std::function<void()>& callback : taken) {
      callback();
      if (!*alive) return;
    }
  }
  std::vector<std::function<void(bool)>> taken;
  taken.swap(observers_);
  for (std::function<void(bool)>& observer : taken) {
    observer(online);
    if (!*alive) return;
  }
  if (observers_.empty()) {
    observers_.swap(taken);
  } else {
    // Observers added during the report go first.
    for (std::function<void(bool)>& observer : taken) observers_.push_back(std::move(observer));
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
