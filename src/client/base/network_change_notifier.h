// Relays the host's connectivity reports: holds work until the device is
// online and tells observers about every report.
#ifndef KOBAL_CLIENT_BASE_NETWORK_CHANGE_NOTIFIER_H_
#define KOBAL_CLIENT_BASE_NETWORK_CHANGE_NOTIFIER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kobal {

// Not thread-safe: every call comes on the owner's thread.
class NetworkChangeNotifier {
 public:
  NetworkChangeNotifier() = default;
  ~NetworkChangeNotifier();
  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;

  // Records a report. An online report first runs every callback waiting for
  // it, in order; then every observer is told, in order. A callback may
  // destroy the notifier: the report then ends there.
  void OnNetworkChange(bool online);
  // False only after an offline report; before any report the device counts
  // as online.
  bool IsOnline() const { return state_ != kOffline; }
  // Runs `callback` now unless offline; otherwise at the next online report.
  void RunWhenOnline(std::function<void()> callback);
  // `observer` hears every report from the next one on.
  void AddObserver(std::function<void(bool)> observer);
  // Drops every waiting callback and every observer without calling them.
  void Clear();

 private:
  enum State : int32_t { kUnknown = 0, kOffline = 1, kOnline = 2 };

  // Cleared by the destructor, for the report that runs the callbacks.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int32_t state_ = kUnknown;
  std::vector<std::function<void()>> run_when_online_;
  std::vector<std::function<void(bool)>> observers_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_NETWORK_CHANGE_NOTIFIER_H_
