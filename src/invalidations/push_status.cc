// Helpers of the Tolm client: their lines report its file.
#define KOBAL_SOURCE_FILE "tolm.cc"

#include "invalidations/push_status.h"

#include "client/base/assertions.h"
#include "client/base/logging.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/alive_flag.h"

namespace kobal {
namespace invalidations {

namespace {
constexpr uint32_t kAssertHttpCodePositive = 0x3c5e0a01;
}  // namespace

// Runs the callback form and returns what it delivered; when the callback never runs (a
// non-positive code, or the owner dropped during the error report), it returns the preset
// TEMPORARILY_UNAVAILABLE.
Status GetAndRecordStatusFromBrascoHttpCode(const std::string& request_name,
                                            TolmImplementationType tolm_implementation_type,
                                            int http_code,
                                            const internal::BorrowedDelegates& delegates) {
  Status result = vessa::ds::TEMPORARILY_UNAVAILABLE;
  GetAndRecordStatusFromBrascoHttpCode(request_name, tolm_implementation_type, http_code, delegates,
                                       [&result](Status status) { result = status; });
  return result;
}

void GetAndRecordStatusFromBrascoHttpCode(const std::string& request_name,
                                          TolmImplementationType tolm_implementation_type,
                                          int http_code,
                                          const internal::BorrowedDelegates& delegates,
                                          const std::function<void(Status)>& then) {
  // When this check fails, `then` is never called, so callers must not count on a reply.
  if (!KOBAL_ASSERT_ALIVE_AFTER(delegates.owner_watch(), delegates.metrics_delegate(),
                                http_code > 0, kAssertHttpCodePositive)) {
    return;
  }
  if (http_code == 200) {
    then(vessa::ds::SUCCESS);
    return;
  }
  Status result = vessa::ds::TEMPORARILY_UNAVAILABLE;
  // Mapping: 400 gives INVALID_ARGUMENT; 401 to 499 except 429 (e.g. 403) give AUTH_ERROR; 429,
  // 3xx and 5xx stay TEMPORARILY_UNAVAILABLE.
  if (http_code == 400) {
    result = vessa::ds::INVALID_ARGUMENT;
  } else if (http_code >= 401 && http_code <= 499 && http_code != 429) {
    result = vessa::ds::AUTH_ERROR;
  }
  // Every non-200 code is recorded, before the status is delivered.
  delegates.network_delegate()->RecordBrascoHttpError(tolm_implementation_type, http_code);
  // The host may drop the owner from inside its report.
  if (!*delegates.owner_watch()) return;
  // Only the unmapped codes are logged, e.g. 503 or 302; 429 maps to the same status but is not
  // logged.
  if (result == vessa::ds::TEMPORARILY_UNAVAILABLE && http_code != 429) {
    KOBAL_LOG(kError, "Brasco %s got unexpected response code %d", request_name.c_str(), http_code);
  }
  then(result);
}

const std::string& StatusName(Status status) { return vessa::ds::Status_Name(status); }

}  // namespace invalidations
}  // namespace kobal
