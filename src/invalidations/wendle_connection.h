// The Wendle connection transport: device checkin and token registration,
// then a protobuf-framed downstream stream and protobuf acknowledgements.
#ifndef KOBAL_INVALIDATIONS_WENDLE_CONNECTION_H_
#define KOBAL_INVALIDATIONS_WENDLE_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "invalidations/operation_clock.h"
#include "invalidations/tolm_types.h"

namespace kobal {
class HttpClient;
class MetricsDelegate;

namespace invalidations {
namespace internal {

// Unparsed downstream bytes above this many cancel the downstream request.
inline constexpr int64_t kWendleConnectionMaxPendingBytes = 10000;

// The three delegates are borrowed and must outlive the transport. Request
// delegates that the host still drives once the transport is gone reach
// neither the transport nor the network and metrics delegates.
//
// The owner begins an operation on `operations` before each Initialize,
// Connect and PurgeAuthData. A registration's second request (the register
// after the checkin) goes out only while its Initialize is the latest
// operation; otherwise the Initialize ends with CANCELLED.
std::unique_ptr<TolmImplementation> CreateWendleConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity, const std::string& connection_base_uri,
    const std::string& checkin_base_uri, const std::string& registration_base_uri,
    int64_t token_ttl_secs, int64_t max_idle_secs, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate, HttpClient* http_client,
    std::shared_ptr<const OperationClock> operations);

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_WENDLE_CONNECTION_H_
