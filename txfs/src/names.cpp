// Changes to the names in a transaction's view: new names reserved and placed, directories made
// and removed, files removed, renames and copies.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "changes.h"
#include "copying.h"
#include "engine.h"
#include "listing.h"
#include "locks.h"
#include "metadata.h"
#include "opening.h"
#include "paths.h"
#include "permissions.h"
#include "record.h"
#include "shared.h"
#include "stagedtree.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {
namespace {

// Reserves a new name under a resolved parent directory.
Status reserveName(Transaction& tx, const Resolved& parent, const std::string& leaf) {
    if (parent.own) return {};
    std::string key = join(parent.physical, leaf);
    if (Status s = acquire(tx, key, LockKind::Name, false); !s.ok()) return s;
    if (!tx.baselines.count(key)) {
        struct stat st;
        noteBaseline(tx, key, lookOnce(tx, key, &st) == 0 ? &st : nullptr);
    }
    noteParentBaseline(tx, key);
    return {};
}

// Where a new entry at `path` is made: straight under its real name inside a directory of our
// own staging when that place is free, else under a staged name next to it (then placed by
// the log at commit).
Status placeFor(Transaction& tx, const std::string& path, const Resolved& parent, NewPlace& out) {
    if (parent.own && !tx.overlay.count(path)) {
        out.physical = join(parent.physical, leafOf(path));
        struct stat st;
        if (reachLstat(reach(tx, out.physical), &st) != 0 && errno == ENOENT) {
            out.direct = true;
            return {};
        }
    }
    out.direct = false;
    out.physical = join(parent.physical, newStagedName(tx));
    if (Status s = noteStaged(tx, out.physical); !s.ok()) return s;
    tx.staged.push_back(out.physical);
    return {};
}

// Logs a change of the name space that the replay makes to the entry lstat() showed as `st`.
void logNameChange(Transaction& tx, Op::Type type, const std::string& src, const std::string& dst,
                   const struct stat& st) {
    Op op;
    op.type = type;
    op.src = src;
    op.dst = dst;
    op.dev = st.st_dev;
    op.ino = st.st_ino;
    tx.log.push_back(std::move(op));
}

// Drops overlay entries strictly below `path`.
void eraseBelow(Transaction& tx, const std::string& path) {
    std::string prefix = path == "/" ? "/" : path + "/";
    auto it = tx.overlay.lower_bound(prefix);
    while (it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = tx.overlay.erase(it);
}

}  // namespace

// Takes the name of a new entry at `path`: its parent must be a directory in the view; the name
// is reserved, `where` says where the entry is made, and dirFd is that directory, opened. On
// failure nothing is left open and no staged name taken.
Status claimNewEntry(Transaction& tx, const std::string& path, Resolved& parent, NewPlace& where, int& dirFd) {
    parent = resolve(tx, parentOf(path));
    if (!parent.exists || !S_ISDIR(parent.st.st_mode)) return Status{Error::PathNotFound, ENOENT}.about(parentOf(path));
    if (Status s = reserveName(tx, parent, leafOf(path)); !s.ok()) return s;
    if (Status s = placeFor(tx, path, parent, where); !s.ok()) return s;
    Status s = openPlace(tx, parent.physical, parent.st, dirFd);
    if (!s.ok()) forgetNewEntry(tx, where);
    return s;
}

void forgetNewEntry(Transaction& tx, const NewPlace& where) {
    if (!where.direct) tx.staged.pop_back();
}

// Records a staged entry as what the view shows at `path`.
void placed(Transaction& tx, const std::string& path, const NewPlace& where, const std::string& parentView) {
    if (where.direct) return;
    Op op;
    op.type = Op::Place;
    op.src = join(parentView, leafOf(where.physical));
    op.dst = path;
    // The replay places only what the engine made there.
    if (auto kept = tx.stagedMade.find(where.physical); kept != tx.stagedMade.end()) {
        op.dev = kept->second.id.dev;
        op.ino = kept->second.id.ino;
    }
    tx.log.push_back(std::move(op));
    tx.overlay[path] = Node{false, where.physical, true};
}

// A new entry's name must be free in the view, in a folder that exists there.
static Status nameIsFree(Transaction& tx, const std::string& path) {
    Resolved r = resolve(tx, path);
    if (r.parentMissing) return missingStatus(r, path);
    if (r.exists) return Status{Error::Exists, EEXIST}.about(path);
    return {};
}

static Status makeDirectoryInTx(Transaction& tx, std::string path) {
    if (!validPath(path) || path == "/") return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, path, false); !s.ok()) return s;
    if (Status s = nameIsFree(tx, path); !s.ok()) return s;
    Resolved parent;
    NewPlace where;
    int dir = -1;
    if (Status s = claimNewEntry(tx, path, parent, where, dir); !s.ok()) return s;
    Status made;
    if (mkdirat(dir, leafOf(where.physical).c_str(), where.direct ? 0777 : 0700) != 0) made = sysError(errno);
    if (made.ok() && !where.direct) made = keepStaged(tx, where.physical, dir, -1, 0777 & ~engine().umask);
    closePlace(tx, parent.physical, dir);
    if (!made.ok()) {
        forgetNewEntry(tx, where);
        return made;
    }
    placed(tx, path, where, parentOf(path));
    return {};
}

Status makeDirectory(Transaction& tx, const std::string& path) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return makeDirectoryInTx(tx, path); });
}

static Status logRemoval(Transaction& tx, const std::string& path, Resolved& r, Op::Type type) {
    if (Status s = mayChangeNamesIn(parentOf(r.physical), &r.st); !s.ok()) return s.about(parentOf(path));
    if (Status s = lockEntry(tx, r, LockKind::Name); !s.ok()) return s;
    logNameChange(tx, type, path, {}, r.st);
    eraseBelow(tx, path);
    tx.overlay[path] = Node{true, {}, false};
    if (!r.own) tx.meta.erase(r.physical);
    return {};
}

Status removeFileInTx(Transaction& tx, const std::string& named) {
    if (Status s = checkActive(tx); !s.ok()) return s;
    if (!validPath(named)) return {Error::InvalidName, EINVAL};
    std::string path = named;
    if (Status s = resolveFolders(tx, path, false); !s.ok()) return s;
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r, path);
    if (S_ISDIR(r.st.st_mode)) return Status{Error::AccessDenied, EISDIR}.about(path);
    if (!(effectiveMode(tx, r) & S_IWUSR) && !S_ISLNK(r.st.st_mode))
        return Status{Error::AccessDenied, EACCES}.about(path);
    return logRemoval(tx, path, r, Op::Unlink);
}

Status removeFile(Transaction& tx, const std::string& path) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    return consistently(false, {path}, [&] { return removeFileInTx(tx, path); });
}

static Status removeDirectoryInTx(Transaction& tx, std::string path) {
    if (!validPath(path) || path == "/") return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, path, false); !s.ok()) return s;
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r, path);
    if (!S_ISDIR(r.st.st_mode)) return Status{Error::NotDirectory, ENOTDIR}.about(path);
    std::vector<DirEntry> entries;
    if (Status s = listInTx(tx, path, entries, true); !s.ok()) return s;
    if (!entries.empty()) return Status{Error::NotEmpty, ENOTEMPTY}.about(path);
    if (Status s = logRemoval(tx, path, r, Op::Rmdir); !s.ok()) return s;
    if (!r.own && !tx.removedDirs.count(r.physical)) tx.removedDirs[r.physical] = physicalNames(r.physical);
    return {};
}

Status removeDirectory(Transaction& tx, const std::string& path) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return removeDirectoryInTx(tx, path); });
}

static Status renameInTx(Transaction& tx, std::string from, std::string to) {
    if (!validPath(from) || !validPath(to) || from == "/" || to == "/") return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, from, false); !s.ok()) return s;
    if (Status s = resolveFolders(tx, to, false); !s.ok()) return s;
    Resolved rf = resolve(tx, from);
    if (!rf.exists) return missingStatus(rf, from);
    if (Status s = nameIsFree(tx, to); !s.ok()) return s;
    if (to.compare(0, from.size() + 1, from + "/") == 0) return {Error::AccessDenied, EINVAL};
    Resolved parent = resolve(tx, parentOf(to));
    if (!parent.exists || !S_ISDIR(parent.st.st_mode)) return Status{Error::PathNotFound, ENOENT}.about(parentOf(to));
    if (parent.st.st_dev != rf.st.st_dev) return {Error::CrossDevice, EXDEV};
    if (Status s = mayChangeNamesIn(parentOf(rf.physical), &rf.st); !s.ok()) return s.about(parentOf(from));
    if (Status s = mayChangeNamesIn(parent.physical, nullptr); !s.ok()) return s.about(parentOf(to));
    if (Status s = lockEntry(tx, rf, LockKind::Name); !s.ok()) return s;
    if (Status s = reserveName(tx, parent, leafOf(to)); !s.ok()) return s;
    logNameChange(tx, Op::Rename, from, to, rf.st);

    eraseBelow(tx, to);
    std::string prefix = from + "/";
    std::vector<std::pair<std::string, Node>> moved;
    for (auto it = tx.overlay.lower_bound(prefix);
         it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = tx.overlay.erase(it);
    }
    for (auto& [k, n] : moved) tx.overlay[k] = n;
    tx.overlay[to] = Node{false, rf.physical, rf.own};
    tx.overlay[from] = Node{true, {}, false};
    for (std::string& d : tx.deleteOnClose)
        if (d == from || d.compare(0, prefix.size(), prefix) == 0) d = to + d.substr(from.size());
    return {};
}

Status rename(Transaction& tx, const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {from, to}, [&] { return renameInTx(tx, from, to); });
}

static Status copyInTx(Transaction& tx, std::string from, std::string to, bool copySymlink) {
    if (!validPath(from) || !validPath(to) || to == "/") return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, from, false); !s.ok()) return s;
    if (Status s = resolveFolders(tx, to, false); !s.ok()) return s;
    Resolved rf = resolve(tx, from);
    if (!rf.exists) return missingStatus(rf, from);
    // A link is followed as the transaction sees what it names (a staged one is never walked
    // through by its name).
    if (!copySymlink) {
        if (Status s = followLinks(tx, from, rf, false); !s.ok()) return s;
        if (!rf.exists) return missingStatus(rf, from);
    }
    bool asLink = S_ISLNK(rf.st.st_mode) && copySymlink;
    if (!asLink) {
        struct stat target;
        if ((rf.own ? reachLstat(reach(tx, rf), &target) : stat(rf.physical.c_str(), &target)) != 0)
            return sysError(errno).about(from);
        if (S_ISDIR(target.st_mode)) return Status{Error::AccessDenied, EISDIR}.about(from);
        if (isSpecialFile(target.st_mode)) return Status{Error::SpecialFile, 0}.about(from);
    }
    if (Status s = nameIsFree(tx, to); !s.ok()) return s;
    Resolved parent;
    NewPlace where;
    int dir = -1, fd = -1;
    if (Status s = claimNewEntry(tx, to, parent, where, dir); !s.ok()) return s;
    Status made;
    std::string leaf = leafOf(where.physical);
    if (asLink) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = reachReadlink(reach(tx, rf), target.data(), target.size());
        if (n < 0 || symlinkat(target.substr(0, static_cast<size_t>(n)).c_str(), dir, leaf.c_str()) != 0)
            made = sysError(errno);
    } else {
        made = makeCopy(tx, rf.physical, nullptr, dir, where.physical, true, CopyFor::Copy, fd);
    }
    // A copy of what this transaction made has the mode the source commits with, not the
    // owner-only one it has while staged; a staged copy waits for it as its source does.
    std::optional<mode_t> finalMode;
    if (made.ok() && rf.own && !asLink) {
        mode_t mode = effectiveMode(tx, rf);
        if (!where.direct)
            finalMode = mode;
        else if (fchmod(fd, mode) != 0)
            made = sysError(errno);
    }
    if (made.ok() && !where.direct) made = keepStaged(tx, where.physical, dir, fd, finalMode);
    if (fd >= 0) ::close(fd);
    closePlace(tx, parent.physical, dir);
    if (!made.ok()) {
        forgetNewEntry(tx, where);
        return made;
    }
    if (!rf.own && !asLink) {
        // The copy carries the attributes the source has in this transaction.
        auto m = tx.meta.find(rf.physical);
        if (m != tx.meta.end()) m->second.applyTo(tx, where.physical);
    }
    placed(tx, to, where, parentOf(to));
    return {};
}

Status copy(Transaction& tx, const std::string& from, const std::string& to, bool copySymlink) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {from, to}, [&] { return copyInTx(tx, from, to, copySymlink); });
}

}  // namespace txfs
