#ifndef KOBAL_CLIENT_COMMON_HTTP_CLIENT_H_
#define KOBAL_CLIENT_COMMON_HTTP_CLIENT_H_

#include <memory>

#include "client/common/http_delegate.h"
#include "client/common/http_request.h"

namespace kobal {

// Performs HTTP exchanges on behalf of kobal, which does no network I/O of its
// own. The host implements it.
//
// Host code does not throw into kobal: every call returns normally. An
// Execute that cannot start its exchange ends it through the delegate, as the
// bindings do for a host's Execute that raised.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  virtual bool IsAvailable() { return true; }

  // Starts the exchange described by `request_context` and reports its events
  // to `delegate`, which the client owns from now on and destroys after its
  // last call to it. A request whose delegate's cancel flag turns true ends
  // with OnResponseComplete carrying a status other than SUCCESS.
  virtual void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) = 0;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_COMMON_HTTP_CLIENT_H_
