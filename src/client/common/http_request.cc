#include "client/common/http_request.h"

namespace kobal {

// The strings and the header vector are moved, and every scalar field is copied.
RequestContext::RequestContext(RequestContext&& other) noexcept
    : http_method(other.http_method),
      url(std::move(other.url)),
      has_body_data_sender(other.has_body_data_sender),
      has_async_data_reader(other.has_async_data_reader),
      request_body_size(other.request_body_size),
      headers(std::move(other.headers)),
      low_priority(other.low_priority),
      short_lived(other.short_lived),
      max_idle_seconds(other.max_idle_seconds) {
  // A moved-from std::string or std::vector is left in a valid but unspecified state, so the
  // source is cleared to give it exactly no URL and no headers.
  other.url.clear();
  other.headers.clear();
}

RequestContext& RequestContext::operator=(RequestContext&& other) noexcept {
  // Without this guard, a self-move would clear the URL and headers it had just assigned to
  // itself.
  if (this != &other) {
    http_method = other.http_method;
    url = std::move(other.url);
    has_body_data_sender = other.has_body_data_sender;
    has_async_data_reader = other.has_async_data_reader;
    request_body_size = other.request_body_size;
    headers = std::move(other.headers);
    low_priority = other.low_priority;
    short_lived = other.short_lived;
    max_idle_seconds = other.max_idle_seconds;
    other.url.clear();
    other.headers.clear();
  }
  return *this;
}

}  // namespace kobal
