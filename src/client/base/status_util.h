// Translation between C library error numbers and Status codes.
#ifndef KOBAL_CLIENT_BASE_STATUS_UTIL_H_
#define KOBAL_CLIENT_BASE_STATUS_UTIL_H_

#include <cstdint>
#include <ctime>

#include "dataservice/proto/status.pb.h"

namespace kobal {

vessa::ds::Status ErrnoToStatus(int error);
int StatusToErrno(vessa::ds::Status status);

// Local broken-down time of `seconds` since the epoch. Negative times and
// times past the year 3000 give INVALID_ARGUMENT with every field of `result`
// set to -1.
vessa::ds::Status LocalTime(int64_t seconds, std::tm* result);

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_STATUS_UTIL_H_
