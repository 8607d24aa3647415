#ifndef KOBAL_CLIENT_COMMON_HTTP_DELEGATE_H_
#define KOBAL_CLIENT_COMMON_HTTP_DELEGATE_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "client/base/chunked_buffer.h"
#include "dataservice/proto/status.pb.h"

namespace kobal {

// Receives the events of one HTTP exchange from the host's HttpClient, in this
// order: body requests, the status code, each header, each body chunk, and
// OnResponseComplete exactly once. IsOnline and ShouldCancelRequest may be
// asked at any time.
class HttpDelegate {
 public:
  // Starts with a fresh cancel flag holding false.
  HttpDelegate();
  // Shares `flag` with its other owners; a null flag gets a fresh one.
  explicit HttpDelegate(std::shared_ptr<std::atomic<bool>> flag);
  virtual ~HttpDelegate();

  // Writes up to `size` request-body bytes into `buffer`; returns the count.
  virtual size_t OnRequestDataRequested(char* buffer, size_t size) = 0;
  // The same, reporting the count through `done`.
  virtual void OnRequestDataRequestedAsync(char* buffer, size_t size,
                                           std::function<void(size_t)> done) = 0;
  virtual void OnResponseCodeReceived(int http_code) = 0;
  virtual void OnResponseHeaderReceived(std::string key, std::string value) = 0;
  virtual void OnResponseDataChunkReceived(ChunkedBuffer buffer) = 0;
  // Finish with the chunks delivered so far, then call `done`.
  virtual void FlushReceivedDataChunksAsync(std::function<void()> done) = 0;
  // SUCCESS when the exchange completed; otherwise the transport failure.
  virtual void OnResponseComplete(vessa::ds::Status transport_status) = 0;
  virtual bool IsOnline() = 0;

  // Whether the request's owner asked the host to abandon the exchange.
  bool ShouldCancelRequest() const { return should_cancel_request->load(); }

  // Storing true asks the host's client to abandon the request. Owners that
  // need to cancel later keep a copy of this pointer.
  std::shared_ptr<std::atomic<bool>> should_cancel_request;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_COMMON_HTTP_DELEGATE_H_
