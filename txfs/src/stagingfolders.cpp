// The folders new entries are made in: opened without meeting a symbolic link, for reading where
// they may be read so that the commit can fsync the descriptor the staging keeps, and taken again
// from that kept descriptor for the transaction's next new entry there.
// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

// A directory opened for reading when `readable` asks and it may be read, so that whoever keeps the
// descriptor may fsync it, else O_PATH (a folder its user may only search); `readable` then says
// which. `open` makes the call for the flags it is given.
template <class Open>
static int openReadableElsePath(Open open, bool& readable) {
    constexpr int kFlags = O_DIRECTORY | O_CLOEXEC;
    if (readable) {
        int fd = open(O_RDONLY | kFlags);
        if (fd >= 0 || errno != EACCES) return fd;
        readable = false;
    }
    return open(O_PATH | kFlags);
}

int openFolderNoLinks(const std::string& path, bool& readable) {
#ifdef SYS_openat2
    static std::atomic<bool> unavailable{false};
    if (!unavailable.load(std::memory_order_relaxed)) {
        int fd = openReadableElsePath(
            [&](int flags) {
                struct {
                    uint64_t flags, mode, resolve;
                } how{static_cast<uint64_t>(flags), 0, 0x04 /* RESOLVE_NO_SYMLINKS */};
                return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
            },
            readable);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        unavailable.store(true, std::memory_order_relaxed);
    }
#endif
    readable = false;
    errno = ENOSYS;
    return -1;
}

// Opens a committed directory by a path whose folders were all resolved, meeting no symbolic link
// on the way: openat2's RESOLVE_NO_SYMLINKS, or a walk with O_NOFOLLOW (to an O_PATH descriptor)
// where the kernel has no openat2. ELOOP when a link stands anywhere on the path.
static int openWithoutLinks(const std::string& path, bool& readable) {
    int fd = openFolderNoLinks(path, readable);
    if (fd >= 0 || errno != ENOSYS) return fd;
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    fd = ::open("/", kFlags);
    for (size_t start = 1; fd >= 0 && start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        int next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        if (next >= 0) {
            struct stat st;
            int wrong = fstat(next, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            if (wrong) {
                ::close(next);
                next = -1;
                e = wrong;
            }
        }
        ::close(fd);
        fd = next;
        errno = e;
        start = end + 1;
    }
    return fd;
}

int keptFolder(Transaction& tx, const std::string& folder, const struct stat& seen) {
    auto f = tx.stagingFolders.find(folder);
    if (f == tx.stagingFolders.end() || f->second.fd < 0 || !S_ISDIR(seen.st_mode) ||
        static_cast<uint64_t>(seen.st_dev) != f->second.id.dev || seen.st_ino != f->second.id.ino)
        return -1;
    tx.readableFolderFd = f->second.readable ? f->second.fd : -1;
    return f->second.fd;
}

bool lookAtKeptFolder(Transaction& tx) {
    // Held open, the kept folder's inode number is never another entry's, so a look at the path
    // that finds it finds that very folder. What an open without links guards against, a link
    // swapped into the path since, is caught wherever it leads elsewhere: the look finds another
    // entry, or none, and the open without links follows as before. A link that leads back to this
    // folder (a folder above it moved, and a link to it left in its place) is let through, and is
    // harmless: the entry is made where the kernel makes it for this path now, keyed by the path
    // that the entries made there before the swap are keyed by, and a transaction that takes the
    // name through the other spelling meanwhile fails one of the two commits with a conflict, as it
    // does for those earlier entries (the check of the name under the commit lock).
    auto f = tx.stagingFolders.find(tx.plainFolder);
    if (f == tx.stagingFolders.end() || f->second.fd < 0) return false;
    struct stat st;
    if (lstat(tx.plainFolder.c_str(), &st) != 0) return false;
    int fd = keptFolder(tx, tx.plainFolder, st);
    if (fd < 0) return false;
    tx.plainFolderFd = fd;
    tx.looked.emplace(tx.plainFolder, st);  // the open's look at its folder
    return true;
}

int syncableFolder(const Transaction& tx, const std::string& folder) {
    auto f = tx.stagingFolders.find(folder);
    return f != tx.stagingFolders.end() && f->second.readable ? f->second.fd : -1;
}

int syncStagingFolder(const Transaction& tx, const std::string& folder) {
    int fd = syncableFolder(tx, folder);
    if (fd < 0) return syncOne(folder);
    return fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

Status openPlace(Transaction& tx, const std::string& dirPhys, const struct stat& resolved, int& fd) {
    Reach at = reach(tx, dirPhys);
    if (at.err) return sysError(at.err);
    // A path through a link to a directory goes where the link leads, as the view's does.
    bool link = S_ISLNK(resolved.st_mode);
    bool committed = at.fd < 0 && at.path == dirPhys && !link;
    if (committed && tx.plainFolderFd >= 0 && tx.plainFolder == dirPhys) {
        // Held since the open resolved its folders: a look at the folder since was one of this
        // descriptor, and shows whether it is the directory the view resolved.
        fd = std::exchange(tx.plainFolderFd, -1);
        auto seen = tx.looked.find(dirPhys);
        if (seen != tx.looked.end() && seen->second && seen->second->st_dev == resolved.st_dev &&
            seen->second->st_ino == resolved.st_ino)
            return {};
    } else if (committed && (fd = keptFolder(tx, dirPhys, resolved)) >= 0) {
        // The view's look at the path, a moment ago, found the folder kept since an earlier new
        // entry (see lookAtKeptFolder on what that look guards).
        return {};
    } else if (committed) {
        // Committed folders: resolved without links, so a link found now was put there since.
        bool readable = true;
        fd = openWithoutLinks(dirPhys, readable);
        if (fd < 0) return errno == ELOOP ? Status{Error::Conflict, ESTALE} : sysError(errno);
        tx.readableFolderFd = readable ? fd : -1;
    } else {
        bool readable = true;
        int nofollow = at.fd >= 0 || link ? 0 : O_NOFOLLOW;
        fd = openReadableElsePath([&](int flags) { return ::open(at.path.c_str(), flags | nofollow); }, readable);
        tx.readableFolderFd = readable ? fd : -1;
    }
    if (fd < 0) return sysError(errno);
    struct stat st;
    if (!link && (fstat(fd, &st) != 0 || st.st_dev != resolved.st_dev || st.st_ino != resolved.st_ino)) {
        // A component was swapped since the view looked: this is not the directory it saw.
        closePlace(tx, dirPhys, fd);
        fd = -1;
        return {Error::Conflict, ESTALE};
    }
    return {};
}

void closePlace(const Transaction& tx, const std::string& folder, int fd) {
    if (fd < 0) return;
    auto f = tx.stagingFolders.find(folder);
    if (f == tx.stagingFolders.end() || f->second.fd != fd) ::close(fd);
}

}  // namespace txfs
