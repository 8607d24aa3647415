#ifndef KOBAL_CLIENT_COMMON_HTTP_REQUEST_H_
#define KOBAL_CLIENT_COMMON_HTTP_REQUEST_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kobal {

enum class HttpMethod : int32_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  HEAD = 3,
  DELETE = 4,
};

// Description of one HTTP exchange, handed by value to the host's HttpClient.
struct RequestContext {
  RequestContext() = default;
  RequestContext(const RequestContext& other) = default;
  RequestContext& operator=(const RequestContext& other) = default;
  // A moved-from request keeps its scalar fields but no URL and no headers.
  RequestContext(RequestContext&& other) noexcept;
  RequestContext& operator=(RequestContext&& other) noexcept;
  ~RequestContext() = default;

  HttpMethod http_method = HttpMethod::GET;
  std::string url;
  // The body comes from HttpDelegate::OnRequestDataRequested.
  bool has_body_data_sender = false;
  // The body comes from HttpDelegate::OnRequestDataRequestedAsync.
  bool has_async_data_reader = false;
  // Body length in bytes; -1 when the request has no body.
  int64_t request_body_size = -1;
  // Sent in this order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  bool low_priority = false;
  // Cleared only on long-lived streaming requests; not shown to the host.
  bool short_lived = true;
  // Longest silence the host's client allows; -1 for no limit.
  int32_t max_idle_seconds = -1;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_COMMON_HTTP_REQUEST_H_
