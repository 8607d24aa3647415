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

Status GetAndRecordStatusFromBrascoHttpCode(const std::string& request_name,
                                            TolmImplementationType tolm_implementation_type,
                                            int http_code,
                                            const internal::BorrowedDelegates& delegates) {
  if (!KOBAL_ASSERT_ALIVE_AFTER(delegates.owner_watch(), delegates.metrics_delegate(),
                                http_code > 0, kAssertHttpCodePositive)) {
    return vessa::ds::TEMPORARILY_UNAVAILABLE;
  }
  if (http_code == 200) return vessa::ds::SUCCESS;
  delegates.network_delegate()->RecordBrascoHttpError(tolm_implementation_type, http_code);
  if (http_code == 400) return vessa::ds::INVALID_ARGUMENT;
  if (http_code == 429) return vessa::ds::TEMPORARILY_UNAVAILABLE;
  if (http_code >= 401 && http_code <= 499) return vessa::ds::AUTH_ERROR;
  KOBAL_LOG(kError, "Brasco %s got unexpected response code %d", request_name.c_str(), http_code);
  return vessa::ds::TEMPORARILY_UNAVAILABLE;
}

const std::string& StatusName(Status status) { return vessa::ds::Status_Name(status); }

}  // namespace invalidations
}  // namespace kobal
