// The delegate of every short push-service request: it sends a fixed body,
// gathers the whole reply and hands it to its subclass.
#ifndef KOBAL_INVALIDATIONS_POSTING_DELEGATE_H_
#define KOBAL_INVALIDATIONS_POSTING_DELEGATE_H_

#include <cstddef>
#include <functional>
#include <string>

#include "client/base/chunked_buffer.h"
#include "client/common/http_delegate.h"
#include "invalidations/tolm_types.h"

namespace kobal {
class MetricsDelegate;

namespace invalidations {
namespace internal {

class PostHttpDelegate : public HttpDelegate {
 public:
  PostHttpDelegate(NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                   std::string request_data);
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
  // Joins the reply and calls the three-argument OnResponseComplete.
  void OnResponseComplete(Status transport_status) override;
  bool IsOnline() override;

  // The subclass's completion: the host's transport status unchanged, the
  // last HTTP code (0 when none arrived) and the whole body.
  virtual void OnResponseComplete(Status transport_status, int http_code, std::string body) = 0;

 protected:
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  std::string request_data_;
  ChunkedBuffer response_data_;
  int http_code_ = 0;

 private:
  // Bytes of request_data_ already handed to the host.
  size_t request_offset_ = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_POSTING_DELEGATE_H_
