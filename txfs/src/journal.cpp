// The journal directory: stage files of live transactions, commit records, and recovery at
// start-up (finish interrupted commits, clean the staging of processes that are gone).
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace txfs {

bool readWhole(const std::string& path, std::string& out);  // commit.cpp
int syncPaths(const std::vector<std::string>& paths);       // commit.cpp

namespace {

constexpr const char* kStagedPrefix = ".~vls.";

std::string computeJournalDir() {
    const char* state = getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = getenv("HOME");
        if (!home || home[0] != '/') {
            struct passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::string(home) + "/.local/state";
    }
    return base + "/vellis";
}

// mkdir -p; the last component owner-only.
bool makeJournalDir(const std::string& dir) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        bool last = pos == std::string::npos;
        if (mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 0777) != 0700 && st.st_uid == geteuid()) chmod(dir.c_str(), 0700);
    return true;
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// Removes what a dead transaction's stage file lists; only staged names are ever removed. False
// when something listed could not be removed: the list then stays for a later recovery.
bool cleanStageList(int fd) {
    std::string bytes, chunk(65536, '\0');
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        bytes.append(chunk.data(), static_cast<size_t>(n));
    }
    bool all = true;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) break;  // a torn last entry was never staged
        std::string path = bytes.substr(start, end - start);
        start = end + 1;
        if (path.empty() || path[0] != '/') continue;
        if (isStagedName(leafOf(path)) && !removeTree(path)) all = false;
    }
    return all;
}

Status committedFailure(int err) {
    Status s = sysError(err);
    s.committed = true;
    return s;
}

// A record that fails its check under its final name was damaged after it was written (a torn
// one never gets that name). It and its stage file are kept aside, not removed: what it staged
// may be all that is left of the commit's new content.
void keepDamaged(const std::string& recordPath, const std::string& stagePath) {
    std::string kept = recordPath + ".damaged";
    ::rename(recordPath.c_str(), kept.c_str());
    ::rename(stagePath.c_str(), (stagePath + ".damaged").c_str());
    fprintf(stderr, "vellis: damaged commit record kept as %s; what it staged is left in place\n", kept.c_str());
}

// Runs under the commit lock, so no commit of the user is under way: every record found is one
// whose committer died after its commit point, or whose replay failed. Returns the failure of the
// first record that still cannot be finished, if any.
Status recoverJournal(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return committedFailure(errno);
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d)) names.push_back(de->d_name);
    closedir(d);

    // Each transaction's files, driven by its stage file's lock: a lock we can take means its
    // process is gone, or it left its commit unfinished, or it already finished. Files kept aside
    // (".damaged") have a dot in their id and are left alone.
    std::vector<std::string> ids;
    for (const std::string& n : names) {
        std::string id;
        if (startsWith(n, "stage-")) {
            id = n.substr(6);
        } else if (startsWith(n, "commit-")) {
            id = n.substr(7);
            if (id.size() > 4 && id.compare(id.size() - 4, 4, ".tmp") == 0) id.resize(id.size() - 4);
        }
        if (!id.empty() && id.find('.') == std::string::npos) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    Status owed;
    for (const std::string& id : ids) {
        std::string stagePath = dir + "/stage-" + id;
        std::string recordPath = dir + "/commit-" + id;
        int sfd = ::open(stagePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (sfd >= 0 && flock(sfd, LOCK_EX | LOCK_NB) != 0) {
            ::close(sfd);  // a live transaction
            continue;
        }
        if (sfd < 0 && errno != ENOENT) continue;
        std::string bytes;
        if (sfd < 0) {
            // A commit removes its stage file first once its replay is synced, then its record: a
            // record left without its stage file is one whose removal a crash did not keep.
            // Replaying it again could undo what others did since, so it only goes.
            unlink(recordPath.c_str());
        } else if (readWhole(recordPath, bytes)) {
            std::vector<Op> ops;
            if (!decodeRecord(bytes, ops)) {
                keepDamaged(recordPath, stagePath);
                ::close(sfd);
                continue;
            }
            replayStarts();
            int err = replay(ops, nullptr);
            if (!err) err = syncPaths(touchedPaths(ops));
            if (err) {
                // Decided but not yet applied: record and stage file stay for the next try.
                if (owed.ok()) owed = committedFailure(err);
                ::close(sfd);
                continue;
            }
            unlink(recordPath.c_str());
        }
        unlink((recordPath + ".tmp").c_str());
        if (sfd >= 0) {
            if (cleanStageList(sfd)) unlink(stagePath.c_str());
            ::close(sfd);
        }
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    if (!owed.ok()) return owed;  // readers keep off what is still owed
    replayEnds();                 // a sequence a dead committer left odd
    setPending(false);
    return {};
}

Status recoverLocked(const std::string& dir) {
    CommitLock serialised;
    return recoverJournal(dir);
}

}  // namespace

void startJournal() {
    Engine& e = engine();
    e.journal = computeJournalDir();
    bool usable = makeJournalDir(e.journal);
    startShared(usable ? e.journal : std::string());
    if (usable) recoverLocked(e.journal);
}

Status finishCommitsLocked() {
    // Whoever held the lock before may have finished it meanwhile.
    if (!commitPending() && !replayUnfinished()) return {};
    return recoverJournal(engine().journal);
}

std::vector<std::string> owedPaths() {
    std::vector<std::string> paths;
    const std::string& dir = engine().journal;
    DIR* d = opendir(dir.c_str());
    if (!d) return paths;
    std::vector<std::string> records;
    while (struct dirent* de = readdir(d))
        if (startsWith(de->d_name, "commit-") && !strchr(de->d_name, '.')) records.push_back(de->d_name);
    closedir(d);
    for (const std::string& r : records) {
        std::string bytes;
        std::vector<Op> ops;
        if (!readWhole(dir + "/" + r, bytes) || !decodeRecord(bytes, ops)) continue;
        for (const Op& op : ops) {
            paths.push_back(op.src);
            if (!op.dst.empty()) paths.push_back(op.dst);
        }
    }
    return paths;
}

Status finishInterruptedCommits() {
    CommitLock serialised;
    return finishCommitsLocked();
}

std::string journalDirectory() {
    ensureStarted();
    return engine().journal;
}

void recover() {
    ensureStarted();
    if (makeJournalDir(engine().journal)) recoverLocked(engine().journal);
}

bool isStagedName(const std::string& leaf) { return startsWith(leaf, kStagedPrefix); }

const char* stagedPrefix() { return kStagedPrefix; }

std::string newStagedName(Transaction& tx) {
    return std::string(kStagedPrefix) + tx.hexId + "." + std::to_string(++tx.counter);
}

static Status openStageFile(Transaction& tx) {
    if (tx.stageFd >= 0) return {};
    Engine& e = engine();
    std::string path = e.journal + "/stage-" + tx.hexId;
    // Between the creation and the lock, another process's recovery may take the lock of the
    // still empty file and remove it; a lock on a removed file protects nothing, so the file is
    // made again until the lock is held on the one the journal names.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT && makeJournalDir(e.journal))  // removed since start-up
            fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return sysError(errno);
        if (flock(fd, LOCK_EX) != 0) {
            int err = errno;
            ::close(fd);
            unlink(path.c_str());
            return sysError(err);
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            tx.stageFd = fd;
            return {};
        }
        ::close(fd);
    }
    return {Error::Io, EAGAIN};
}

Status noteStaged(Transaction& tx, const std::string& phys) {
    if (Status s = openStageFile(tx); !s.ok()) return s;
    if (phys.empty()) return {};
    std::string entry = phys;
    entry.push_back('\0');
    if (write(tx.stageFd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) return sysError(errno);
    return {};
}

Status syncStageList(Transaction& tx) {
    if (Status s = openStageFile(tx); !s.ok()) return s;
    if (fdatasync(tx.stageFd) != 0) return sysError(errno);
    return {};
}

void closeStageFile(Transaction& tx) {
    if (tx.stageFd < 0) return;
    unlink((engine().journal + "/stage-" + tx.hexId).c_str());
    releaseStageFile(tx);
}

void releaseStageFile(Transaction& tx) {
    if (tx.stageFd < 0) return;
    ::close(tx.stageFd);  // drops the flock
    tx.stageFd = -1;
}

// Removes a staged tree without following symbolic links anywhere below it: everything is
// reached through directory descriptors opened with O_NOFOLLOW.
static void removeBelow(int dfd) {
    DIR* d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
    for (const std::string& n : names) {
        if (unlinkat(dirfd(d), n.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) removeBelow(sub);
        unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
    }
    closedir(d);
}

bool removeTree(const std::string& phys) {
    if (unlink(phys.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    int dfd = ::open(phys.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return errno == ENOENT;
    removeBelow(dfd);
    return rmdir(phys.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged) {
    std::string own = keepOthersStaged ? std::string(kStagedPrefix) + keepOthersStaged->hexId + "." : "";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* de = readdir(d)) {
            const char* n = de->d_name;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
            if (keepOthersStaged ? startsWith(n, own.c_str()) : isStagedName(n)) continue;
            names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef VELLIS_TXFS_TEST_HOOKS
void crashPoint() {
    static const long target = [] {
        const char* v = getenv("VELLIS_TXFS_CRASH_AT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    static std::atomic<long> seen{0};
    if (target > 0 && ++seen == target) _exit(77);
}
#endif

}  // namespace txfs
