#include "invalidations/wendle_delegates.h"

#include <utility>

#include "client/base/logging.h"
#include "invalidations/push_status.h"

namespace kobal {
namespace invalidations {
namespace internal {

AckDelegate::AckDelegate(BorrowedDelegates delegates,
                         TolmImplementationType tolm_implementation_type,
                         const Location& failure_location, std::string body,
                         std::function<void(Status)> done)
    : PostHttpDelegate(std::move(delegates), std::move(body)),
      tolm_implementation_type_(tolm_implementation_type),
      failure_location_(failure_location),
      done_(std::move(done)) {}

AckDelegate::~AckDelegate() = default;

void AckDelegate::OnResponseComplete(Status status, int http_code, std::string body) {
  if (status != vessa::ds::SUCCESS) {
    done_(status);
    return;
  }
  // The report goes to the host, which may drop the manager meanwhile.
  GetAndRecordStatusFromBrascoHttpCode(
      "Ack", tolm_implementation_type_, http_code, delegates(), [this, &body](Status result) {
        if (result != vessa::ds::SUCCESS && failure_location_.level <= kError) {
          Logf(kError, &failure_location_, "Ack failure %s %s", StatusName(result).c_str(),
               body.c_str());
        }
        done_(result);
      });
}

DownstreamDelegate::DownstreamDelegate(std::shared_ptr<std::atomic<bool>> flag,
                                       BorrowedDelegates delegates,
                                       TolmImplementationType tolm_implementation_type,
                                       ConnectedCallback connected_callback,
                                       MessageCallback message_callback,
                                       DrainCallback drain_callback, ErrorCallback error_callback)
    : HttpDelegate(std::move(flag)),
      delegates_(std::move(delegates)),
      tolm_implementation_type_(tolm_implementation_type),
      connected_callback_(std::move(connected_callback)),
      message_callback_(std::move(message_callback)),
      drain_callback_(std::move(drain_callback)),
      error_callback_(std::move(error_callback)) {}

DownstreamDelegate::~DownstreamDelegate() = default;

void DownstreamDelegate::OnResponseCodeReceived(int http_code) {
  if (!Accepts(ReplyOrder::Step::kCode, "OnResponseCodeReceived")) return;
  http_status_ = GetAndRecordStatusFromBrascoHttpCode("Connect", tolm_implementation_type_,
                                                      http_code, delegates_);
  if (!owner_alive()) return;
  connected_callback_(http_status_);
}

void DownstreamDelegate::OnResponseComplete(Status transport_status) {
  if (!Accepts(ReplyOrder::Step::kEnd, "OnResponseComplete")) return;
  if (self_cancel_status_ != vessa::ds::SUCCESS) {
    // The host ends a request this delegate cancelled with some failure of
    // its own choosing. What matters to the client is why the delegate
    // cancelled it, unless the service had already refused the request.
    // After the service's order to stop, the host's own failure stands and
    // is handled as any other end of a connection.
    bool refused = http_status_ != vessa::ds::SUCCESS && http_status_ != vessa::ds::UNKNOWN_STATUS;
    bool host_failure =
        self_cancel_status_ == vessa::ds::CANCELLED && transport_status != vessa::ds::SUCCESS;
    error_callback_(refused ? http_status_ : host_failure ? transport_status : self_cancel_status_);
    return;
  }
  if (transport_status == vessa::ds::SUCCESS) {
    if (http_status_ == vessa::ds::SUCCESS) {
      drain_callback_(drain_noticed_);
    } else {
      error_callback_(http_status_);
    }
    return;
  }
  error_callback_(transport_status);
}

void DownstreamDelegate::FlushReceivedDataChunksAsync(std::function<void()> done) {
  // Out of order it still answers: a host that waits for the answer before
  // it goes on would otherwise wait for good.
  order_.Accept(ReplyOrder::Step::kBody, "FlushReceivedDataChunksAsync");
  done();
}

bool DownstreamDelegate::Drains(Status transport_status) const {
  return owner_alive() && self_cancel_status_ == vessa::ds::SUCCESS &&
         transport_status == vessa::ds::SUCCESS && http_status_ == vessa::ds::SUCCESS;
}

void DownstreamDelegate::DeliverMessage(const std::string& message_id, const std::string& topic,
                                        const Json::Value& data) {
  if (owner_alive()) message_callback_(message_id, topic, data);
}

void DownstreamDelegate::CancelSelf(Status reason) {
  should_cancel_request->exchange(true);
  if (self_cancel_status_ != vessa::ds::CANCELLED) self_cancel_status_ = reason;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal
