// Opening files in a transaction: following links as the view sees them, making new files, and
// the staged copy a committed file gets before it is written.
#include "opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "changes.h"
#include "copying.h"
#include "descriptors.h"
#include "engine.h"
#include "locks.h"
#include "metadata.h"
#include "paths.h"
#include "permissions.h"
#include "shared.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {
namespace {

// Descriptor 0 is never handed out: as a Win32 handle it would read as no handle at all.
int aboveZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    ::close(0);
    return moved;
}

// Hands a freshly opened descriptor (or the failed open's -1) to the caller: never as descriptor
// 0, and registered so that its times and attributes follow the transaction's view; `written`: it
// reaches a staged file's content, and may be given back for the commit (closeDescriptor).
Status handOut(int fd, const std::shared_ptr<Transaction>& self, const std::string& physical, bool own, OpenResult& out,
               const Identity* known = nullptr, bool written = false) {
    if (fd < 0) return sysError(errno);
    fd = aboveZero(fd);
    if (fd < 0) return sysError(errno);
    registerDescriptor(fd, self, physical, own, known, written);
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

// Opens an entry the view resolved: staged ones through what the engine kept.
int openResolved(const Transaction& tx, const Resolved& r, int flags) { return reachOpen(reach(tx, r), flags); }

Status openExisting(Transaction& tx, const std::string& path, Resolved& r, const OpenRequest& req, OpenResult& out,
                    const std::shared_ptr<Transaction>& self) {
    out.existed = true;
    if (isSpecialFile(r.st.st_mode)) return Status{Error::SpecialFile, 0}.about(path);
    bool truncate = req.disposition == Disposition::CreateAlways || req.disposition == Disposition::TruncateExisting;
    bool write = req.write || req.append;
    if (S_ISDIR(r.st.st_mode)) {
        if (!req.allowDirectory) return {Error::AccessDenied, EISDIR};
        if (truncate || req.disposition == Disposition::OpenAlways) return {Error::AccessDenied, EISDIR};
        if (write)
            if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
        return handOut(openResolved(tx, r, O_RDONLY | O_DIRECTORY | O_CLOEXEC), self, r.physical, r.own, out);
    }
    if (S_ISLNK(r.st.st_mode) && (write || truncate)) return {Error::NotSupported, ELOOP};
    if (req.attributesOnly && !truncate && !req.append && !req.read && !r.own) {
        if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
        write = false;  // times and attributes go to the overrides; no copy is made
    }
    if (!write && !truncate) {
        int flags = (req.read ? O_RDONLY : O_PATH) | O_CLOEXEC | O_NOCTTY;
        Status s = handOut(openResolved(tx, r, flags), self, r.physical, r.own, out);
        struct stat st;
        if (s.ok() && req.read && !r.own && !tx.readBaselines.count(r.physical) && fstat(out.fd, &st) == 0)
            tx.readBaselines.emplace(r.physical, baselineOf(&st));
        return s;
    }
    // Permission to write as the kernel would judge it for the owner bit the view shows.
    if (!(effectiveMode(tx, r) & S_IWUSR) && geteuid() != 0) return {Error::AccessDenied, EACCES};
    std::string target = r.physical;
    if (!r.own) {
        // The commit puts the staged copy in the entry's place: refuse now what the kernel would
        // refuse that user, a write to another's file and a replacement in a sticky directory.
        uid_t me = geteuid();
        if (me != 0 && me != r.st.st_uid && faccessat(AT_FDCWD, r.physical.c_str(), W_OK, AT_EACCESS) != 0)
            return {Error::AccessDenied, EACCES};
        if (Status s = mayChangeNamesIn(parentOf(r.physical), &r.st); !s.ok()) return s.about(parentOf(path));
        if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
        Resolved parent = resolve(tx, parentOf(path));
        NewPlace where;
        where.physical = join(parent.physical, newStagedName(tx));
        if (Status s = noteStaged(tx, where.physical); !s.ok()) return s;
        int dir = -1, made = -1;
        Status s = openPlace(tx, parent.physical, parent.st, dir);
        // Truncating opens must not copy what they are about to discard.
        if (s.ok()) s = makeCopy(tx, r.physical, &r.st, dir, where.physical, !truncate, CopyFor::Replacement, made);
        if (s.ok()) s = keepStaged(tx, where.physical, dir, made, std::nullopt);
        closePlace(tx, parent.physical, dir);
        if (!s.ok()) {
            if (made >= 0) ::close(made);
            return s;
        }
        tx.staged.push_back(where.physical);
        moveMeta(tx, r.physical, where.physical);
        placed(tx, path, where, parentOf(path));
        // The copy just made is reached through its own descriptor: handed out itself when it has
        // just the access asked for (write-only, and empty at offset 0), else opened again.
        int flags = openFlags(req) | (truncate ? O_TRUNC : 0);
        int fd = truncate && (flags & (O_ACCMODE | O_APPEND)) == O_WRONLY ? std::exchange(made, -1)
                                                                          : reopenDescriptor(made, flags);
        if (made >= 0) {
            int err = errno;
            ::close(made);
            errno = err;
        }
        const Identity& id = tx.stagedMade[where.physical].id;
        return handOut(fd, self, where.physical, true, out, &id, true);
    }
    int flags = openFlags(req) | (truncate ? O_TRUNC : 0);
    if (!req.read && !write) flags |= O_RDONLY;
    return handOut(reachOpen(reach(tx, target), flags), self, target, true, out, nullptr, true);
}

}  // namespace

Status followLinks(Transaction& tx, std::string& path, Resolved& r, bool query) {
    for (int depth = 0; r.exists && S_ISLNK(r.st.st_mode); ++depth) {
        std::string target;
        if (depth >= 40) return tooManyLinks(path);
        if (!linkTarget(tx, path, r, target)) return sysError(errno).about(path);
        if (!validPath(target)) return {Error::InvalidName, EINVAL};
        if (Status s = resolveFolders(tx, target, query); !s.ok()) return s;
        path = std::move(target);
        r = resolve(tx, path);
    }
    return {};
}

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
    if (out.empty()) out = '/';
    return true;
}

Status openInTx(Transaction& tx, std::string path, const OpenRequest& req, OpenResult& out,
                const std::shared_ptr<Transaction>& self, int depth) {
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    bool query = !req.write && !req.append && !req.attributesOnly && !req.deleteOnClose &&
                 req.disposition == Disposition::OpenExisting;
    if (Status s = resolveFolders(tx, path, query); !s.ok()) return s;
    Resolved r = resolve(tx, path);
    if (r.parentMissing) return missingStatus(r, path);
    // O_CREAT|O_EXCL: a link is a taken name, dangling or not.
    if (r.exists && S_ISLNK(r.st.st_mode) && req.disposition == Disposition::CreateNew)
        return Status{Error::Exists, EEXIST}.about(path);
    if (r.exists && S_ISLNK(r.st.st_mode)) {
        // Opening a link opens what it points to, as the transaction sees it.
        std::string target;
        if (depth >= 40) return tooManyLinks(path);
        if (!linkTarget(tx, path, r, target)) return sysError(errno).about(path);
        return openInTx(tx, target, req, out, self, depth + 1);
    }
    if (r.exists) {
        if (req.disposition == Disposition::CreateNew) return Status{Error::Exists, EEXIST}.about(path);
        Status s = openExisting(tx, path, r, req, out, self);
        if (s.ok() && req.deleteOnClose) tx.deleteOnClose.push_back(path);
        return s;
    }
    if (req.disposition == Disposition::OpenExisting || req.disposition == Disposition::TruncateExisting)
        return missingStatus(r, path);
    Resolved parent;
    NewPlace where;
    int dir = -1;
    if (Status s = claimNewEntry(tx, path, parent, where, dir); !s.ok()) return s;
    Engine& e = engine();
    mode_t finalMode = 0666 & ~e.umask;
    Status made;
    // A new file is owner-only until commit gives it its final mode, unless it sits inside a
    // staged directory, which is itself owner-only until then. It is made with the access that
    // was asked for: the descriptor that made it is the one handed out.
    int fd = openat(dir, leafOf(where.physical).c_str(), openFlags(req) | O_CREAT | O_EXCL | O_NOFOLLOW,
                    where.direct ? 0666 : 0600);
    if (fd < 0) made = sysError(errno);
    if (made.ok() && !where.direct) made = keepStaged(tx, where.physical, dir, fd, finalMode);
    closePlace(tx, parent.physical, dir);
    if (!made.ok()) {
        if (fd >= 0) ::close(fd);
        forgetNewEntry(tx, where);
        return made;
    }
    placed(tx, path, where, parentOf(path));
    out.existed = false;
    auto kept = tx.stagedMade.find(where.physical);
    const Identity* known = kept != tx.stagedMade.end() ? &kept->second.id : nullptr;
    if (Status st = handOut(fd, self, where.physical, true, out, known, !where.direct); !st.ok()) return st;
    if (req.deleteOnClose) tx.deleteOnClose.push_back(path);
    return {};
}

Status open(Transaction& tx, const std::string& path, const OpenRequest& req, OpenResult& out) {
    std::shared_ptr<Transaction> self = tx.weak_from_this().lock();
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    bool query = !req.write && !req.append && !req.attributesOnly && !req.deleteOnClose &&
                 req.disposition == Disposition::OpenExisting;
    return consistently(query, {path}, [&] {
        if (out.fd >= 0) {
            ::close(out.fd);  // opened while a replay ran: open it again
            out.fd = -1;
        }
        beginLooks(tx);
        Status s = openInTx(tx, path, req, out, self, 0);
        endLooks(tx);
        return s;
    });
}

}  // namespace txfs
