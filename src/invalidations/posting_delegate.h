// The delegate of every short push-service request: it sends a fixed body,
// gathers the whole reply and hands it to its subclass.
#ifndef KOBAL_INVALIDATIONS_POSTING_DELEGATE_H_
#define KOBAL_INVALIDATIONS_POSTING_DELEGATE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "client/base/chunked_buffer.h"
#include "client/common/http_delegate.h"
#include "invalidations/tolm_types.h"

namespace kobal {
class MetricsDelegate;

namespace invalidations {
namespace internal {

// The host's network and metrics delegates as a request delegate reaches
// them. The host keeps them only as long as the manager, yet it owns the
// request delegates and may go on driving one (a long-lived stream, a late
// reply) after dropping the manager. So they are reached only while the
// owner that started the request (a transport, the Tolm client) lives; once
// it is gone both accessors answer null.
class BorrowedDelegates {
 public:
  // `owner_alive` is a watch of the owner's alive flag.
  BorrowedDelegates(std::shared_ptr<const bool> owner_alive, NetworkDelegate* network_delegate,
                    MetricsDelegate* metrics_delegate)
      : owner_alive_(std::move(owner_alive)),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate) {}

  bool owner_alive() const { return *owner_alive_; }
  const std::shared_ptr<const bool>& owner_watch() const { return owner_alive_; }
  NetworkDelegate* network_delegate() const { return owner_alive() ? network_delegate_ : nullptr; }
  MetricsDelegate* metrics_delegate() const { return owner_alive() ? metrics_delegate_ : nullptr; }

  // The network delegate's answer; false, without asking, once the owner is
  // gone.
  bool IsOnline() const {
    NetworkDelegate* network = network_delegate();
    return network != nullptr && network->IsOnline();
  }

 private:
  std::shared_ptr<const bool> owner_alive_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
};

// The host's HTTP layer calls a request's delegate in one order: a status
// code, then the body's chunks, then one end. A request delegate acts on the
// calls in that order only: a chunk before the code would be read as the
// reply's (a message before the service accepted the connection), a second
// end would hand the reply on again (a notification delivered twice). Each
// call out of order logs one line and does nothing else.
//
// A second code is out of order where the first was acted on at once: a
// long-lived request hands it to the client, and a second one would accept
// the connection twice. A request whose reply is read whole acts on its code
// only at the end, so a later code (a host that tried again after a refusal)
// simply replaces the earlier one.
class ReplyOrder {
 public:
  enum class Codes {
    kOne,            // a second code is out of order
    kLaterReplaces,  // a code is in order until the end
  };
  enum class Step {
    kCode,  // OnResponseCodeReceived
    kBody,  // a chunk, or a flush of the chunks
    kEnd,   // OnResponseComplete
  };
  explicit ReplyOrder(Codes codes = Codes::kOne) : codes_(codes) {}

  // True when the host's `event`, a call of `step`, comes in order, which it
  // notes; otherwise logs that `event` came out of order and answers false.
  bool Accept(Step step, const char* event);
  bool completed() const { return at_ == At::kEnded; }

 private:
  enum class At { kAwaitingCode, kReceiving, kEnded };
  Codes codes_;
  At at_ = At::kAwaitingCode;
};

// Once its owner is gone the delegate still hands out its body, but reaches
// neither of the host's delegates nor its subclass: the reply goes nowhere.
class PostHttpDelegate : public HttpDelegate {
 public:
  PostHttpDelegate(BorrowedDelegates delegates, std::string request_data);
  ~PostHttpDelegate() override;

  // Hands on the request body. A host buffer smaller than the body gets what
  // fits, and the rest follows on the next calls; once all is sent, 0.
  size_t OnRequestDataRequested(char* buffer, size_t size) override;
  void OnRequestDataRequestedAsync(char* buffer, size_t size,
                                   std::function<void(size_t)> done) override;
  void OnResponseCodeReceived(int http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> done) override;
  // Joins the reply and calls the three-argument OnResponseComplete, while
  // the owner lives.
  void OnResponseComplete(Status transport_status) override;
  bool IsOnline() override;

  // The subclass's completion: the host's transport status unchanged, the
  // last HTTP code (0 when none arrived) and the whole body. Called only
  // while the owner lives.
  virtual void OnResponseComplete(Status transport_status, int http_code, std::string body) = 0;

 protected:
  const BorrowedDelegates& delegates() const { return delegates_; }

  std::string request_data_;
  ChunkedBuffer response_data_;
  int http_code_ = 0;

 private:
  BorrowedDelegates delegates_;
  // Bytes of request_data_ already handed to the host.
  size_t request_offset_ = 0;
  // The code is read only at the end: a later one replaces an earlier one.
  ReplyOrder order_{ReplyOrder::Codes::kLaterReplaces};
};

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_POSTING_DELEGATE_H_
