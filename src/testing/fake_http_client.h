#ifndef KOBAL_TESTING_FAKE_HTTP_CLIENT_H_
#define KOBAL_TESTING_FAKE_HTTP_CLIENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/common/http_client.h"

namespace kobal {
namespace testing {

// An HttpClient that performs nothing: it keeps every request with its
// delegate so that a test can answer the exchange step by step.
class FakeHttpClient : public HttpClient {
 public:
  struct Exchange {
    RequestContext request;
    std::unique_ptr<HttpDelegate> delegate;
  };

  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
    exchanges_.push_back(Exchange{std::move(request_context), std::move(delegate)});
  }

  size_t size() const { return exchanges_.size(); }
  Exchange& at(size_t i) { return exchanges_.at(i); }
  Exchange& last() { return exchanges_.back(); }
  std::vector<Exchange>& exchanges() { return exchanges_; }

  // Takes the request's body the way a host would: one synchronous read of
  // request_body_size bytes (nothing for a request without a body sender).
  static std::string ReadBody(Exchange& exchange) {
    const RequestContext& request = exchange.request;
    if (!request.has_body_data_sender || request.request_body_size <= 0) return std::string();
    std::string body(static_cast<size_t>(request.request_body_size), '\0');
    size_t n = exchange.delegate->OnRequestDataRequested(&body[0], body.size());
    body.resize(n < body.size() ? n : body.size());
    return body;
  }

  // Delivers a whole reply: the code, one chunk per element of `chunks`, then
  // the end with `transport_status`. The delegate stays held.
  static void Reply(Exchange& exchange, int http_code, const std::vector<std::string>& chunks,
                    vessa::ds::Status transport_status = vessa::ds::SUCCESS) {
    HttpDelegate* d = exchange.delegate.get();
    d->OnResponseCodeReceived(http_code);
    for (const std::string& chunk : chunks) d->OnResponseDataChunkReceived(Chunk(chunk));
    d->OnResponseComplete(transport_status);
  }

  static ChunkedBuffer Chunk(const std::string& bytes) {
    return ChunkedBuffer(Buffer(bytes.data(), static_cast<int64_t>(bytes.size())));
  }

 private:
  std::vector<Exchange> exchanges_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_FAKE_HTTP_CLIENT_H_
