/*
 * Maps C library error numbers to Status codes and back, and wraps the platform's local-time call
 * so its error number comes back as a Status.
 */
#include "client/base/status_util.h"

#include <cerrno>

#include "platform/platform.h"

namespace kobal {

using vessa::ds::Status;

// Unlisted error numbers, negative ones included, become GENERIC_ERROR.
Status ErrnoToStatus(int error) {
  switch (error) {
    case 0:
      return vessa::ds::SUCCESS;
    case EPERM:
      return vessa::ds::PERMISSION_DENIED;
    case ENOENT:
      return vessa::ds::UNAVAILABLE_RESOURCE;
    case EIO:
      return vessa::ds::FILE_IO_ERROR;
    case EACCES:
      return vessa::ds::AUTH_ERROR;
    case EEXIST:
      return vessa::ds::FILE_EXISTS;
    case ENOTDIR:
      return vessa::ds::FILE_IS_NOT_A_DIRECTORY;
    case EINVAL:
      return vessa::ds::INVALID_ARGUMENT;
    case EMFILE:
      return vessa::ds::TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return vessa::ds::DISK_FULL;
    case EROFS:
      return vessa::ds::CANT_WRITE_ON_READ_ONLY_MODE;
    case ECANCELED:
      return vessa::ds::CANCELLED;
    case ENODATA:
      return vessa::ds::MISSING_ATTRIBUTE;
    case ENOTSUP:
      return vessa::ds::UNSUPPORTED;
    default:
      return vessa::ds::GENERIC_ERROR;
  }
}

// Several codes share one errno and unlisted codes become EIO, so a round trip need not return its
// start: EEXIST gives FILE_EXISTS, which comes back as EIO.
int StatusToErrno(Status status) {
  switch (status) {
    case vessa::ds::SUCCESS:
      return 0;
    case vessa::ds::AUTH_ERROR:
      return EACCES;
    case vessa::ds::UNSUPPORTED:
    case vessa::ds::UNSUPPORTED_FOR_SPOTLIGHT:
      return ENOTSUP;
    case vessa::ds::CANCELLED:
      return ECANCELED;
    case vessa::ds::UNAVAILABLE_RESOURCE:
    case vessa::ds::DELETED_RESOURCE:
      return ENOENT;
    case vessa::ds::INVALID_ARGUMENT:
    case vessa::ds::INVALID_LOCAL_TITLE:
      return EINVAL;
    case vessa::ds::TOO_MANY_OPEN_FILES:
      return EMFILE;
    case vessa::ds::PERMISSION_DENIED:
      return EPERM;
    case vessa::ds::MISSING_ATTRIBUTE:
      return ENODATA;
    case vessa::ds::DISK_FULL:
    case vessa::ds::DISK_FREE_SPACE_TOO_LOW:
      return ENOSPC;
    // This code maps to EROFS, while EROFS maps forward to CANT_WRITE_ON_READ_ONLY_MODE, not to
    // this one.
    case vessa::ds::NO_PERMISSION_TO_CREATE_FILE:
      return EROFS;
    case vessa::ds::FILE_IS_NOT_A_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

Status LocalTime(int64_t seconds, std::tm* result) {
  // platform::LocalTime returns an error number, 0 on success; any other goes through
  // ErrnoToStatus, so EINVAL, for one, becomes INVALID_ARGUMENT.
  const int error = platform::LocalTime(seconds, result);
  return error == 0 ? vessa::ds::SUCCESS : ErrnoToStatus(error);
}

}  // namespace kobal
