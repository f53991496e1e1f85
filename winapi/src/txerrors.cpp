// The engine's errors as the Win32 codes a Windows caller of the transacted functions sees.
#include <cerrno>

#include "txbridge.h"

namespace winapi {

// Turns an engine status into the last error that Win32 callers read. failWith runs a status
// through toWin32 and records the code with the status's path, so a caller can return its FALSE
// directly; transactionOf resolves a handle and sets the last error itself when the lookup fails.
// The mapping loses detail: NameReserved and Conflict both give ERROR_TRANSACTIONAL_CONFLICT,
// IsDirectory and AccessDenied both ERROR_ACCESS_DENIED.
DWORD toWin32(const txfs::Status& s, ExistsAs exists) {
    using txfs::Error;
    switch (s.error) {
        case Error::None:
            return ERROR_SUCCESS;
        case Error::NotFound:
            return ERROR_FILE_NOT_FOUND;
        case Error::PathNotFound:
            return ERROR_PATH_NOT_FOUND;
        case Error::Exists:
            // One engine error has two Win32 codes here, so the calling function picks; with the
            // default argument a taken name gives ERROR_FILE_EXISTS.
            return exists == ExistsAs::AlreadyExists ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
        case Error::NotEmpty:
            return ERROR_DIR_NOT_EMPTY;
        case Error::NotDirectory:
            return ERROR_DIRECTORY;
        case Error::IsDirectory:
            return ERROR_ACCESS_DENIED;
        case Error::AccessDenied:
            return ERROR_ACCESS_DENIED;
        case Error::InvalidName:
            return ERROR_INVALID_NAME;
        case Error::Locked:
            return ERROR_SHARING_VIOLATION;
        case Error::NameReserved:
            return ERROR_TRANSACTIONAL_CONFLICT;
        case Error::Pinned:
            return ERROR_CANT_BREAK_TRANSACTIONAL_DEPENDENCY;
        case Error::Conflict:
            return ERROR_TRANSACTIONAL_CONFLICT;
        case Error::NotActive:
            return ERROR_TRANSACTION_NOT_ACTIVE;
        case Error::AlreadyCommitted:
            return ERROR_TRANSACTION_ALREADY_COMMITTED;
        case Error::AlreadyAborted:
            return ERROR_TRANSACTION_ALREADY_ABORTED;
        case Error::CrossDevice:
            return ERROR_NOT_SAME_DEVICE;
        case Error::NoSpace:
            return ERROR_DISK_FULL;
        case Error::TooManyFiles:
            return ERROR_TOO_MANY_OPEN_FILES;
        case Error::NotSupported:
            return ERROR_NOT_SUPPORTED;
        case Error::SpecialFile:
            return ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED;
        case Error::TimedOut:
            return ERROR_TIMEOUT;
        case Error::Io:
            // The engine's own I/O (staging, its journal, replaying a commit) reads and writes.
            if (s.sysErrno == EIO) return ERROR_IO_DEVICE;
            // A sysErrno of 0 carries no system cause, so it becomes ERROR_GEN_FAILURE instead of
            // going through errnoToWin32.
            return s.sysErrno ? errnoToWin32(s.sysErrno) : ERROR_GEN_FAILURE;
    }
    // Reached only when error holds a value that no case names, since each case returns.
    return ERROR_GEN_FAILURE;
}

BOOL failWith(const txfs::Status& s, ExistsAs exists) {
    setLastFailure(toWin32(s, exists), s.path);
    return FALSE;
}

txfs::TransactionPtr transactionOf(HANDLE h) {
    auto object = lookupHandle(h, HandleObject::Kind::Transaction);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The cast relies on the lookup by kind: TransactionObject constructs its base with
    // Kind::Transaction.
    return static_cast<TransactionObject*>(object.get())->tx;
}

}  // namespace winapi
