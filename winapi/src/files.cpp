// The transacted file functions: opening, attributes, times, directories, delete, move, copy.
// Each turns its Win32 arguments into an engine call on the transaction's view.
#include <sys/stat.h>

#include <climits>
#include <string_view>

#include "attrword.h"
#include "txbridge.h"

using namespace winapi;

namespace {

bool pathOf(LPCWSTR name, std::string& out) {
    DWORD error = ERROR_SUCCESS;
    if (!toPosixPath(name, out, &error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

// The transaction and the POSIX path of one call, or the failure already set as last error.
class Call {
  public:
    Call(HANDLE hTransaction, LPCWSTR name) : Call(hTransaction, name, own_) {}
    // The path goes into `buffer`; a query gives the thread's (queryBuffer).
    Call(HANDLE hTransaction, LPCWSTR name, std::string& buffer) : path(buffer) {
        tx = transactionOf(hTransaction);
        if (tx) ok = pathOf(name, path);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Its room stays from one query to the next, so that a query's path costs no allocation; what
    // an unusually long path took is given back at the next. The engine calls nothing of this
    // layer, so no other call can take the buffer while a query holds it.
    static std::string& queryBuffer() {
        thread_local std::string buffer;
        if (buffer.capacity() > kKeptPathRoom) std::string().swap(buffer);
        return buffer;
    }

  private:
    std::string own_;

  public:
    txfs::TransactionPtr tx;
    std::string& path;
    bool ok = false;
};

std::string_view leafOf(const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1); }

// An entry opened with no access: all such a handle is good for is its attributes and times, so it
// holds them as the open looked them up, as a transacted reader's view stays as it was opened.
struct OpenedForAttributes : HandleObject {
    explicit OpenedForAttributes(const txfs::Info& i) : HandleObject(Kind::Attributes), info(i) {}
    txfs::Info info;
};

// Such a handle lives for one query, mostly (getLastModified opens, reads and closes it): the
// thread keeps the object of its last one, and takes it again once nobody holds it any more, so
// that a query costs no allocation.
std::shared_ptr<OpenedForAttributes> attributesObject(const txfs::Info& info) {
    thread_local std::shared_ptr<OpenedForAttributes> kept;
    if (kept && kept.use_count() == 1) {
        kept->info = info;
        return kept;
    }
    auto made = std::make_shared<OpenedForAttributes>(info);
    kept = made;
    return made;
}

HANDLE openForAttributes(HANDLE hTransaction, LPCWSTR name, bool allowDirectory) {
    Call c(hTransaction, name, Call::queryBuffer());
    if (!c.ok) return INVALID_HANDLE_VALUE;
    txfs::Info info;
    txfs::Status s = txfs::statTarget(*c.tx, c.path, allowDirectory, info);
    if (!s.ok()) {
        failWith(s);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = registerHandle(attributesObject(info));
    SetLastError(h == INVALID_HANDLE_VALUE ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS);
    return h;
}

bool descriptorOf(HANDLE h, int& fd) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (h == INVALID_HANDLE_VALUE || v == 0 || isTableHandle(h) || v > static_cast<uintptr_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    fd = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileTransactedW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                                               DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE,
                                               HANDLE hTransaction, PUSHORT pusMiniVersion, PVOID lpExtendedParameter) {
    if (injectedFault("CreateFileTransactedW")) return INVALID_HANDLE_VALUE;
    if (pusMiniVersion != nullptr || lpExtendedParameter != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    txfs::OpenRequest req;
    constexpr DWORD kReadData = 0x1, kWriteData = 0x2;
    req.read = (dwDesiredAccess & (GENERIC_READ | kReadData)) != 0;
    req.write = (dwDesiredAccess & (GENERIC_WRITE | kWriteData)) != 0;
    // Append access without write access means every write lands at the end.
    req.append = !req.write && (dwDesiredAccess & FILE_APPEND_DATA) != 0;
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            req.disposition = txfs::Disposition::CreateNew;
            break;
        case CREATE_ALWAYS:
            req.disposition = txfs::Disposition::CreateAlways;
            break;
        case OPEN_EXISTING:
            req.disposition = txfs::Disposition::OpenExisting;
            break;
        case OPEN_ALWAYS:
            req.disposition = txfs::Disposition::OpenAlways;
            break;
        case TRUNCATE_EXISTING:
            if (!req.write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            req.disposition = txfs::Disposition::TruncateExisting;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    req.allowDirectory = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    req.deleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // Write access with backup semantics is how a caller opens an entry to set its times (the
    // library's setLastModified does): a file then is not copied for content nobody writes.
    req.attributesOnly = req.allowDirectory && req.write && !req.read && dwCreationDisposition == OPEN_EXISTING;
    // FILE_FLAG_WRITE_THROUGH asks nothing more: the commit makes every change durable.
    if (dwDesiredAccess == 0 && dwCreationDisposition == OPEN_EXISTING && !req.deleteOnClose)
        return openForAttributes(hTransaction, lpFileName, req.allowDirectory);
    Call c(hTransaction, lpFileName);
    if (!c.ok) return INVALID_HANDLE_VALUE;
    txfs::OpenResult res;
    txfs::Status s = txfs::open(*c.tx, c.path, req, res);
    if (!s.ok()) {
        failWith(s);
        return INVALID_HANDLE_VALUE;
    }
    bool reportsExisting = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && res.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(res.fd));
}

extern "C" BOOL WINAPI GetFileAttributesTransactedW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                                    LPVOID lpFileInformation, HANDLE hTransaction) {
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Call c(hTransaction, lpFileName, Call::queryBuffer());
    if (!c.ok) return FALSE;
    txfs::Info info;
    txfs::Status s = txfs::stat(*c.tx, c.path, info);
    if (!s.ok()) return failWith(s);
    fillAttributeData(info, leafOf(c.path), *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation));
    return TRUE;
}

extern "C" BOOL WINAPI SetFileAttributesTransactedW(LPCWSTR lpFileName, DWORD dwFileAttributes, HANDLE hTransaction) {
    Call c(hTransaction, lpFileName);
    if (!c.ok) return FALSE;
    txfs::Info info;
    txfs::Status s = txfs::stat(*c.tx, c.path, info);
    if (!s.ok()) return failWith(s);
    return resultOf(txfs::setAttributes(*c.tx, c.path, attributeChange(dwFileAttributes, leafOf(c.path), info)));
}

extern "C" BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                                   LPFILETIME lpLastWriteTime) {
    if (injectedFault("GetFileTime")) return FALSE;
    txfs::Info info;
    if (isTableHandle(hFile)) {
        auto object = lookupHandle(hFile, HandleObject::Kind::Attributes);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        info = static_cast<OpenedForAttributes*>(object.get())->info;
    } else {
        int fd;
        if (!descriptorOf(hFile, fd)) return FALSE;
        txfs::Status s = txfs::descriptorInfo(fd, info);
        if (!s.ok()) {
            setLastFailure(s.sysErrno == EBADF ? ERROR_INVALID_HANDLE : toWin32(s), s.path);
            return FALSE;
        }
    }
    if (lpCreationTime) *lpCreationTime = toFileTime(info.mtime);
    if (lpLastAccessTime) *lpLastAccessTime = toFileTime(info.atime);
    if (lpLastWriteTime) *lpLastWriteTime = toFileTime(info.mtime);
    return TRUE;
}

extern "C" BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME*, const FILETIME* lpLastWriteTime) {
    // A handle opened with no access may not write attributes, as on Windows.
    if (lookupHandle(hFile, HandleObject::Kind::Attributes)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    int fd;
    if (!descriptorOf(hFile, fd)) return FALSE;
    // No creation time to set on POSIX, and the library sets only the last write; a missing
    // time, or the "stop updating" value, leaves it as it is.
    if (lpLastWriteTime == nullptr ||
        (lpLastWriteTime->dwLowDateTime == 0xFFFFFFFFu && lpLastWriteTime->dwHighDateTime == 0xFFFFFFFFu))
        return TRUE;
    txfs::Status s = txfs::setDescriptorModifiedTime(fd, fromFileTime(*lpLastWriteTime));
    if (!s.ok()) {
        setLastFailure(s.sysErrno == EBADF ? ERROR_INVALID_HANDLE : toWin32(s), s.path);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryTransactedW(LPCWSTR, LPCWSTR lpNewDirectory, LPSECURITY_ATTRIBUTES,
                                                  HANDLE hTransaction) {
    Call c(hTransaction, lpNewDirectory);
    return c.ok ? resultOf(txfs::makeDirectory(*c.tx, c.path), ExistsAs::AlreadyExists) : FALSE;
}

extern "C" BOOL WINAPI RemoveDirectoryTransactedW(LPCWSTR lpPathName, HANDLE hTransaction) {
    Call c(hTransaction, lpPathName);
    return c.ok ? resultOf(txfs::removeDirectory(*c.tx, c.path)) : FALSE;
}

extern "C" BOOL WINAPI DeleteFileTransactedW(LPCWSTR lpFileName, HANDLE hTransaction) {
    Call c(hTransaction, lpFileName);
    return c.ok ? resultOf(txfs::removeFile(*c.tx, c.path)) : FALSE;
}

extern "C" BOOL WINAPI CopyFileTransactedW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE,
                                           LPVOID, LPBOOL pbCancel, DWORD dwCopyFlags, HANDLE hTransaction) {
    Call c(hTransaction, lpExistingFileName);
    if (!c.ok) return FALSE;
    std::string to;
    if (!pathOf(lpNewFileName, to)) return FALSE;
    if (pbCancel != nullptr && *pbCancel) {
        SetLastError(ERROR_REQUEST_ABORTED);
        return FALSE;
    }
    bool copySymlink = (dwCopyFlags & COPY_FILE_COPY_SYMLINK) != 0;
    if (!(dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS)) {
        txfs::Info target;
        if (txfs::stat(*c.tx, to, target).ok()) {
            // Replacing: Windows refuses a hidden or read-only target.
            DWORD a = attributeWord(target, leafOf(to));
            if (target.isDirectory || (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY))) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            txfs::Info source;
            txfs::Status s = txfs::stat(*c.tx, c.path, source);
            if (!s.ok()) return failWith(s.about(c.path));  // a query names nothing: this is the source
            if (s = txfs::removeFile(*c.tx, to); !s.ok()) return failWith(s);
        }
    }
    txfs::Status s = txfs::copy(*c.tx, c.path, to, copySymlink);
    if (!s.ok()) return failWith(s);
    return TRUE;
}

// Of the flags, MOVEFILE_COPY_ALLOWED alone is honoured (the library passes no other): the new
// name must be free.
extern "C" BOOL WINAPI MoveFileTransactedW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE,
                                           LPVOID, DWORD dwFlags, HANDLE hTransaction) {
    Call c(hTransaction, lpExistingFileName);
    if (!c.ok) return FALSE;
    std::string to;
    if (!pathOf(lpNewFileName, to)) return FALSE;
    txfs::Info source;
    txfs::Status s = txfs::stat(*c.tx, c.path, source);
    if (!s.ok()) return failWith(s.about(c.path));  // a query names nothing: this is the source
    s = txfs::rename(*c.tx, c.path, to);
    if (s.error == txfs::Error::CrossDevice && (dwFlags & MOVEFILE_COPY_ALLOWED) && !source.isDirectory) {
        s = txfs::copy(*c.tx, c.path, to, true);
        if (!s.ok()) return failWith(s, ExistsAs::AlreadyExists);
        txfs::removeFile(*c.tx, c.path);  // a source that cannot go stays, and the move counts
        return TRUE;
    }
    if (!s.ok()) return failWith(s, ExistsAs::AlreadyExists);
    return TRUE;
}
