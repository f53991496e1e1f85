// Staged copies of files: content, owner, group, mode and extended attributes, as far as they can
// be kept, for a replacement or for a copy of its own.
#include "copying.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "paths.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {
namespace {

// Copies the bytes from `at` up to `end` (or the end of the file, for -1) at the same offsets,
// in the kernel where it can, else by plain reads.
int copyRange(int from, int to, off_t at, off_t end) {
    while (end < 0 || at < end) {
        off_t in = at, out = at;
        size_t want = end < 0 ? size_t(1) << 30 : static_cast<size_t>(end - at);
        ssize_t n = copy_file_range(from, &in, to, &out, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
    }
    // Whatever is left (no in-kernel copy here, or the source grew) goes by plain reads.
    char buf[1 << 16];
    while (end < 0 || at < end) {
        size_t want = end < 0 ? sizeof buf : static_cast<size_t>(std::min<off_t>(sizeof buf, end - at));
        ssize_t n = pread(from, buf, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        ssize_t w = pwrite(to, buf, static_cast<size_t>(n), at);
        if (w != n) return w < 0 ? errno : ENOSPC;
        at += n;
    }
    return 0;
}

// A sparse file's holes stay holes in its copy: only its data is copied, extent by extent, and
// the copy gets the original's length.
int copyContent(int from, int to, off_t size) {
    if (ioctl(to, FICLONE, from) == 0) return 0;
    off_t at = 0;
    for (;;) {
        off_t data = lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;             // a hole up to the end
        if (data < 0) return copyRange(from, to, at, -1);  // no hole search here: every byte
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) return copyRange(from, to, data, -1);
        if (int e = copyRange(from, to, data, hole)) return e;
        at = hole;
    }
    off_t end = lseek(from, 0, SEEK_END);
    if (end < 0) end = size;
    return ftruncate(to, std::max(end, at)) == 0 ? 0 : errno;
}

bool inGroup(gid_t g) {
    if (g == getegid()) return true;
    int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, g) != groups.begin() + n;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Copies the extended attributes of `from` onto `to`: the access ACL (a default one the directory
// gave `to` goes when `from` has none) and the user's own must come along, or the copy could
// grant someone more than the original; what the caller may not set (trusted.*, security.*) is
// left as the kernel made it, and file capabilities are never carried, as a write drops them.
int copyXattrs(int from, int to) {
    std::string names(1024, '\0');
    ssize_t n;
    while ((n = flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) names.resize(names.size() * 2);
    if (n < 0) return errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
    names.resize(static_cast<size_t>(n));
    bool hadAcl = false;
    std::string value;
    for (size_t at = 0, end; at < names.size(); at = end + 1) {
        if ((end = names.find('\0', at)) == std::string::npos) end = names.size();
        const char* name = names.c_str() + at;
        if (!*name || strcmp(name, "security.capability") == 0) continue;
        bool needed = strncmp(name, "user.", 5) == 0 || strcmp(name, kAccessAcl) == 0;
        hadAcl = hadAcl || strcmp(name, kAccessAcl) == 0;
        value.resize(256);
        ssize_t v;
        while ((v = fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE)
            value.resize(value.size() * 4);
        if ((v < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(v), 0) != 0) && needed) return errno;
    }
    if (!hadAcl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    return 0;
}

// The owner and group of a copy: the original's where the caller may give them (any for root;
// for others their own groups), so that nobody may read a replaced file who could not before. A
// copy whose owner cannot be kept is the caller's, with the original's group and mode; a group
// that cannot be kept either gets no more than others had.
int keepOwnership(int dst, const struct stat& st, CopyFor why, mode_t& mode) {
    if (geteuid() == 0) return fchown(dst, st.st_uid, st.st_gid) == 0 ? 0 : errno;
    // Writing drops set-user-ID and set-group-ID for all but root, and so does a replacement.
    if (why == CopyFor::Replacement) mode &= ~(S_ISUID | S_ISGID);
    struct stat made;
    if (fstat(dst, &made) != 0) return errno;
    bool groupKept = made.st_gid == st.st_gid || (inGroup(st.st_gid) && fchown(dst, (uid_t)-1, st.st_gid) == 0);
    if (!groupKept) mode = (mode & ~S_IRWXG) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
    return 0;
}

}  // namespace

// Makes a staged copy of a committed (or staged) file as the new file `dest`, in the directory
// dirFd, with its owner, group, mode, extended attributes (ACL and flags among them) and times,
// as far as they can be kept; `withContent` false leaves it empty (the content is about to be
// discarded). `expect`, when given, is the entry the copy stands for: anything else found at
// the source's name is a conflict. On success `made` is the new file's descriptor.
Status makeCopy(const Transaction& tx, const std::string& srcPhys, const struct stat* expect, int dirFd,
                const std::string& dest, bool withContent, CopyFor why, int& made) {
    made = -1;
    // Never blocking: a FIFO swapped in for the file would wait for a writer.
    int src = reachOpen(reach(tx, srcPhys), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (expect ? O_NOFOLLOW : 0));
    if (src < 0) return sysError(errno);
    struct stat st;
    if (fstat(src, &st) != 0) {
        int e = errno;
        ::close(src);
        return sysError(e);
    }
    if (expect && (st.st_dev != expect->st_dev || st.st_ino != expect->st_ino)) {
        ::close(src);
        return {Error::Conflict, ESTALE};
    }
    if (!S_ISREG(st.st_mode)) {  // a device would stage without end
        ::close(src);
        return {Error::SpecialFile, 0};
    }
    mode_t mode = st.st_mode & 07777;
    std::string leaf = leafOf(dest);
    // Owner-only until its owner, group, ACL and mode are the original's.
    int dst = openat(dirFd, leaf.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode & 0700);
    if (dst < 0) {
        int e = errno;
        ::close(src);
        return sysError(e);
    }
    int err = keepOwnership(dst, st, why, mode);
    if (!err) err = copyXattrs(src, dst);
    if (!err && fchmod(dst, mode) != 0) err = errno;
    if (!err && withContent) err = copyContent(src, dst, st.st_size);
    if (!err && withContent) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(dst, times);
    }
    ::close(src);
    if (err) {
        ::close(dst);
        unlinkat(dirFd, leaf.c_str(), 0);
        return sysError(err);
    }
    made = dst;
    return {};
}

}  // namespace txfs
