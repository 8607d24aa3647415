// A NetworkDelegate for tests: a switch for IsOnline, a record of every
// report, and the registered status listener for the test to call.
#ifndef KOBAL_TESTING_FAKE_NETWORK_DELEGATE_H_
#define KOBAL_TESTING_FAKE_NETWORK_DELEGATE_H_

#include <functional>
#include <utility>
#include <vector>

#include "invalidations/tolm_types.h"

namespace kobal {
namespace testing {

class FakeNetworkDelegate : public invalidations::NetworkDelegate {
 public:
  struct HttpError {
    TolmImplementationType type;
    int http_code;
    bool operator==(const HttpError& o) const { return type == o.type && http_code == o.http_code; }
  };

  bool IsOnline() override {
    ++is_online_calls;
    return online;
  }
  void RecordBrascoHttpError(TolmImplementationType type, int http_code) override {
    http_errors.push_back(HttpError{type, http_code});
  }
  void RecordBrascoConnectionTimeout(TolmImplementationType type) override {
    timeouts.push_back(type);
    if (on_timeout) on_timeout();
  }
  // Like a host: calls the listener at once with the current state.
  void ListenForNetworkStatusChange(std::function<void(bool)> callback) override {
    listener = std::move(callback);
    if (call_listener_on_register && listener) listener(online);
  }

  // Flips the switch and tells the listener, as a host does on a change.
  void SetOnline(bool value) {
    online = value;
    if (listener) listener(value);
  }

  bool online = true;
  bool call_listener_on_register = true;
  int is_online_calls = 0;
  std::vector<HttpError> http_errors;
  std::vector<TolmImplementationType> timeouts;
  // Run inside each timeout report, as a host may act from there.
  std::function<void()> on_timeout;
  std::function<void(bool)> listener;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_FAKE_NETWORK_DELEGATE_H_
