// Which changes the caller may make: what the replay after the commit point would be refused by
// the kernel is refused while the change is asked for, and once more just before the commit point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "engine.h"

namespace txfs {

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

namespace {

// The path an entry named `path` at step `upto` of the log has before the replay: the renames and
// placements before that step undone, newest first.
std::string beforeReplay(const std::vector<Op>& ops, size_t upto, std::string path) {
    for (size_t j = upto; j-- > 0;) {
        const Op& r = ops[j];
        if (r.type != Op::Rename && r.type != Op::Place) continue;
        if (path == r.dst)
            path = r.src;
        else if (path.size() > r.dst.size() && path.compare(0, r.dst.size(), r.dst) == 0 && path[r.dst.size()] == '/')
            path = r.src + path.substr(r.dst.size());
    }
    return path;
}

// The immutable and append-only attributes of an entry (chattr +i, +a): false when it is not
// there, which leaves it to the step that makes it.
bool attributesOf(const std::string& path, bool& immutable, bool& appendOnly) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return false;
    immutable = sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE;
    appendOnly = sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND;
    return true;
}

// What the kernel checks of an entry that is renamed, removed or replaced, or whose metadata
// changes: neither attribute lets anyone, root included, do that.
Status entryMayChange(const std::string& path) {
    bool immutable = false, appendOnly = false;
    if (attributesOf(path, immutable, appendOnly) && (immutable || appendOnly))
        return Status{Error::AccessDenied, EPERM}.about(path);
    return {};
}

// What it checks of a folder in which a name arrives, or (`leaving`) leaves or is replaced:
// write and search permission for the process's credentials, and the attributes.
Status folderAccepts(const std::string& dir, bool leaving) {
    bool immutable = false, appendOnly = false;
    if (!attributesOf(dir, immutable, appendOnly)) return {};
    if (immutable || (appendOnly && leaving)) return Status{Error::AccessDenied, EPERM}.about(dir);
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return sysError(errno).about(dir);
    return {};
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Status replayAccepted(const std::vector<Op>& ops) {
    std::set<std::pair<std::string, bool>> checked;  // each folder once, for a record of many names
    auto folder = [&](const std::string& dir, bool leaving) -> Status {
        if (!checked.insert({dir, leaving}).second) return {};
        return folderAccepts(dir, leaving);
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        std::string src = beforeReplay(ops, i, op.src);
        if (op.type == Op::SetMode || op.type == Op::SetFlags || op.type == Op::SetTime) {
            if (Status s = entryMayChange(src); !s.ok()) return s;
            continue;
        }
        if (op.type != Op::Place)
            if (Status s = entryMayChange(src); !s.ok()) return s;
        if (Status s = folder(folderOf(src), true); !s.ok()) return s;
        if (op.dst.empty()) continue;
        std::string dst = beforeReplay(ops, i, op.dst);
        struct stat victim;
        bool replaces = lstat(dst.c_str(), &victim) == 0;
        if (replaces)
            if (Status s = entryMayChange(dst); !s.ok()) return s;
        if (Status s = folder(folderOf(dst), replaces); !s.ok()) return s;
        // A directory that changes folders gets a new "..": it must be writable itself.
        struct stat moved;
        if (op.type == Op::Rename && folderOf(src) != folderOf(dst) && lstat(src.c_str(), &moved) == 0 &&
            S_ISDIR(moved.st_mode) && faccessat(AT_FDCWD, src.c_str(), W_OK, AT_EACCESS) != 0)
            return sysError(errno).about(src);
    }
    return {};
}

}  // namespace txfs
