#include "client/base/network_change_notifier.h"

#include <iterator>
#include <utility>

#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"

namespace kobal {

NetworkChangeNotifier::~NetworkChangeNotifier() { *alive_ = false; }

void NetworkChangeNotifier::OnNetworkChange(bool online) {
  state_ = online ? kOnline : kOffline;
  std::shared_ptr<const bool> alive = alive_;
  if (online) DrainIfOnline();
  if (!*alive) return;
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

void NetworkChangeNotifier::DrainIfOnline() {
  if (state_ != kOnline) return;
  // Callbacks queued while these run go to the new, empty queue. Those not
  // reached when one raises go back ahead of them.
  struct Restore {
    ~Restore() {
      if (!*alive || next == taken.end()) return;
      std::vector<std::function<void()>>& queue = notifier->run_when_online_;
      queue.insert(queue.begin(), std::make_move_iterator(next),
                   std::make_move_iterator(taken.end()));
      if (notifier->executor_ == nullptr) return;
      // Not now: the host is not called while its exception unwinds.
      try {
        PostTask(notifier->executor_, 0, KOBAL_FROM_HERE, [alive = alive, notifier = notifier] {
          if (*alive) notifier->DrainIfOnline();
        });
      } catch (...) {
        KOBAL_LOG(kError, "Callbacks waiting for the network wait for its next report");
      }
    }
    std::shared_ptr<const bool> alive;
    NetworkChangeNotifier* notifier;
    std::vector<std::function<void()>> taken;
    std::vector<std::function<void()>>::iterator next;
  } restore{alive_, this, {}, {}};
  restore.taken.swap(run_when_online_);
  restore.next = restore.taken.begin();
  while (restore.next != restore.taken.end()) {
    std::function<void()> callback = std::move(*restore.next);
    ++restore.next;
    callback();
    if (!*restore.alive) return;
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
