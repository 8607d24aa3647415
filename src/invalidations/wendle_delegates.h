// Request delegates that both Wendle transports use: the acknowledgement
// reply, and the common part of the long-lived downstream request.
#ifndef KOBAL_INVALIDATIONS_WENDLE_DELEGATES_H_
#define KOBAL_INVALIDATIONS_WENDLE_DELEGATES_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "client/base/chunked_buffer.h"
#include "client/base/location.h"
#include "client/common/http_delegate.h"
#include "invalidations/posting_delegate.h"
#include "invalidations/tolm_types.h"

namespace kobal {
namespace invalidations {
namespace internal {

// The reply to an acknowledgement: its code mapped to a status and reported.
// A failure is logged at `failure_location`, a site of the transport that
// sent the acknowledgement, so that the line carries that transport's file.
class AckDelegate : public PostHttpDelegate {
 public:
  AckDelegate(BorrowedDelegates delegates, TolmImplementationType tolm_implementation_type,
              const Location& failure_location, std::string body, std::function<void(Status)> done);
  ~AckDelegate() override;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code, std::string body) override;

 private:
  TolmImplementationType tolm_implementation_type_;
  const Location& failure_location_;
  std::function<void(Status)> done_;
};

// The delegate of a downstream request, whatever framing its subclass reads:
// it sends no body, maps the service's code for the connected callback, and
// ends the connection with one drain or error call. Once the owning transport
// is gone it calls nothing and reaches none of the host's delegates.
class DownstreamDelegate : public HttpDelegate {
 public:
  DownstreamDelegate(std::shared_ptr<std::atomic<bool>> flag, BorrowedDelegates delegates,
                     TolmImplementationType tolm_implementation_type,
                     ConnectedCallback connected_callback, MessageCallback message_callback,
                     DrainCallback drain_callback, ErrorCallback error_callback);
  ~DownstreamDelegate() override;

  size_t OnRequestDataRequested(char*, size_t) override { return 0; }
  void OnRequestDataRequestedAsync(char*, size_t, std::function<void(size_t)>) override {}
  void OnResponseCodeReceived(int http_code) override;
  void OnResponseHeaderReceived(std::string, std::string) override {}
  void FlushReceivedDataChunksAsync(std::function<void()> done) override;
  void OnResponseComplete(Status transport_status) override;
  bool IsOnline() override { return delegates_.IsOnline(); }

 protected:
  const BorrowedDelegates& delegates() const { return delegates_; }
  // Whether the delegate still acts: its owner lives and the request has not
  // completed. Nothing of a completed request is handed on, also when the
  // host completes it from inside a delivery.
  bool owner_alive() const { return !order_.completed() && delegates_.owner_alive(); }
  // The same at the start of the host's `event`, a call of `step`, which is
  // logged as ignored when it comes out of order.
  bool Accepts(ReplyOrder::Step step, const char* event) {
    return order_.Accept(step, event) && delegates_.owner_alive();
  }

  // True when ending the request with `transport_status` drains the
  // connection: the service accepted it and it ended normally, without a
  // cancel of this delegate's own.
  bool Drains(Status transport_status) const;

  // The service announced that it drains the connection: a clean end is
  // handed on as a noticed drain.
  void NoteDrainNotice() { drain_noticed_ = true; }
  bool drain_noticed() const { return drain_noticed_; }

  // Hands one data message to the client, while the owner lives.
  void DeliverMessage(const std::string& message_id, const std::string& topic,
                      const Json::Value& data);

  // Asks the host to end the request, which then ends with `reason`. The
  // service's order to stop (CANCELLED) outranks any other reason, and ends
  // it with the host's failure when the host reports one.
  void CancelSelf(Status reason);

 private:
  BorrowedDelegates delegates_;
  TolmImplementationType tolm_implementation_type_;
  ConnectedCallback connected_callback_;
  MessageCallback message_callback_;
  DrainCallback drain_callback_;
  ErrorCallback error_callback_;
  Status http_status_ = vessa::ds::UNKNOWN_STATUS;
  bool drain_noticed_ = false;
  // SUCCESS until the delegate cancels the request itself; then the status
  // the request ends with.
  Status self_cancel_status_ = vessa::ds::SUCCESS;
  ReplyOrder order_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_WENDLE_DELEGATES_H_
