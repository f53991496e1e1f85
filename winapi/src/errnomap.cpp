// errno to the Win32 code a Windows caller would have seen for the same failure.
#include <cerrno>

#include "internal.h"

namespace winapi {

// Depends on its arguments alone: it neither reads errno nor sets the last error, so the caller
// must pass an errno value it has saved. missingParent matters for ENOENT only.
DWORD errnoToWin32(int e, bool missingParent) {
    switch (e) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            // ENOENT does not tell which component is absent, but Win32 does: for a/b/c.txt, a
            // missing a/b gives the path code, a missing c.txt alone the file code.
            return missingParent ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case EACCES:
        case EPERM:
        // Windows also denies access when a directory is opened as a plain file.
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        // On Linux EAGAIN has this same value, so it lands here too, and a separate case for it
        // would not compile.
        case EWOULDBLOCK:
            return ERROR_LOCK_VIOLATION;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
        case EFAULT:
        case ESPIPE:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
        case ENOLCK:  // the engine's lock table is full
            return ERROR_NOT_ENOUGH_MEMORY;
        case EIO:
            return ERROR_READ_FAULT;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EMLINK:
            return ERROR_TOO_MANY_LINKS;
        case ENXIO:
        case ENODEV:
            return ERROR_NOT_READY;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        // Unlisted and negated values end here, so that only 0 reads as success.
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace winapi
