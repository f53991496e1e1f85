// Which changes the caller may make: what the replay after the commit point would be refused by
// the kernel is refused while the change is asked for, and once more just before the commit point.
#include "permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include "record.h"
#include "sysio.h"

namespace txfs {

// The replay unlinks and renames in this directory after the commit point, where a refusal can no
// longer be reported: refuse now what the directory's permissions would refuse then. `leaving` is
// the entry taken out of it (a sticky directory lets only its owner or the entry's take it), or
// null when an entry only arrives.
Status mayChangeNamesIn(const std::string& dirPhys, const struct stat* leaving) {
    if (faccessat(AT_FDCWD, dirPhys.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return sysError(errno);
    if (!leaving) return {};
    // The directory is looked at only for an entry of someone else's: the caller's own may go
    // from any directory it can write.
    struct stat dir;
    uid_t me = geteuid();
    if (me != 0 && leaving->st_uid != me && lstat(dirPhys.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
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

namespace {

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Where the entries a log names lie before its replay: each path at a step of the log with the
// renames and placements before that step undone, newest first. Looked up by the destinations of
// those moves, so that a record of many names costs in proportion to them.
class BeforeReplay {
  public:
    explicit BeforeReplay(const std::vector<Op>& ops) : ops_(ops) {
        for (size_t i = 0; i < ops.size(); ++i)
            if (ops[i].type == Op::Rename || ops[i].type == Op::Place) movedTo_.emplace(ops[i].dst, i);
    }
    std::string at(size_t step, std::string path) const {
        for (size_t limit = step;;) {
            // The latest move before `limit` to the path or to a folder above it.
            size_t found = limit;
            for (std::string p = path;; p = folderOf(p)) {
                auto [from, to] = movedTo_.equal_range(p);
                for (auto it = from; it != to; ++it)
                    if (it->second < limit && (found == limit || it->second > found)) found = it->second;
                if (p == "/") break;
            }
            if (found == limit) return path;
            const Op& r = ops_[found];
            path = r.src + path.substr(r.dst.size());
            limit = found;
        }
    }

  private:
    const std::vector<Op>& ops_;
    std::unordered_multimap<std::string, size_t> movedTo_;
};

}  // namespace

std::optional<struct statx> statOnce(const std::string& path, Looks* looks) {
    if (looks)
        if (auto it = looks->find(path); it != looks->end()) return it->second;
    std::optional<struct statx> found;
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0) found = sx;
    if (looks) looks->emplace(path, found);
    return found;
}

namespace {

// The kind and the immutable and append-only attributes (chattr +i, +a) of an entry: false when
// it is not there, which leaves it to the step that makes it.
struct Looked {
    mode_t mode = 0;
    bool immutable = false, appendOnly = false;
};
bool look(const std::string& path, Looked& out, Looks* looks) {
    std::optional<struct statx> found = statOnce(path, looks);
    if (!found) return false;
    const struct statx& sx = *found;
    out.mode = sx.stx_mode;
    out.immutable = sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE;
    out.appendOnly = sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND;
    return true;
}

// What the kernel checks of an entry that is renamed, removed or replaced, or whose metadata
// changes: neither attribute lets anyone, root included, do that.
Status entryMayChange(const std::string& path, const Looked& l) {
    if (l.immutable || l.appendOnly) return Status{Error::AccessDenied, EPERM}.about(path);
    return {};
}

// What it checks of a folder in which a name arrives, or (`leaving`) leaves or is replaced:
// write and search permission for the process's credentials, and the attributes. Each folder is
// looked at once per check, however many names of the record arrive in it or leave it: only
// whether one leaves differs between them, and that needs nothing new from the kernel.
class FolderChecks {
  public:
    explicit FolderChecks(Looks* looks) : looks_(looks) {}
    Status accepts(const std::string& dir, bool leaving) {
        auto [it, fresh] = seen_.try_emplace(dir);
        Seen& f = it->second;
        if (fresh) {
            f.there = look(dir, f.looked, looks_);
            if (f.there && !f.looked.immutable && faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
                f.denied = errno;
        }
        if (!f.there) return {};
        if (f.looked.immutable || (f.looked.appendOnly && leaving))
            return Status{Error::AccessDenied, EPERM}.about(dir);
        if (f.denied) return sysError(f.denied).about(dir);
        return {};
    }

  private:
    struct Seen {
        bool there = false;
        Looked looked;
        int denied = 0;
    };
    Looks* looks_;
    std::unordered_map<std::string, Seen> seen_;
};

}  // namespace

Status replayAccepted(const std::vector<Op>& ops, std::set<std::string>* writable, Looks* looks) {
    BeforeReplay before(ops);
    FolderChecks checks(looks);
    std::set<std::pair<std::string, bool>> asked;  // each folder and way once, for a record of many names
    auto folder = [&](const std::string& dir, bool leaving) -> Status {
        if (!asked.insert({dir, leaving}).second) return {};
        return checks.accepts(dir, leaving);
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        std::string src = before.at(i, op.src);
        Looked entry;
        bool there = op.type != Op::Place && look(src, entry, looks);  // what the engine staged is its own
        if (there)
            if (Status s = entryMayChange(src, entry); !s.ok()) return s;
        if (kindOf(op.type).metadata) continue;
        if (Status s = folder(folderOf(src), true); !s.ok()) return s;
        if (op.dst.empty()) continue;
        std::string dst = before.at(i, op.dst);
        Looked victim;
        bool replaces = look(dst, victim, looks);
        if (replaces)
            if (Status s = entryMayChange(dst, victim); !s.ok()) return s;
        if (Status s = folder(folderOf(dst), replaces); !s.ok()) return s;
        // A directory that changes folders gets a new "..": it must be writable itself.
        if (op.type == Op::Rename && there && S_ISDIR(entry.mode) && folderOf(src) != folderOf(dst) &&
            faccessat(AT_FDCWD, src.c_str(), W_OK, AT_EACCESS) != 0)
            return sysError(errno).about(src);
    }
    if (writable)
        for (const auto& [dir, leaving] : asked) writable->insert(dir);
    return {};
}

}  // namespace txfs
