// Mapping the HTTP codes of push-service replies to statuses.
#ifndef KOBAL_INVALIDATIONS_PUSH_STATUS_H_
#define KOBAL_INVALIDATIONS_PUSH_STATUS_H_

#include <functional>
#include <string>

#include "invalidations/posting_delegate.h"
#include "invalidations/tolm_types.h"

namespace kobal {
namespace invalidations {

// 200 is SUCCESS. Every other code is first reported to
// NetworkDelegate::RecordBrascoHttpError, then mapped: 400 INVALID_ARGUMENT,
// 429 TEMPORARILY_UNAVAILABLE, other 4xx AUTH_ERROR, anything else
// TEMPORARILY_UNAVAILABLE (with an ERROR line naming `request_name`). A
// code that is not positive fails a check; once the owner of `delegates` is
// gone, possibly from inside that check's report, nothing is reported and
// the answer is TEMPORARILY_UNAVAILABLE.
Status GetAndRecordStatusFromBrascoHttpCode(const std::string& request_name,
                                            TolmImplementationType tolm_implementation_type,
                                            int http_code,
                                            const internal::BorrowedDelegates& delegates);

// The same, handing the status to `then`, which runs only while the owner of
// `delegates` lives: the host may drop it from inside its report.
void GetAndRecordStatusFromBrascoHttpCode(const std::string& request_name,
                                          TolmImplementationType tolm_implementation_type,
                                          int http_code,
                                          const internal::BorrowedDelegates& delegates,
                                          const std::function<void(Status)>& then);

// The schema's name of `status`, or the empty text for a number it does not
// define. Log lines print statuses this way.
const std::string& StatusName(Status status);

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_PUSH_STATUS_H_
