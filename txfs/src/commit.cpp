// Commit: validate against outside changes, make the staging durable, write the commit record
// (the commit point), replay it, sync what it touched, and drop the record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "engine.h"

namespace txfs {

Status removeFileLocked(Transaction& tx, const std::string& path);  // ops.cpp

bool readWhole(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

static int syncOne(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? 0 : errno;  // a symbolic link has nothing to sync
    int r = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r == EINVAL ? 0 : r;
}

void syncPaths(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) syncOne(p);
}

// fsyncs a staged tree bottom-up; returns the first error.
static int syncTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (struct dirent* de = readdir(d))
                if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
            closedir(d);
            for (const std::string& n : names)
                if (int e = syncTree(path + "/" + n)) return e;
        }
    } else if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    return syncOne(path);
}

static bool unchanged(const std::string& path, const Baseline& b) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return !b.existed;
    if (!b.existed) return false;
    if (static_cast<uint64_t>(st.st_dev) != b.dev || static_cast<uint64_t>(st.st_ino) != b.ino) return false;
    if (b.isDirectory) return true;  // our own staging changes a directory's times
    return static_cast<uint64_t>(st.st_size) == b.size && st.st_ctim.tv_sec == b.ctime.tv_sec &&
           st.st_ctim.tv_nsec == b.ctime.tv_nsec;
}

// Whether the log renames `path` or a directory above it: then an operation on `path` by its
// committed name must come before the log.
static bool renamedByLog(const Transaction& tx, const std::string& path) {
    for (const Op& op : tx.log)
        if (op.type == Op::Rename && (op.src == path || path.compare(0, op.src.size() + 1, op.src + "/") == 0))
            return true;
    return false;
}

// The attribute and time changes of entries, to replay before the log; a change that takes write
// access away from a directory goes to `late` instead, after the log, which may still have to
// change names inside that directory.
static std::vector<Op> metadataOps(const Transaction& tx, std::vector<Op>& late) {
    std::vector<Op> ops;
    for (const auto& [path, m] : tx.meta) {
        Op op;
        op.src = path;
        op.dev = m.dev;
        op.ino = m.ino;
        if (m.mode) {
            op.type = Op::SetMode;
            op.value = *m.mode;
            struct stat st;
            bool closesDirectory = !(*m.mode & S_IWUSR) && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                   !renamedByLog(tx, path);
            (closesDirectory ? late : ops).push_back(op);
        }
        if (m.flags) {
            op.type = Op::SetFlags;
            op.value = *m.flags;
            ops.push_back(op);
        }
        if (m.mtime) {
            op.type = Op::SetTime;
            op.value = 0;
            op.sec = m.mtime->tv_sec;
            op.nsec = m.mtime->tv_nsec;
            ops.push_back(op);
        }
    }
    return ops;
}

static Status writeRecord(const std::string& journal, const std::string& hexId, const std::string& bytes) {
    std::string tmp = journal + "/commit-" + hexId + ".tmp";
    std::string fin = journal + "/commit-" + hexId;
    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return sysError(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            unlink(tmp.c_str());
            return sysError(e);
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        unlink(tmp.c_str());
        return sysError(e);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), fin.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return sysError(e);
    }
    if (int e = syncOne(journal)) {
        // Without a durable directory entry the record may vanish in a crash; undo it.
        unlink(fin.c_str());
        return sysError(e);
    }
    return {};
}

Status commitChanges(Transaction& tx) {
    // Handles opened with delete-on-close count as closed now.
    std::vector<std::string> doomed;
    doomed.swap(tx.deleteOnClose);
    for (const std::string& path : doomed) {
        Status s = removeFileLocked(tx, path);
        if (!s.ok() && s.error != Error::NotFound && s.error != Error::PathNotFound) {
            discard(tx);
            return s;
        }
    }

    TxState expect = TxState::Active;
    if (!tx.st.compare_exchange_strong(expect, TxState::Committing)) return {Error::AlreadyAborted, 0};
    if (tx.log.empty() && tx.meta.empty()) {
        removeStaging(tx);
        endTransaction(tx, TxState::Committed);
        return {};
    }

    for (const auto& [path, b] : tx.baselines) {
        if (!unchanged(path, b)) {
            discard(tx);
            return {Error::Conflict, 0};
        }
    }

    for (const auto& [dir, names] : tx.removedDirs) {
        // Another transaction's staging inside it (of another process: ours are pinned out) would
        // make the removal fail after the commit point.
        std::vector<std::string> now = physicalNames(dir, &tx);
        if (!std::includes(names.begin(), names.end(), now.begin(), now.end())) {
            discard(tx);
            return {Error::Conflict, 0};
        }
    }

    applyFinalModes(tx);
    std::set<std::string> stagingDirs;
    for (const std::string& s : tx.staged) {
        if (int e = syncTree(s)) {
            discard(tx);
            return sysError(e);
        }
        stagingDirs.insert(parentOf(s));
    }
    for (const std::string& d : stagingDirs) {
        if (int e = syncOne(d); e && e != ENOENT) {
            discard(tx);
            return sysError(e);
        }
    }
    crashPoint();  // staged and durable, not committed

    std::vector<Op> late;
    std::vector<Op> ops = metadataOps(tx, late);
    ops.insert(ops.end(), tx.log.begin(), tx.log.end());
    ops.insert(ops.end(), late.begin(), late.end());
    Engine& e = engine();
    if (Status s = noteStaged(tx, ""); !s.ok()) {
        discard(tx);
        return s;
    }
    if (Status s = verifyStaging(tx); !s.ok()) {
        discard(tx);
        return s;
    }
    if (Status s = writeRecord(e.journal, tx.hexId, encodeRecord(ops)); !s.ok()) {
        discard(tx);
        return s;
    }
    crashPoint();  // the commit point has passed

    replay(ops, crashPoint);
    syncPaths(touchedPaths(ops));
    crashPoint();  // replayed, record still there
    // The stage file goes first, and durably: recovery takes a record without its stage file for
    // a finished commit and only removes it, so a crash from here on can never replay this record
    // over what later transactions changed.
    closeStageFile(tx);
    syncOne(e.journal);
    unlink((e.journal + "/commit-" + tx.hexId).c_str());
    endTransaction(tx, TxState::Committed);
    return {};
}

}  // namespace txfs
