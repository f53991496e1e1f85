// Metadata changes of a transaction: the mode, flags and last-write time it gives entries, kept as
// overrides of committed entries until the commit replays them.
#include "metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "changes.h"
#include "flags.h"
#include "locks.h"
#include "paths.h"
#include "permissions.h"
#include "shared.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {

// The effective mode and flags of a resolved entry, with the transaction's overrides.
mode_t effectiveMode(Transaction& tx, const Resolved& r) {
    if (!r.own) {
        auto m = tx.meta.find(r.physical);
        if (m != tx.meta.end() && m->second.mode) return *m->second.mode;
    } else if (std::optional<mode_t>* final = finalModeOf(tx, r.physical)) {
        // Staged owner-only, it commits with the mode it was made to have.
        return **final;
    }
    return r.st.st_mode & 07777;
}

std::optional<mode_t>* finalModeOf(Transaction& tx, const std::string& physical) {
    auto e = tx.stagedMade.find(physical);
    return e != tx.stagedMade.end() && e->second.finalMode ? &e->second.finalMode : nullptr;
}

void MetaOverride::applyTo(const Transaction& tx, const std::string& staged) const {
    Reach at = reach(tx, staged);
    if (mode) reachChmod(at, *mode);
    if (flags) writeFlags(at.path, *flags, at.fd >= 0);
    if (mtime) reachSetTime(at, *mtime);
}

void MetaOverride::appendOps(const std::string& path, std::vector<Op>& ops, std::vector<Op>& modeOps) const {
    Op op;
    op.src = path;
    op.dev = dev;
    op.ino = ino;
    if (mode) {
        op.type = Op::SetMode;
        op.value = *mode;
        modeOps.push_back(op);
    }
    if (flags) {
        op.type = Op::SetFlags;
        op.value = *flags;
        ops.push_back(op);
    }
    if (mtime) {
        op.type = Op::SetTime;
        op.value = 0;
        op.sec = mtime->tv_sec;
        op.nsec = mtime->tv_nsec;
        ops.push_back(op);
    }
}

// The overrides kept for a committed entry go onto its staged replacement, which carries them
// from now on.
void moveMeta(Transaction& tx, const std::string& committed, const std::string& staged) {
    auto m = tx.meta.find(committed);
    if (m == tx.meta.end()) return;
    m->second.applyTo(tx, staged);
    tx.meta.erase(m);
}

static Status setAttributesInTx(Transaction& tx, std::string path, const AttrChange& change) {
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, path, false); !s.ok()) return s;
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r, path);
    mode_t mode = effectiveMode(tx, r);
    if (change.setOwnerWritable) mode = change.ownerWritable ? (mode | S_IWUSR) : (mode & ~S_IWUSR);
    Reach at = reach(tx, r);
    if (change.setFlags && change.flags != 0) {
        bool supported = true;
        readFlags(at.path, &supported, at.fd >= 0);
        if (!supported) return {Error::NotSupported, ENOTSUP};
    }
    if (r.own) {
        std::optional<mode_t>* final = finalModeOf(tx, r.physical);
        // What stays staged keeps no more than its owner's bits until the commit gives it the rest.
        mode_t now = final ? (mode & 0700) : mode;
        if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode) && reachChmod(at, now) != 0) return sysError(errno);
        if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode) && final) *final = mode;
        if (change.setFlags) return writeFlags(at.path, change.flags, at.fd >= 0);
        return {};
    }
    if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode) && mode != effectiveMode(tx, r)) {
        if (Status s = mayChangeMetadataOf(r.st); !s.ok()) return s;
    }
    if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
    MetaOverride& m = tx.meta[r.physical];
    m.dev = r.st.st_dev;
    m.ino = r.st.st_ino;
    if (change.setOwnerWritable && !S_ISLNK(r.st.st_mode)) m.mode = mode;
    if (change.setFlags) m.flags = change.flags;
    return {};
}

Status setAttributes(Transaction& tx, const std::string& path, const AttrChange& change) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return setAttributesInTx(tx, path, change); });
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

Status setResolvedModifiedTimeInTx(Transaction& tx, Resolved& r, const struct timespec& mtime) {
    if (r.own) {
        Reach at = reach(tx, r.physical);
        if (reachSetTime(at, mtime) != 0) return sysError(errno);
        struct stat st;
        if (reachLstat(at, &st) == 0 && !storedAsSet(st, mtime)) {
            reachSetTime(at, r.st.st_mtim);  // put back what it had, then refuse
            return {Error::Io, EINVAL};
        }
        return {};
    }
    if (!timeFitsIn(parentOf(r.physical), mtime)) return {Error::Io, EINVAL};
    if (Status s = mayChangeMetadataOf(r.st); !s.ok()) return s;
    if (Status s = lockEntry(tx, r, LockKind::Write); !s.ok()) return s;
    MetaOverride& m = tx.meta[r.physical];
    m.dev = r.st.st_dev;
    m.ino = r.st.st_ino;
    m.mtime = mtime;
    return {};
}

static Status setModifiedTimeInTx(Transaction& tx, std::string path, const struct timespec& mtime) {
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, path, false); !s.ok()) return s;
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r, path);
    return setResolvedModifiedTimeInTx(tx, r, mtime);
}

Status setModifiedTime(Transaction& tx, const std::string& path, const struct timespec& mtime) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(false, {path}, [&] { return setModifiedTimeInTx(tx, path, mtime); });
}

}  // namespace txfs
