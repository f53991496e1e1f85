// The changes a transaction makes: opening (and staging) files, creating and removing entries,
// renames, copies, attribute and time changes. Each keeps the invariant that replaying the log
// over the physical tree yields the transaction's view.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine.h"

namespace txfs {
namespace {

Status missing(const Resolved& r) { return missingStatus(r); }

// The replay unlinks and renames in this directory after the commit point, where a refusal can no
// longer be reported: refuse now what the directory's permissions would refuse then. `leaving` is
// the entry taken out of it (a sticky directory lets only its owner or the entry's take it), or
// null when an entry only arrives.
Status mayChangeNamesIn(const std::string& dirPhys, const struct stat* leaving) {
    if (faccessat(AT_FDCWD, dirPhys.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return sysError(errno);
    struct stat dir;
    uid_t me = geteuid();
    if (leaving && me != 0 && lstat(dirPhys.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && leaving->st_uid != me &&
        dir.st_uid != me)
        return {Error::AccessDenied, EPERM};
    return {};
}

// Only the owner (or root) may change an entry's mode and times; the replay could not, so refuse it
// while the caller can still be told.
Status mayChangeMetadataOf(const struct stat& entry) {
    uid_t me = geteuid();
    if (me != 0 && entry.st_uid != me) return {Error::AccessDenied, EPERM};
    return {};
}

std::string join(const std::string& dir, const std::string& leaf) { return dir == "/" ? "/" + leaf : dir + "/" + leaf; }

Baseline baselineOf(const struct stat* st) {
    Baseline b;
    if (st) {
        b.existed = true;
        b.isDirectory = S_ISDIR(st->st_mode);
        b.dev = st->st_dev;
        b.ino = st->st_ino;
        b.size = static_cast<uint64_t>(st->st_size);
        b.ctime = st->st_ctim;
    }
    return b;
}

void noteBaseline(Transaction& tx, const std::string& phys, const struct stat* st) {
    if (tx.baselines.count(phys)) return;
    auto read = tx.readBaselines.find(phys);
    tx.baselines.emplace(phys, read != tx.readBaselines.end() ? read->second : baselineOf(st));
}

// Locks a resolved, existing entry for a change. Staging of our own needs no lock. The entry is
// looked at again once locked: another transaction may have committed it meanwhile.
// The directory that holds a changed entry is part of what the commit relies on: renamed or
// removed from outside, the entry's change would land nowhere.
void noteParentBaseline(Transaction& tx, const std::string& phys) {
    std::string parent = parentOf(phys);
    if (tx.baselines.count(parent)) return;
    struct stat st;
    noteBaseline(tx, parent, lstat(parent.c_str(), &st) == 0 ? &st : nullptr);
}

Status lockEntry(Transaction& tx, Resolved& r, LockKind kind) {
    if (r.priv) return {};
    if (Status s = acquire(tx, r.phys, kind, kind == LockKind::Name && S_ISDIR(r.st.st_mode)); !s.ok()) return s;
    if (lstat(r.phys.c_str(), &r.st) != 0) return sysError(errno);
    noteBaseline(tx, r.phys, &r.st);
    noteParentBaseline(tx, r.phys);
    return {};
}

// Reserves a new name under a resolved parent directory.
Status reserveName(Transaction& tx, const Resolved& parent, const std::string& leaf) {
    if (parent.priv) return {};
    std::string key = join(parent.phys, leaf);
    if (Status s = acquire(tx, key, LockKind::Name, false); !s.ok()) return s;
    if (!tx.baselines.count(key)) {
        struct stat st;
        noteBaseline(tx, key, lstat(key.c_str(), &st) == 0 ? &st : nullptr);
    }
    noteParentBaseline(tx, key);
    return {};
}

// Where a new entry at `path` is made: straight under its real name inside a directory of our
// own staging when that place is free, else under a staged name next to it (then placed by
// the log at commit).
struct NewPlace {
    std::string phys;
    bool direct = false;
};
Status placeFor(Transaction& tx, const std::string& path, const Resolved& parent, NewPlace& out) {
    if (parent.priv && !tx.overlay.count(path)) {
        out.phys = join(parent.phys, leafOf(path));
        struct stat st;
        if (reachLstat(reach(tx, out.phys), &st) != 0 && errno == ENOENT) {
            out.direct = true;
            return {};
        }
    }
    out.direct = false;
    out.phys = join(parent.phys, newStagedName(tx));
    if (Status s = noteStaged(tx, out.phys); !s.ok()) return s;
    tx.staged.push_back(out.phys);
    return {};
}

// Takes the name of a new entry at `path`: its parent must be a directory in the view; the name
// is reserved, and `where` says where the entry is made.
Status claimNewEntry(Transaction& tx, const std::string& path, Resolved& parent, NewPlace& where) {
    parent = resolve(tx, parentOf(path));
    if (!parent.exists || !S_ISDIR(parent.st.st_mode)) return {Error::PathNotFound, ENOENT};
    if (Status s = reserveName(tx, parent, leafOf(path)); !s.ok()) return s;
    return placeFor(tx, path, parent, where);
}

// Records a staged entry as what the view shows at `path`.
void placed(Transaction& tx, const std::string& path, const NewPlace& where, const std::string& parentView) {
    if (where.direct) return;
    Op op;
    op.type = Op::Place;
    op.src = join(parentView, leafOf(where.phys));
    op.dst = path;
    // The replay places only what the engine made there.
    if (auto kept = tx.stagedFds.find(where.phys); kept != tx.stagedFds.end()) {
        op.dev = kept->second.dev;
        op.ino = kept->second.ino;
    }
    tx.log.push_back(std::move(op));
    tx.overlay[path] = Node{false, where.phys, true};
}

// Drops overlay entries strictly below `path`.
void eraseBelow(Transaction& tx, const std::string& path) {
    std::string prefix = path == "/" ? "/" : path + "/";
    auto it = tx.overlay.lower_bound(prefix);
    while (it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = tx.overlay.erase(it);
}

// The effective mode and flags of a resolved entry, with the transaction's overrides.
mode_t effectiveMode(Transaction& tx, const Resolved& r) {
    if (!r.priv) {
        auto m = tx.meta.find(r.phys);
        if (m != tx.meta.end() && m->second.mode) return *m->second.mode;
    }
    return r.st.st_mode & 07777;
}

int copyContent(int from, int to, off_t size) {
    if (ioctl(to, FICLONE, from) == 0) return 0;
    off_t done = 0;
    while (done < size) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(size - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    // Whatever is left (no in-kernel copy here, or the source grew) goes by plain reads.
    char buf[1 << 16];
    for (;;) {
        ssize_t n = pread(from, buf, sizeof buf, done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        ssize_t w = pwrite(to, buf, static_cast<size_t>(n), done);
        if (w != n) return w < 0 ? errno : ENOSPC;
        done += n;
    }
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

// Why a staged copy is made: to replace the file, or as a new file of its own.
enum class CopyFor { Replacement, Copy };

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

// Makes a staged copy of a committed (or staged) file as the new file `dest`, in the directory
// dirFd, with its owner, group, mode, extended attributes (ACL and flags among them) and times,
// as far as they can be kept; `withContent` false leaves it empty (the content is about to be
// discarded). `expect`, when given, is the entry the copy stands for: anything else found at
// the source's name is a conflict. On success `made` is the new file's descriptor.
Status makeCopy(const Transaction& tx, const std::string& srcPhys, const struct stat* expect, int dirFd,
                const std::string& dest, bool withContent, CopyFor why, int& made) {
    made = -1;
    int src = reachOpen(reach(tx, srcPhys), O_RDONLY | O_CLOEXEC | O_NOCTTY | (expect ? O_NOFOLLOW : 0));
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

// Descriptor 0 is never handed out: as a Win32 handle it would read as no handle at all.
int aboveZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    ::close(0);
    return moved;
}

// Hands a freshly opened descriptor (or the failed open's -1) to the caller: never as descriptor
// 0, and registered so that its times and attributes follow the transaction's view.
Status handOut(int fd, const std::shared_ptr<Transaction>& self, const std::string& phys, bool priv, OpenResult& out) {
    if (fd < 0) return sysError(errno);
    fd = aboveZero(fd);
    if (fd < 0) return sysError(errno);
    registerDescriptor(fd, self, phys, priv);
    out.fd = fd;
    return {};
}

int openFlags(const OpenRequest& req) {
    int f = O_CLOEXEC | O_NOCTTY;
    bool write = req.write || req.append;
    if (write && req.read)
        f |= O_RDWR;
    else if (write)
        f |= O_WRONLY;
    else
        f |= O_RDONLY;
    if (req.append) f |= O_APPEND;
    return f;
}

// Applies metadata overrides to a staged entry of our own.
void applyOverrides(const Transaction& tx, const MetaOverride& m, const std::string& staged) {
    Reach at = reach(tx, staged);
    if (m.mode) reachChmod(at, *m.mode);
    if (m.flags) writeFlags(at.path, *m.flags, at.fd >= 0);
    if (m.mtime) reachSetTime(at, *m.mtime);
}

// Opens an entry the view resolved: staged ones through what the engine kept.
int openResolved(const Transaction& tx, const Resolved& r, int flags) { return reachOpen(reach(tx, r), flags); }

// The overrides kept for a committed entry go onto its staged replacement, which carries them
// from now on.
void moveMeta(Transaction& tx, const std::string& committed, const std::string& staged) {
    auto m = tx.meta.find(committed);
    if (m == tx.meta.end()) return;
    applyOverrides(tx, m->second, staged);
    tx.meta.erase(m);
}

Status openExisting(Transaction& tx, const std::string& path, Resolved& r, const OpenRequest& req, OpenResult& out,
                    const std::shared_ptr<Transaction>& self) {
    out.existed = true;
    bool truncate = req.disposition == Disposition::CreateAlways || req.disposition == Disposition::TruncateExisting;
    bool write = req.write || req.append;
    if (S_ISDIR(r.st.st_mode)) {
        if (!req.allowDirectory) return {Error::AccessDenied, EISDIR};
        if (truncate || req.disposition == Disposition::OpenAlways) return {Error::AccessDenied, EISDIR};
        if (write)
            if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
        return handOut(openResolved(tx, r, O_RDONLY | O_DIRECTORY | O_CLOEXEC), self, r.phys, r.priv, out);
    }
    if (S_ISLNK(r.st.st_mode) && (write || truncate)) return {Error::NotSupported, ELOOP};
    if (req.attributesOnly && !truncate && !req.append && !req.read && !r.priv) {
        if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
        write = false;  // times and attributes go to the overrides; no copy is made
    }
    if (!write && !truncate) {
        int flags = (req.read ? O_RDONLY : O_PATH) | O_CLOEXEC | O_NOCTTY;
        Status s = handOut(openResolved(tx, r, flags), self, r.phys, r.priv, out);
        struct stat st;
        if (s.ok() && req.read && !r.priv && !tx.readBaselines.count(r.phys) && fstat(out.fd, &st) == 0)
            tx.readBaselines.emplace(r.phys, baselineOf(&st));
        return s;
    }
    // Permission to write as the kernel would judge it for the owner bit the view shows.
    if (!(effectiveMode(tx, r) & S_IWUSR) && geteuid() != 0) return {Error::AccessDenied, EACCES};
    std::string target = r.phys;
    if (!r.priv) {
        // The commit puts the staged copy in the entry's place: refuse now what the kernel would
        // refuse that user, a write to another's file and a replacement in a sticky directory.
        uid_t me = geteuid();
        if (me != 0 && me != r.st.st_uid && faccessat(AT_FDCWD, r.phys.c_str(), W_OK, AT_EACCESS) != 0)
            return {Error::AccessDenied, EACCES};
        if (Status s = mayChangeNamesIn(parentOf(r.phys), &r.st); !s.ok()) return s;
        if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
        Resolved parent = resolve(tx, parentOf(path));
        NewPlace where;
        where.phys = join(parent.phys, newStagedName(tx));
        if (Status s = noteStaged(tx, where.phys); !s.ok()) return s;
        int dir = -1, made = -1;
        Status s = openPlace(tx, parent.phys, parent.st, dir);
        // Truncating opens must not copy what they are about to discard.
        if (s.ok()) s = makeCopy(tx, r.phys, &r.st, dir, where.phys, !truncate, CopyFor::Replacement, made);
        if (s.ok()) s = keepStaged(tx, where.phys, dir, made, std::nullopt);
        if (made >= 0) ::close(made);
        if (dir >= 0) ::close(dir);
        if (!s.ok()) return s;
        tx.staged.push_back(where.phys);
        moveMeta(tx, r.phys, where.phys);
        placed(tx, path, where, parentOf(path));
        target = where.phys;
    }
    int flags = openFlags(req) | (truncate ? O_TRUNC : 0);
    if (!req.read && !write) flags |= O_RDONLY;
    return handOut(reachOpen(reach(tx, target), flags), self, target, true, out);
}

}  // namespace

// Where the symbolic link the view resolved at `link` points, as a normalised view path.
bool linkTarget(const Transaction& tx, const std::string& link, const Resolved& r, std::string& out) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = reachReadlink(reach(tx, r), target.data(), target.size());
    if (n <= 0 || n >= static_cast<ssize_t>(target.size())) return false;
    target.resize(static_cast<size_t>(n));
    std::string joined = target[0] == '/' ? target : parentOf(link) + "/" + target;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        std::string comp = joined.substr(start, end - start);
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            parts.push_back(comp);
        }
        start = end + 1;
    }
    out.clear();
    for (const std::string& c : parts) out += "/" + c;
    if (out.empty()) out = "/";
    return true;
}

Status openLocked(Transaction& tx, const std::string& path, const OpenRequest& req, OpenResult& out,
                  const std::shared_ptr<Transaction>& self, int depth) {
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (r.parentMissing) return missing(r);
    if (r.exists && S_ISLNK(r.st.st_mode)) {
        // Opening a link opens what it points to, as the transaction sees it.
        std::string target;
        if (depth >= 40 || !linkTarget(tx, path, r, target)) return {Error::PathNotFound, ELOOP};
        return openLocked(tx, target, req, out, self, depth + 1);
    }
    if (r.exists) {
        if (req.disposition == Disposition::CreateNew) return {Error::Exists, EEXIST};
        Status s = openExisting(tx, path, r, req, out, self);
        if (s.ok() && req.deleteOnClose) tx.deleteOnClose.push_back(path);
        return s;
    }
    if (req.disposition == Disposition::OpenExisting || req.disposition == Disposition::TruncateExisting)
        return missing(r);
    Resolved parent;
    NewPlace where;
    if (Status s = claimNewEntry(tx, path, parent, where); !s.ok()) return s;
    Engine& e = engine();
    mode_t finalMode = 0666 & ~e.umask;
    int dir = -1, fd = -1;
    Status made = openPlace(tx, parent.phys, parent.st, dir);
    if (made.ok()) {
        // A new file is owner-only until commit gives it its final mode, unless it sits inside a
        // staged directory, which is itself owner-only until then.
        fd = openat(dir, leafOf(where.phys).c_str(),
                    (openFlags(req) & ~O_ACCMODE) | O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, where.direct ? 0666 : 0600);
        if (fd < 0) made = sysError(errno);
    }
    if (made.ok() && !where.direct) made = keepStaged(tx, where.phys, dir, fd, finalMode);
    if (dir >= 0) ::close(dir);
    if (!made.ok()) {
        if (fd >= 0) ::close(fd);
        if (!where.direct) tx.staged.pop_back();
        return made;
    }
    placed(tx, path, where, parentOf(path));
    // The descriptor handed out has the access that was asked for.
    int want = openFlags(req);
    if ((want & O_ACCMODE) != O_RDWR || (want & O_APPEND)) {
        int again = reopenDescriptor(fd, want);
        ::close(fd);
        if (again < 0) return sysError(errno);
        fd = again;
    }
    out.existed = false;
    if (Status st = handOut(fd, self, where.phys, true, out); !st.ok()) return st;
    if (req.deleteOnClose) tx.deleteOnClose.push_back(path);
    return {};
}

Status open(Transaction& tx, const std::string& path, const OpenRequest& req, OpenResult& out) {
    std::shared_ptr<Transaction> self = tx.weak_from_this().lock();
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    bool query = !req.write && !req.append && !req.attributesOnly && !req.deleteOnClose &&
                 req.disposition == Disposition::OpenExisting;
    return consistently(query, {path}, [&] {
        if (out.fd >= 0) {
            ::close(out.fd);  // opened while a replay ran: open it again
            out.fd = -1;
        }
        return openLocked(tx, path, req, out, self, 0);
    });
}

static Status makeDirectoryNow(Transaction& tx, const std::string& path) {
    if (!validPath(path) || path == "/") return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (r.parentMissing) return missing(r);
    if (r.exists) return {Error::Exists, EEXIST};
    Resolved parent;
    NewPlace where;
    if (Status s = claimNewEntry(tx, path, parent, where); !s.ok()) return s;
    int dir = -1;
    Status made = openPlace(tx, parent.phys, parent.st, dir);
    if (made.ok() && mkdirat(dir, leafOf(where.phys).c_str(), where.direct ? 0777 : 0700) != 0) made = sysError(errno);
    if (made.ok() && !where.direct) made = keepStaged(tx, where.phys, dir, -1, 0777 & ~engine().umask);
    if (dir >= 0) ::close(dir);
    if (!made.ok()) {
        if (!where.direct) tx.staged.pop_back();
        return made;
    }
    placed(tx, path, where, parentOf(path));
    return {};
}

Status makeDirectory(Transaction& tx, const std::string& path) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return makeDirectoryNow(tx, path); });
}

static Status logRemoval(Transaction& tx, const std::string& path, Resolved& r, Op::Type type) {
    if (Status s = mayChangeNamesIn(parentOf(r.phys), &r.st); !s.ok()) return s;
    if (Status s = lockEntry(tx, r, LockKind::Name); !s.ok()) return s;
    Op op;
    op.type = type;
    op.src = path;
    op.dev = r.st.st_dev;
    op.ino = r.st.st_ino;
    tx.log.push_back(std::move(op));
    eraseBelow(tx, path);
    tx.overlay[path] = Node{true, {}, false};
    if (!r.priv) tx.meta.erase(r.phys);
    return {};
}

Status removeFileLocked(Transaction& tx, const std::string& path) {
    if (Status s = checkActive(tx); !s.ok()) return s;
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missing(r);
    if (S_ISDIR(r.st.st_mode)) return {Error::AccessDenied, EISDIR};
    if (!(effectiveMode(tx, r) & S_IWUSR) && !S_ISLNK(r.st.st_mode)) return {Error::AccessDenied, EACCES};
    return logRemoval(tx, path, r, Op::Unlink);
}

Status removeFile(Transaction& tx, const std::string& path) {
    std::lock_guard<std::mutex> lock(tx.mu);
    return consistently(false, {path}, [&] { return removeFileLocked(tx, path); });
}

Status listLocked(Transaction& tx, const std::string& path, std::vector<DirEntry>& out, bool namesOnly);

static Status removeDirectoryNow(Transaction& tx, const std::string& path) {
    if (!validPath(path) || path == "/") return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missing(r);
    if (!S_ISDIR(r.st.st_mode)) return {Error::NotDirectory, ENOTDIR};
    std::vector<DirEntry> entries;
    if (Status s = listLocked(tx, path, entries, true); !s.ok()) return s;
    if (!entries.empty()) return {Error::NotEmpty, ENOTEMPTY};
    if (Status s = logRemoval(tx, path, r, Op::Rmdir); !s.ok()) return s;
    if (!r.priv && !tx.removedDirs.count(r.phys)) tx.removedDirs[r.phys] = physicalNames(r.phys);
    return {};
}

Status removeDirectory(Transaction& tx, const std::string& path) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return removeDirectoryNow(tx, path); });
}

static Status renameNow(Transaction& tx, const std::string& from, const std::string& to) {
    if (!validPath(from) || !validPath(to) || from == "/" || to == "/") return {Error::InvalidName, EINVAL};
    Resolved rf = resolve(tx, from);
    if (!rf.exists) return missing(rf);
    Resolved rt = resolve(tx, to);
    if (rt.parentMissing) return missing(rt);
    if (rt.exists) return {Error::Exists, EEXIST};
    if (to.compare(0, from.size() + 1, from + "/") == 0) return {Error::AccessDenied, EINVAL};
    Resolved parent = resolve(tx, parentOf(to));
    if (!parent.exists || !S_ISDIR(parent.st.st_mode)) return {Error::PathNotFound, ENOENT};
    if (parent.st.st_dev != rf.st.st_dev) return {Error::CrossDevice, EXDEV};
    if (Status s = mayChangeNamesIn(parentOf(rf.phys), &rf.st); !s.ok()) return s;
    if (Status s = mayChangeNamesIn(parent.phys, nullptr); !s.ok()) return s;
    if (Status s = lockEntry(tx, rf, LockKind::Name); !s.ok()) return s;
    if (Status s = reserveName(tx, parent, leafOf(to)); !s.ok()) return s;

    Op op;
    op.type = Op::Rename;
    op.src = from;
    op.dst = to;
    op.dev = rf.st.st_dev;
    op.ino = rf.st.st_ino;
    tx.log.push_back(std::move(op));

    eraseBelow(tx, to);
    std::string prefix = from + "/";
    std::vector<std::pair<std::string, Node>> moved;
    for (auto it = tx.overlay.lower_bound(prefix);
         it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = tx.overlay.erase(it);
    }
    for (auto& [k, n] : moved) tx.overlay[k] = n;
    tx.overlay[to] = Node{false, rf.phys, rf.priv};
    tx.overlay[from] = Node{true, {}, false};
    for (std::string& d : tx.deleteOnClose)
        if (d == from || d.compare(0, prefix.size(), prefix) == 0) d = to + d.substr(from.size());
    return {};
}

Status rename(Transaction& tx, const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {from, to}, [&] { return renameNow(tx, from, to); });
}

static Status copyNow(Transaction& tx, const std::string& from, const std::string& to, bool copySymlink) {
    if (!validPath(from) || !validPath(to) || to == "/") return {Error::InvalidName, EINVAL};
    Resolved rf = resolve(tx, from);
    if (!rf.exists) return missing(rf);
    // A staged link is followed in the view: its name is not to be walked through.
    for (int depth = 0; rf.priv && S_ISLNK(rf.st.st_mode) && !copySymlink; ++depth) {
        std::string target;
        if (depth >= 40 || !linkTarget(tx, from, rf, target)) return {Error::PathNotFound, ELOOP};
        rf = resolve(tx, target);
        if (!rf.exists) return missing(rf);
    }
    bool asLink = S_ISLNK(rf.st.st_mode) && copySymlink;
    if (!asLink) {
        struct stat target;
        if ((rf.priv ? reachLstat(reach(tx, rf), &target) : stat(rf.phys.c_str(), &target)) != 0)
            return sysError(errno);
        if (S_ISDIR(target.st_mode)) return {Error::AccessDenied, EISDIR};
    }
    Resolved rt = resolve(tx, to);
    if (rt.parentMissing) return missing(rt);
    if (rt.exists) return {Error::Exists, EEXIST};
    Resolved parent;
    NewPlace where;
    if (Status s = claimNewEntry(tx, to, parent, where); !s.ok()) return s;
    int dir = -1, fd = -1;
    Status made = openPlace(tx, parent.phys, parent.st, dir);
    std::string leaf = leafOf(where.phys);
    if (made.ok() && asLink) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = reachReadlink(reach(tx, rf), target.data(), target.size());
        if (n < 0 || symlinkat(target.substr(0, static_cast<size_t>(n)).c_str(), dir, leaf.c_str()) != 0)
            made = sysError(errno);
    } else if (made.ok()) {
        made = makeCopy(tx, rf.phys, nullptr, dir, where.phys, true, CopyFor::Copy, fd);
    }
    if (made.ok() && !where.direct) made = keepStaged(tx, where.phys, dir, fd, std::nullopt);
    if (fd >= 0) ::close(fd);
    if (dir >= 0) ::close(dir);
    if (!made.ok()) {
        if (!where.direct) tx.staged.pop_back();
        return made;
    }
    if (!rf.priv && !asLink) {
        // The copy carries the attributes the source has in this transaction.
        auto m = tx.meta.find(rf.phys);
        if (m != tx.meta.end()) applyOverrides(tx, m->second, where.phys);
    }
    placed(tx, to, where, parentOf(to));
    return {};
}

Status copy(Transaction& tx, const std::string& from, const std::string& to, bool copySymlink) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {from, to}, [&] { return copyNow(tx, from, to, copySymlink); });
}

static Status setAttributesNow(Transaction& tx, const std::string& path, const AttrChange& change) {
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missing(r);
    mode_t mode = effectiveMode(tx, r);
    if (change.setOwnerWritable) mode = change.ownerWritable ? (mode | S_IWUSR) : (mode & ~S_IWUSR);
    Reach at = reach(tx, r);
    if (change.setFlags && change.flags != 0) {
        bool supported = true;
        readFlags(at.path, &supported, at.fd >= 0);
        if (!supported) return {Error::NotSupported, ENOTSUP};
    }
    if (r.priv) {
        if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode) && reachChmod(at, mode) != 0) return sysError(errno);
        if (change.setFlags) return writeFlags(at.path, change.flags, at.fd >= 0);
        return {};
    }
    if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode) && mode != effectiveMode(tx, r)) {
        if (Status s = mayChangeMetadataOf(r.st); !s.ok()) return s;
    }
    if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
    MetaOverride& m = tx.meta[r.phys];
    m.dev = r.st.st_dev;
    m.ino = r.st.st_ino;
    if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode)) m.mode = mode;
    if (change.setFlags) m.flags = change.flags;
    return {};
}

Status setAttributes(Transaction& tx, const std::string& path, const AttrChange& change) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return setAttributesNow(tx, path, change); });
}

// Whether a last-write time set on an entry of this file system comes back as set. ext4, for one,
// stores only 1901 to 2446 and silently clamps the rest; a time that would not be kept is refused
// rather than reported as set. Seconds are compared with some slack, since coarse file systems
// round the fraction.
static bool storedAsSet(const struct stat& st, const struct timespec& mtime) {
    long long diff = static_cast<long long>(st.st_mtim.tv_sec) - static_cast<long long>(mtime.tv_sec);
    return diff >= -2 && diff <= 2;
}

// Tries the time on a nameless file in the entry's directory, which nobody else can see.
static bool timeFitsIn(const std::string& dirPhys, const struct timespec& mtime) {
    int fd = ::open(dirPhys.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no way to try here: let the change stand
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = mtime;
    struct stat st;
    bool fits = futimens(fd, times) != 0 || fstat(fd, &st) != 0 || storedAsSet(st, mtime);
    ::close(fd);
    return fits;
}

Status setModifiedTimeLocked(Transaction& tx, Resolved& r, const struct timespec& mtime) {
    if (r.priv) {
        Reach at = reach(tx, r.phys);
        if (reachSetTime(at, mtime) != 0) return sysError(errno);
        struct stat st;
        if (reachLstat(at, &st) == 0 && !storedAsSet(st, mtime)) {
            reachSetTime(at, r.st.st_mtim);  // put back what it had, then refuse
            return {Error::Io, EINVAL};
        }
        return {};
    }
    if (!timeFitsIn(parentOf(r.phys), mtime)) return {Error::Io, EINVAL};
    if (Status s = mayChangeMetadataOf(r.st); !s.ok()) return s;
    if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
    MetaOverride& m = tx.meta[r.phys];
    m.dev = r.st.st_dev;
    m.ino = r.st.st_ino;
    m.mtime = mtime;
    return {};
}

static Status setModifiedTimeNow(Transaction& tx, const std::string& path, const struct timespec& mtime) {
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missing(r);
    return setModifiedTimeLocked(tx, r, mtime);
}

Status setModifiedTime(Transaction& tx, const std::string& path, const struct timespec& mtime) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return setModifiedTimeNow(tx, path, mtime); });
}

}  // namespace txfs
