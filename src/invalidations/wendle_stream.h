// The Wendle stream transport: subscribe for a registration token, hold the
// bind request whose reply is a stream of length-prefixed JSON frames, and
// acknowledge each message.
#ifndef KOBAL_INVALIDATIONS_WENDLE_STREAM_H_
#define KOBAL_INVALIDATIONS_WENDLE_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "invalidations/tolm_types.h"

namespace kobal {
class HttpClient;
class MetricsDelegate;

namespace invalidations {
namespace internal {

// Held stream data above this many bytes cancels the bind request.
inline constexpr int64_t kWendleStreamMaxPendingBytes = 10000;

// The three delegates are borrowed and must outlive the transport. Request
// delegates that the host still drives once the transport is gone reach
// neither the transport nor the network and metrics delegates.
std::unique_ptr<TolmImplementation> CreateWendleStream(
    const std::string& authorized_entity, const std::string& stream_base_uri,
    int64_t token_ttl_secs, int64_t max_idle_secs, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate, HttpClient* http_client);

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_WENDLE_STREAM_H_
