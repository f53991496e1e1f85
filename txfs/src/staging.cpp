// Staged entries are touched only through what the engine made: the descriptor kept from each
// one's creation reaches it, and everything inside it, however its name is swapped meanwhile; a
// name is used again only where a step must go by name (placing, removal), once it is checked to
// still hold what was made.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "engine.h"

namespace txfs {
namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool holds(const struct stat& st, const StagedEntry& e) {
    return static_cast<uint64_t>(st.st_dev) == e.dev && static_cast<uint64_t>(st.st_ino) == e.ino;
}

// Whether the name `physical` still holds the kept entry.
bool nameHolds(const std::string& physical, const StagedEntry& e) {
    struct stat st;
    return lstat(physical.c_str(), &st) == 0 && holds(st, e);
}

// Removes what was just made at `leaf` when it cannot be kept.
void removeMade(int dirFd, const std::string& leaf, int made) {
    if (made >= 0) {
        struct stat named, mine;
        if (fstat(made, &mine) == 0 && fstatat(dirFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
            unlinkat(dirFd, leaf.c_str(), 0);
        return;
    }
    // An empty directory or a link that could not be opened: either goes by name.
    if (unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) != 0) unlinkat(dirFd, leaf.c_str(), 0);
}

}  // namespace

int reopenDescriptor(int fd, int flags) { return ::open(fdPath(fd).c_str(), flags | O_CLOEXEC); }

Reach reach(const Transaction& tx, const std::string& physical) {
    // Only a staged name can be kept: look at each, the nearest first.
    static const std::string marker = std::string("/") + stagedPrefix();
    for (size_t at = physical.rfind(marker); at != std::string::npos;
         at = at == 0 ? std::string::npos : physical.rfind(marker, at - 1)) {
        size_t end = physical.find('/', at + 1);
        auto it = tx.stagedFds.find(physical.substr(0, end));
        if (it == tx.stagedFds.end() || it->second.fd < 0) continue;
        Reach r;
        r.path = fdPath(it->second.fd);
        if (end == std::string::npos)
            r.fd = it->second.fd;
        else
            r.path.append(physical, end, std::string::npos);
        return r;
    }
    return {physical};
}

Reach reach(const Transaction& tx, const Resolved& r) { return r.own ? reach(tx, r.physical) : Reach{r.physical}; }

int reachLstat(const Reach& at, struct stat* st) { return at.fd >= 0 ? fstat(at.fd, st) : lstat(at.path.c_str(), st); }

int reachOpen(const Reach& at, int flags, mode_t mode) {
    // The kept entry itself is its descriptor's link, which must be followed; a kept link is then
    // refused as O_NOFOLLOW would refuse it.
    return ::open(at.path.c_str(), at.fd >= 0 ? flags & ~O_NOFOLLOW : flags, mode);
}

ssize_t reachReadlink(const Reach& at, char* buf, size_t size) {
    return at.fd >= 0 ? readlinkat(at.fd, "", buf, size) : readlink(at.path.c_str(), buf, size);
}

int reachSetTime(const Reach& at, const struct timespec& mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = mtime;
    // Through a descriptor's link the call lands on the entry it holds, a link included.
    return utimensat(AT_FDCWD, at.path.c_str(), times, at.fd >= 0 ? 0 : AT_SYMLINK_NOFOLLOW);
}

int reachChmod(const Reach& at, mode_t mode) { return chmod(at.path.c_str(), mode); }

// Opens (O_PATH) a committed directory by a path whose folders were all resolved, meeting no
// symbolic link on the way: openat2's RESOLVE_NO_SYMLINKS, or a walk with O_NOFOLLOW where the
// kernel has no openat2. ELOOP when a link stands anywhere on the path.
static int openWithoutLinks(const std::string& path) {
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#ifdef SYS_openat2
    static std::atomic<bool> unavailable{false};
    if (!unavailable.load(std::memory_order_relaxed)) {
        struct {
            uint64_t flags, mode, resolve;
        } how{kFlags, 0, 0x04 /* RESOLVE_NO_SYMLINKS */};
        long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        if (errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
    }
#endif
    int fd = ::open("/", kFlags);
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

Status openPlace(const Transaction& tx, const std::string& dirPhys, const struct stat& resolved, int& fd) {
    Reach at = reach(tx, dirPhys);
    // A path through a link to a directory goes where the link leads, as the view's does.
    bool link = S_ISLNK(resolved.st_mode);
    if (at.fd < 0 && at.path == dirPhys && !link) {
        // Committed folders: resolved without links, so a link found now was put there since.
        fd = openWithoutLinks(dirPhys);
        if (fd < 0) return errno == ELOOP ? Status{Error::Conflict, ESTALE} : sysError(errno);
    } else {
        fd = ::open(at.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (at.fd >= 0 || link ? 0 : O_NOFOLLOW));
    }
    if (fd < 0) return sysError(errno);
    struct stat st;
    if (!link && (fstat(fd, &st) != 0 || st.st_dev != resolved.st_dev || st.st_ino != resolved.st_ino)) {
        // A component was swapped since the view looked: this is not the directory it saw.
        ::close(fd);
        fd = -1;
        return {Error::Conflict, ESTALE};
    }
    return {};
}

Status keepStaged(Transaction& tx, const std::string& physical, int dirFd, int made, std::optional<mode_t> finalMode) {
    std::string leaf = leafOf(physical);
    int fd = made >= 0 ? reopenDescriptor(made, O_PATH) : openat(dirFd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    if (!err && fstat(fd, &st) != 0) err = errno;
    // A directory or a link is made by name and opened again by name: what is there must be the
    // caller's own, which nobody else can make.
    if (!err && made < 0 && (st.st_uid != geteuid() || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))) err = ESTALE;
    if (err) {
        if (fd >= 0) ::close(fd);
        if (err != ESTALE) removeMade(dirFd, leaf, made);
        return err == ESTALE ? Status{Error::Conflict, ESTALE} : sysError(err);
    }
    StagedEntry& e = tx.stagedFds[physical];
    if (e.fd >= 0) ::close(e.fd);
    e = StagedEntry{fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), finalMode};
    if (auto folder = tx.folderTimes.find(parentOf(physical)); folder != tx.folderTimes.end()) {
        struct stat dir;
        if (fstat(dirFd, &dir) == 0) folder->second.ours = dir.st_ctim;
    }
    return {};
}

static bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the committed folder still shows only the transaction's own last change.
static bool unchangedSince(const std::string& dir, const Transaction::FolderTime& t) {
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && sameTime(st.st_ctim, t.ours);
}

void watchFolder(Transaction& tx, const std::string& dir) {
    // A folder of the transaction's own staging goes with it.
    if (dir.find(std::string("/") + stagedPrefix()) != std::string::npos) return;
    auto [it, first] = tx.folderTimes.try_emplace(dir);
    if (!first) {
        if (!it->second.outside && !unchangedSince(dir, it->second)) it->second.outside = true;
        return;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        it->second.outside = true;  // nothing to put back
        return;
    }
    it->second.before = st.st_mtim;
    it->second.ours = st.st_ctim;
}

void checkFolderTimes(Transaction& tx) {
    for (auto& [dir, t] : tx.folderTimes)
        if (!t.outside && !unchangedSince(dir, t)) t.outside = true;
}

void restoreFolderTimes(Transaction& tx) {
    for (const auto& [dir, t] : tx.folderTimes) {
        if (t.outside) continue;
        const struct timespec times[2] = {{0, UTIME_OMIT}, t.before};
        // A folder someone else owns keeps the time the removal gave it.
        utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    tx.folderTimes.clear();
}

Status applyFinalModes(Transaction& tx) {
    for (const auto& [physical, e] : tx.stagedFds)
        if (e.finalMode && chmod(fdPath(e.fd).c_str(), *e.finalMode) != 0) return sysError(errno);
    return {};
}

Status verifyStaging(Transaction& tx) {
    for (const auto& [physical, e] : tx.stagedFds)
        if (!nameHolds(physical, e)) return Status{Error::Conflict, 0}.about(viewPathOf(tx, physical));
    return {};
}

// Where a kept entry's name now is: the kernel follows its descriptor through renames of the
// directories above it, which someone else may have made.
std::string currentName(const StagedEntry& e) {
    char buf[4096];
    ssize_t n = readlink(fdPath(e.fd).c_str(), buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool removeStaging(Transaction& tx) {
    bool all = true;
    for (auto it = tx.staged.rbegin(); it != tx.staged.rend(); ++it) {
        auto kept = tx.stagedFds.find(*it);
        if (kept == tx.stagedFds.end()) continue;  // never made
        const StagedEntry& e = kept->second;
        struct stat st;
        if (fstat(e.fd, &st) != 0) continue;
        bool dir = S_ISDIR(st.st_mode);
        // A directory's content goes through its descriptor, wherever its name now leads.
        if (dir)
            if (int inside = openat(e.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); inside >= 0) removeContents(inside);
        std::string name = *it;
        if (!nameHolds(name, e)) {
            // Moved with a directory renamed from outside: it goes where it now is, if that still
            // is a staged name holding it.
            name = currentName(e);
            if (name.empty() || !isStagedName(leafOf(name)) || !nameHolds(name, e)) {
                if (st.st_nlink > 0) all = false;
                continue;
            }
        }
        if ((dir ? rmdir : unlink)(name.c_str()) != 0 && errno != ENOENT) all = false;
    }
    return all;
}

void releaseStaging(Transaction& tx) {
    for (auto& [physical, e] : tx.stagedFds)
        if (e.fd >= 0) ::close(e.fd);
    tx.stagedFds.clear();
}

}  // namespace txfs
