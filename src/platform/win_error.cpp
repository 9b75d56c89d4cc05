/*
 * Translates errno values to Win32 error numbers in one switch; several values share a number, so
 * the mapping cannot be reversed.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace platform {

uint32_t Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    // Windows also answers access denied when a folder is opened as a file.
    case EISDIR:
      return kErrorAccessDenied;
    case EROFS:
      return kErrorWriteProtect;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    // An errno without a case still yields a failure number, never kErrorSuccess.
    default:
      return kErrorInvalidParameter;
  }
}

}  // namespace platform
