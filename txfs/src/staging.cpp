// Staged entries are touched only as what the engine made: each is reached relative to its
// folder's descriptor and checked against the identity of what was made there, so that nothing
// swapped in at its name is ever taken for it; a folder's descriptor is kept from its first staged
// entry on, so a transaction holds one per folder it stages in, and one per staged file only for
// those whose descriptor the program gave back, within a budget per process.
#include "staging.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "paths.h"
#include "stagedtree.h"
#include "stagefile.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {
namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the name `physical` still holds the entry made there.
bool nameHolds(const std::string& physical, const Identity& made) {
    Identity now;
    return identify(AT_FDCWD, physical.c_str(), 0, now) == 0 && now == made;
}

// Folders past this many, among all the process's transactions, are opened again by name for
// each use: staging in many folders must not run the process out of descriptors. So are staged
// files past their own budget at commit, whose descriptors the program gave back.
constexpr int kKeptFolders = 256;
std::atomic<int> foldersKept{0};
constexpr int kKeptFiles = 256;
std::atomic<int> filesKept{0};

// Whether fd lies below half the descriptors the process may have: past that, the program needs
// them itself. The limit is read again only once a descriptor reaches half of what it was: it is
// rarely changed, and never needs reading for the low numbers nearly every process uses.
bool spareDescriptor(int fd) {
    static std::atomic<rlim_t> half{0};
    if (fd < 0) return false;
    if (static_cast<rlim_t>(fd) < half.load(std::memory_order_relaxed)) return true;
    struct rlimit limit;
    rlim_t now = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur / 2 : 0;
    half.store(now, std::memory_order_relaxed);
    return static_cast<rlim_t>(fd) < now;
}

// A staging folder, open: its kept descriptor, or one opened by name and checked to be the same
// folder (then the caller's to close through `opened`). -1 with errno set when it cannot be.
int openFolder(const Transaction& tx, const std::string& folder, int& opened) {
    opened = -1;
    auto f = tx.stagingFolders.find(folder);
    if (f == tx.stagingFolders.end()) {
        errno = ESTALE;
        return -1;
    }
    if (f->second.fd >= 0) return f->second.fd;
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    return opened = keepIfMade(fd, f->second.id);
}

}  // namespace

int keepIfMade(int fd, const Identity& made) {
    Identity now;
    if (int err = identify(fd, "", AT_EMPTY_PATH, now); err || now != made) {
        ::close(fd);
        errno = err ? err : ESTALE;
        return -1;
    }
    return fd;
}

namespace {

// A descriptor (O_PATH) of the entry made at staged name `physical`, or -1 with errno set: ESTALE
// when the name no longer holds it.
int openMade(const Transaction& tx, const std::string& physical, const StagedEntry& e) {
    int opened;
    int dir = openFolder(tx, parentOf(physical), opened);
    if (dir < 0) return -1;
    int fd = openat(dir, leafOf(physical).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (opened >= 0) ::close(opened);
    if (fd < 0) {
        errno = err == ENOENT ? ESTALE : err;
        return -1;
    }
    return keepIfMade(fd, e.id);
}

// Keeps the folder a staged entry is made in, open as dirFd; ESTALE when the transaction already
// stages in a different folder of that name (it was replaced from outside since).
int keepFolder(Transaction& tx, const std::string& folder, int dirFd, const Identity& id) {
    auto [f, added] = tx.stagingFolders.try_emplace(folder);
    if (!added) return id == f->second.id ? 0 : ESTALE;
    f->second.id = id;
    // Past those, or without a descriptor to spare, the folder is opened by name at each use,
    // checked as above.
    // Nor while the program itself holds half of its descriptors: those are the program's.
    // Kept itself: closePlace leaves it open.
    if (foldersKept.fetch_add(1) < kKeptFolders) {
        f->second.fd = spareDescriptor(dirFd) ? dirFd : -1;
        f->second.readable = f->second.fd >= 0 && f->second.fd == tx.readableFolderFd;
    }
    if (f->second.fd < 0) foldersKept.fetch_sub(1);
    return 0;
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

int identify(int dirFd, const char* name, int flags, Identity& out, struct timespec* ctime) {
    struct statx sx;
    if (statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_UID | STATX_BTIME | (ctime ? STATX_CTIME : 0), &sx) != 0)
        return errno;
    if (ctime) *ctime = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.ino = sx.stx_ino;
    out.type = sx.stx_mode & S_IFMT;
    out.uid = sx.stx_uid;
    bool born = sx.stx_mask & STATX_BTIME;
    out.bornSec = born ? sx.stx_btime.tv_sec : 0;
    out.bornNsec = born ? sx.stx_btime.tv_nsec : 0;
    return 0;
}

int reopenDescriptor(int fd, int flags) { return ::open(fdPath(fd).c_str(), flags | O_CLOEXEC); }

Reach::Reach(Reach&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), err(other.err), held(std::exchange(other.held, -1)) {}

Reach& Reach::operator=(Reach&& other) noexcept {
    if (this != &other) {
        if (held >= 0) ::close(held);
        path = std::move(other.path);
        fd = other.fd;
        err = other.err;
        held = std::exchange(other.held, -1);
    }
    return *this;
}

Reach::~Reach() {
    if (held >= 0) ::close(held);
}

Reach reach(const Transaction& tx, const std::string& physical) {
    // Only a staged name can have been made: look at each, the nearest first.
    static const std::string marker = std::string("/") + stagedPrefix();
    for (size_t at = physical.rfind(marker); at != std::string::npos;
         at = at == 0 ? std::string::npos : physical.rfind(marker, at - 1)) {
        size_t end = physical.find('/', at + 1);
        std::string name = physical.substr(0, end);
        auto it = tx.stagedMade.find(name);
        if (it == tx.stagedMade.end()) continue;
        Reach r;
        r.held = openMade(tx, name, it->second);
        if (r.held < 0) {
            r.err = errno;
            return r;
        }
        r.path = fdPath(r.held);
        if (end == std::string::npos)
            r.fd = r.held;
        else
            r.path.append(physical, end, std::string::npos);
        return r;
    }
    return {physical};
}

Reach reach(const Transaction& tx, const Resolved& r) { return r.own ? reach(tx, r.physical) : Reach{r.physical}; }

// Sets errno and says so when the staged entry could not be reached.
bool unreached(const Reach& at) {
    if (!at.err) return false;
    errno = at.err;
    return true;
}

int reachLstat(const Reach& at, struct stat* st) {
    if (unreached(at)) return -1;
    return at.fd >= 0 ? fstat(at.fd, st) : lstat(at.path.c_str(), st);
}

int reachOpen(const Reach& at, int flags, mode_t mode) {
    if (unreached(at)) return -1;
    // The kept entry itself is its descriptor's link, which must be followed; a kept link is then
    // refused as O_NOFOLLOW would refuse it.
    return ::open(at.path.c_str(), at.fd >= 0 ? flags & ~O_NOFOLLOW : flags, mode);
}

ssize_t reachReadlink(const Reach& at, char* buf, size_t size) {
    if (unreached(at)) return -1;
    return at.fd >= 0 ? readlinkat(at.fd, "", buf, size) : readlink(at.path.c_str(), buf, size);
}

int reachSetTime(const Reach& at, const struct timespec& mtime) {
    if (unreached(at)) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = mtime;
    // Through a descriptor's link the call lands on the entry it holds, a link included.
    return utimensat(AT_FDCWD, at.path.c_str(), times, at.fd >= 0 ? 0 : AT_SYMLINK_NOFOLLOW);
}

int reachChmod(const Reach& at, mode_t mode) { return unreached(at) ? -1 : chmod(at.path.c_str(), mode); }

Status keepStaged(Transaction& tx, const std::string& physical, int dirFd, int made, std::optional<mode_t> finalMode) {
    std::string leaf = leafOf(physical);
    tx.looked.clear();  // the folder changed: nothing looked at in it before holds
    // One look at the folder, now that the entry is made in it: who it is, and its time as this
    // staging leaves it.
    Identity folderId;
    struct timespec folderCtime {};
    int err = identify(dirFd, "", AT_EMPTY_PATH, folderId, &folderCtime);
    if (!err) err = keepFolder(tx, parentOf(physical), dirFd, folderId);
    if (err) {
        removeMade(dirFd, leaf, made);
        return err == ESTALE ? Status{Error::Conflict, ESTALE} : sysError(err);
    }
    Identity id;
    err = made >= 0 ? identify(made, "", AT_EMPTY_PATH, id) : identify(dirFd, leaf.c_str(), 0, id);
    // A directory or a link is made by name and looked at again by name: what is there must be the
    // caller's own, which nobody else can make.
    if (!err && made < 0 && (id.uid != geteuid() || !(id.type == S_IFDIR || id.type == S_IFLNK))) err = ESTALE;
    if (err) {
        if (err != ESTALE) removeMade(dirFd, leaf, made);
        return err == ESTALE ? Status{Error::Conflict, ESTALE} : sysError(err);
    }
    tx.stagedMade[physical] = StagedEntry{id, finalMode};
    if (auto folder = tx.folderTimes.find(parentOf(physical)); folder != tx.folderTimes.end())
        folder->second.ours = folderCtime;
    return {};
}

Status verifyStaging(Transaction& tx) {
    for (const auto& [physical, e] : tx.stagedMade)
        if (!nameHolds(physical, e.id)) return Status{Error::Conflict, 0}.about(viewPathOf(tx, physical));
    return {};
}

bool removeStaging(Transaction& tx) {
    bool all = true;
    for (auto it = tx.staged.rbegin(); it != tx.staged.rend(); ++it) {
        auto kept = tx.stagedMade.find(*it);
        if (kept == tx.stagedMade.end()) continue;  // never made
        const StagedEntry& e = kept->second;
        // Through the folder's descriptor, which follows the folder wherever it was renamed.
        int opened;
        int dir = openFolder(tx, parentOf(*it), opened);
        if (dir < 0) {
            if (errno != ENOENT) all = false;  // a folder that is gone took its staging with it
            continue;
        }
        std::string leaf = leafOf(*it);
        Identity now;
        if (int err = identify(dir, leaf.c_str(), 0, now); err || now != e.id) {
            // Gone, or not what was made: another's is left alone.
            if (err != ENOENT) all = false;
        } else {
            bool isDir = now.type == S_IFDIR;
            if (isDir) {
                int inside = openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                Identity in;
                if (inside >= 0 && identify(inside, "", AT_EMPTY_PATH, in) == 0 && in == e.id)
                    removeContents(inside);
                else if (inside >= 0)
                    ::close(inside);
            }
            if (unlinkat(dir, leaf.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) all = false;
        }
        if (opened >= 0) ::close(opened);
    }
    return all;
}

bool keepWritten(Transaction& tx, const std::string& physical, int fd) {
    auto made = tx.stagedMade.find(physical);
    if (made == tx.stagedMade.end() || made->second.id.type != S_IFREG || made->second.written >= 0) return false;
    if (filesKept.fetch_add(1) >= kKeptFiles || !spareDescriptor(fd)) {
        filesKept.fetch_sub(1);
        return false;
    }
    // The number may have been closed by the program and given to another file since it was
    // handed out: only the file made there is kept.
    Identity now;
    if (identify(fd, "", AT_EMPTY_PATH, now) != 0 || now != made->second.id) {
        filesKept.fetch_sub(1);
        return false;
    }
    made->second.written = fd;
    return true;
}

int takeWritten(StagedEntry& e) {
    int fd = std::exchange(e.written, -1);
    if (fd >= 0) filesKept.fetch_sub(1);
    return fd;
}

void releaseStaging(Transaction& tx) {
    for (auto& [folder, f] : tx.stagingFolders)
        if (f.fd >= 0) {
            ::close(f.fd);
            foldersKept.fetch_sub(1);
        }
    for (auto& [physical, e] : tx.stagedMade)
        if (int fd = takeWritten(e); fd >= 0) ::close(fd);
    tx.stagingFolders.clear();
    tx.stagedMade.clear();
}

}  // namespace txfs
