// The transaction's view: resolving a view path through the overlay to where the entry lives,
// and reading an entry's facts (including the attribute flags kept in an extended attribute).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "engine.h"

namespace txfs {

static constexpr const char* kFlagsXattr = "user.DOSATTRIB";

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Absolute, normalised ("/a/b", no ".", "..", empty components or trailing slash), and free of
// staged names.
bool validPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/' || path.find('\0') != std::string::npos) return false;
    static const std::string_view staged = stagedPrefix();
    std::string_view all(path);
    size_t start = 1;
    while (start <= all.size()) {
        size_t end = all.find('/', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view comp = all.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == ".." || comp.starts_with(staged)) return false;
        start = end + 1;
    }
    return true;
}

// Staged entries are looked at through what the engine kept of them.
static void lookAt(const Transaction& tx, Resolved& r) {
    if ((r.priv ? reachLstat(reach(tx, r), &r.st) : lstat(r.phys.c_str(), &r.st)) == 0) {
        r.exists = true;
        return;
    }
    if (errno == ENOTDIR) {
        r.parentMissing = true;
        return;
    }
    if (errno != ENOENT) {
        // A path too long reads as one that is not there, as a Windows caller past MAX_PATH
        // sees it; other failures (no search permission, a loop of links) say what they are.
        r.parentMissing = true;
        if (errno != ENAMETOOLONG) r.err = errno;
        return;
    }
    struct stat pst;
    std::string parent = parentOf(r.phys);
    if (r.priv) parent = reach(tx, parent).path;
    if (stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) r.parentMissing = true;
}

// Every overlay key that names the path or one of its parents sorts between that key and the path,
// so it is a prefix of the greatest key not above the path: no longer key needs looking up.
static size_t overlayBound(const Transaction& tx, const std::string& path) {
    auto above = tx.overlay.upper_bound(path);
    if (above == tx.overlay.begin()) return 0;
    const std::string& key = std::prev(above)->first;
    size_t n = std::min(key.size(), path.size()), common = 0;
    while (common < n && key[common] == path[common]) ++common;
    return common;
}

Resolved resolve(Transaction& tx, const std::string& path) {
    Resolved r;
    size_t bound = path == "/" ? 0 : overlayBound(tx, path);
    if (bound == 0) {
        r.phys = path;
        lookAt(tx, r);
        return r;
    }
    r.phys.reserve(path.size());
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        bool last = end == std::string::npos;
        if (last) end = path.size();
        if (end > bound) {
            r.phys.append(path, start - 1, std::string::npos);
            break;
        }
        auto it = tx.overlay.find(std::string_view(path.data(), end));
        if (it != tx.overlay.end()) {
            if (it->second.deleted) {
                if (!last) r.parentMissing = true;
                r.phys.clear();
                return r;
            }
            r.phys = it->second.phys;
            r.priv = it->second.priv;
        } else {
            r.phys.append(std::string_view(path).substr(start - 1, end - start + 1));
        }
        start = end + 1;
    }
    if (r.phys.empty()) r.phys.assign(1, '/');
    // A missing leaf under a deleted-then-recreated parent is checked in the parent's physical
    // place, which lookAt does.
    lookAt(tx, r);
    return r;
}

Status missingStatus(const Resolved& r) {
    if (r.err) return sysError(r.err);
    return {r.parentMissing ? Error::PathNotFound : Error::NotFound, ENOENT};
}

void fillInfo(const struct stat& st, Info& out) {
    out.isDirectory = S_ISDIR(st.st_mode);
    out.isSymlink = S_ISLNK(st.st_mode);
    out.mode = st.st_mode & 07777;
    out.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    out.mtime = st.st_mtim;
    out.atime = st.st_atim;
    out.ctime = st.st_ctim;
}

// Samba's text form is "0x" and hex digits; its binary form is not read (no flags).
static uint32_t parseFlags(char* buf, ssize_t n) {
    if (n <= 0) return 0;
    buf[n] = '\0';
    if (n >= 2 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X'))
        return static_cast<uint32_t>(strtoul(buf + 2, nullptr, 16));
    return 0;
}

uint32_t readFlags(const std::string& path, bool* supported, bool follow) {
    char buf[64];
    ssize_t n = (follow ? getxattr : lgetxattr)(path.c_str(), kFlagsXattr, buf, sizeof buf - 1);
    if (supported) *supported = n >= 0 || (errno != ENOTSUP && errno != EOPNOTSUPP);
    return parseFlags(buf, n);
}

uint32_t readFlagsAt(int dirFd, const char* name, const std::string& phys) {
    char buf[64];
#if defined(__x86_64__) && !defined(__ILP32__)
    // getxattrat(2) (Linux 6.13) names the entry from the open directory, so the directory's path
    // is not walked again; a kernel without it, or a filter that refuses it, gets the full path.
    constexpr long kGetxattrat = 464;
    struct {
        uint64_t value;
        uint32_t size;
        uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(buf), sizeof buf - 1, 0};
    static std::atomic<bool> unavailable{false};
    if (!unavailable.load(std::memory_order_relaxed)) {
        long n = syscall(kGetxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kFlagsXattr, &args, sizeof args);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return parseFlags(buf, n);
        if (errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
    }
#else
    (void)dirFd;
    (void)name;
#endif
    return parseFlags(buf, lgetxattr(phys.c_str(), kFlagsXattr, buf, sizeof buf - 1));
}

// Reading the flags costs a system call as dear as the lstat itself. Every change of an
// extended attribute moves the entry's ctime, so flags read once stay right for as long as the
// ctime is the same; only entries whose ctime lies well in the past are kept, so that a change
// within the same tick of a coarse clock cannot go unseen.
uint32_t flagsOf(const std::string& phys, const struct stat& st) {
    struct Cached {
        struct timespec ctime;
        uint32_t flags;
    };
    struct Key {
        uint64_t dev, ino;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
    };
    struct Cache {
        std::mutex mu;
        std::unordered_map<Key, Cached, Hash> entries;
    };
    static Cache* c = new Cache;  // never destroyed: other threads may still look during exit
    std::mutex& mu = c->mu;
    auto& cache = c->entries;
    Key key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = cache.find(key);
        if (it != cache.end() && it->second.ctime.tv_sec == st.st_ctim.tv_sec &&
            it->second.ctime.tv_nsec == st.st_ctim.tv_nsec)
            return it->second.flags;
    }
    uint32_t flags = readFlags(phys, nullptr);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_ctim.tv_sec >= 2) {
        std::lock_guard<std::mutex> lock(mu);
        if (cache.size() >= 4096) cache.clear();  // small: it serves the entries asked about again and again
        cache[key] = Cached{st.st_ctim, flags};
    }
    return flags;
}

Status writeFlags(const std::string& path, uint32_t flags, bool follow) {
    if (flags == 0) {
        if ((follow ? removexattr : lremovexattr)(path.c_str(), kFlagsXattr) == 0 || errno == ENODATA) return {};
        if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};  // nothing stored, nothing to clear
        return sysError(errno);
    }
    char text[16];
    int n = snprintf(text, sizeof text, "0x%x", flags);
    if ((follow ? setxattr : lsetxattr)(path.c_str(), kFlagsXattr, text, static_cast<size_t>(n), 0) == 0) return {};
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {Error::NotSupported, errno};
    return sysError(errno);
}

}  // namespace txfs
