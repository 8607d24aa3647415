// The records and interfaces that join the Tolm client to its transports and
// to the host: the auth data the host keeps between runs, the transport
// interface, and the host's network delegate.
#ifndef KOBAL_INVALIDATIONS_TOLM_TYPES_H_
#define KOBAL_INVALIDATIONS_TOLM_TYPES_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/proto/invalidations.pb.h"
#include "dataservice/proto/status.pb.h"

namespace kobal {
namespace invalidations {

using vessa::ds::Status;

// The device's registration with Tolm. Empty auth data (every string empty,
// creation time 0) stands for a device that is not registered.
struct TolmAuthData {
  TolmCredentials credentials;
  TolmToken token;
};

// Compares values only, never field presence: an unset string equals an empty
// one and an unset time equals 0.
inline bool operator==(const TolmAuthData& a, const TolmAuthData& b) {
  return a.credentials.client_id() == b.credentials.client_id() &&
         a.credentials.security_token() == b.credentials.security_token() &&
         a.credentials.version_info() == b.credentials.version_info() &&
         a.token.value() == b.token.value() &&
         a.token.creation_time_ms() == b.token.creation_time_ms();
}

inline bool operator!=(const TolmAuthData& a, const TolmAuthData& b) { return !(a == b); }

// The registration token as log lines may show it: the first and last four
// characters with the rest starred, or all starred when it is too short to
// keep any. The length stays, so lines keep their shape.
inline std::string MaskToken(const std::string& token) {
  constexpr size_t kShown = 4;
  if (token.size() <= 3 * kShown) return std::string(token.size(), '*');
  return token.substr(0, kShown) + std::string(token.size() - 2 * kShown, '*') +
         token.substr(token.size() - kShown);
}

// Implemented by the host: connectivity, and reports of push-service failures.
// Host code does not throw into kobal: every call returns normally, and so
// does the network-status callback kobal hands out.
class NetworkDelegate {
 public:
  virtual ~NetworkDelegate() = default;
  virtual bool IsOnline() = 0;
  // Called once for every push-service reply whose HTTP code is not 200.
  virtual void RecordBrascoHttpError(TolmImplementationType tolm_implementation_type,
                                     int http_code) = 0;
  // Called when a downstream connection ends with TIMEOUT_EXCEEDED.
  virtual void RecordBrascoConnectionTimeout(TolmImplementationType tolm_implementation_type) = 0;
  // The host calls `callback` once at once with the current state and again on
  // every change, with true for online.
  virtual void ListenForNetworkStatusChange(std::function<void(bool)> callback) = 0;
};

namespace internal {

// Callbacks of one downstream connection.
using ConnectedCallback = std::function<void(Status)>;
// One call per data message: the identifier the acknowledgement names, the
// topic, and the message's data (a JSON object, or null when it has none).
using MessageCallback = std::function<void(const std::string& message_id, const std::string& topic,
                                           const Json::Value& data)>;
// `noticed`: the service announced the drain before ending the connection.
using DrainCallback = std::function<void(bool noticed)>;
using ErrorCallback = std::function<void(Status)>;

// A Wendle transport. All operations and callbacks run on the push client's
// thread.
class TolmImplementation {
 public:
  virtual ~TolmImplementation() = default;

  // True when `auth_data` is complete for this transport, so that it can
  // connect and acknowledge without a new registration.
  virtual bool CanReuseAuthData(const TolmAuthData& auth_data) = 0;

  // Registers the device. `done` is called exactly once: with SUCCESS and the
  // new auth data, or with a failure (the auth data then means nothing).
  virtual void Initialize(const TolmAuthData& partial_auth_data,
                          std::function<void(Status, const TolmAuthData&)> done) = 0;

  // Opens the long-lived downstream connection and returns its request's
  // cancel flag; storing true into it ends the connection. The flag is
  // `should_disconnect` when one is given, so that the caller holds it before
  // the request goes out, whatever the host's Execute does.
  //  - `connected_callback`: at most once, when the service answered (SUCCESS
  //    when the connection is open, else the status mapped from the code).
  //  - `message_callback`: once per data message, in arrival order.
  //  - the connection ends with exactly one call of `drain_callback` (ended
  //    normally) or `error_callback` (failed, or ended through the flag);
  //    nothing of that connection is called after it.
  virtual std::shared_ptr<std::atomic<bool>> Connect(
      const TolmAuthData& auth_data, ConnectedCallback connected_callback,
      MessageCallback message_callback, DrainCallback drain_callback, ErrorCallback error_callback,
      std::shared_ptr<std::atomic<bool>> should_disconnect = nullptr) = 0;

  // Acknowledges one message; `done` is called exactly once.
  virtual void Ack(const TolmAuthData& auth_data, const std::string& message_id,
                   std::function<void(Status)> done) = 0;

  // Removes the registration from the service; `done` is called exactly once.
  virtual void PurgeAuthData(const TolmAuthData& auth_data, std::function<void(Status)> done) = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_TOLM_TYPES_H_
