// Recovery: finishing the commits whose committer died after its commit point or whose replay
// failed, and cleaning the staging, records and logs of processes that are gone. What it finds
// and does is tabled once, at the top of commit.cpp.
// SPDX-License-Identifier: Apache-2.0
#include "recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "commitlog.h"
#include "diagnostics.h"
#include "engine.h"
#include "journal.h"
#include "journalnames.h"
#include "record.h"
#include "shared.h"
#include "stagefile.h"
#include "sysio.h"

namespace txfs {
namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The commit records the journal folder holds: files of their own, and the decided places of
// every process's log.
struct Found {
    std::string file;  // commit-P-T or log-P
    int slot = -1;     // its place in a log
    bool damaged = false;
    uint32_t newer = 0;  // the version of a later format than this build reads
    std::vector<Op> ops;
};

std::vector<Found> foundRecords(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<Found> found;
    for (const std::string& n : names) {
        JournalName parsed = parseJournalName(n);
        if (parsed.kind == JournalName::Record) {
            Found f;
            f.file = n;
            std::string bytes;
            if (!readWhole(dir + "/" + n, bytes)) continue;
            uint32_t version = 0;
            Decoded d = decodeRecord(bytes, f.ops, &version);
            f.damaged = d == Decoded::Damaged;
            if (d == Decoded::Newer) f.newer = version;
            found.push_back(std::move(f));
        } else if (parsed.kind == JournalName::Log) {
            int fd = ::open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            for (LoggedRecord& r : decidedInLog(fd)) found.push_back({n, r.slot, r.damaged, r.newer, std::move(r.ops)});
            ::close(fd);
        }
    }
    return found;
}

// The journal file kept aside, said once.
void tellKeptAside(const std::string& kept, const std::string& what) {
    report(Level::Warning, what + " " + byName(kept) + "; what it staged is left in place");
}

// Sets a damaged record's file (or log) aside, with its process's stage file, so that what it
// staged stays; said once.
void keepAside(const std::string& dir, const std::string& file, const std::string& process, const std::string& what) {
    std::string path = dir + "/" + file, stage = dir + "/" + stageFileName(process);
    ::rename(path.c_str(), keptAsideName(path).c_str());
    ::rename(stage.c_str(), keptAsideName(stage).c_str());
    tellKeptAside(keptAsideName(path), what);
}

// A record of a later format, said once a process for each file that holds one.
void tellNewer(const std::string& path, uint32_t version) {
    static std::mutex mutex;
    static std::set<std::string>* told = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    if (!told->insert(path).second) return;
    report(Level::Warning, "the commit record in " + byName(path) + " is of format version " + std::to_string(version) +
                               ", later than this library reads; it is left, with what it staged, for a later "
                               "version of the library to finish");
}

// One pass of recovery over the journal folder, in its named steps. Runs under the commit lock,
// so no commit of the user is under way: every decided record found is one whose committer died
// after its commit point, or whose replay failed, or one whose removal (or done marker) a crash
// did not keep (replaying it again is harmless: no later commit changed anything before it made
// that durable). Then the staging and logs of processes that are gone are cleaned, except what a
// record that is still owed, or damaged, may need.
struct Recovery {
    Recovery(const std::string& folder, std::vector<std::string> listed) : dir(folder), names(std::move(listed)) {}

    const std::string& dir;
    std::vector<std::string> names;
    Status owed;                        // the failure of the first record still owed
    std::set<std::string> keepStaging;  // processes whose staging a record may still need
    std::set<std::string> damagedLogs;  // set aside once their process is gone
    std::set<std::string> gone;         // processes whose stage file's lock was free
    std::set<std::string> cleaned;      // folders whose dead staging was cleaned

    void stillOwed(int err) {
        if (owed.ok()) owed = committedFailure(err);
    }

    // Decided by a later version of the library: what it does cannot be read here, so it is
    // neither replayed nor set aside, and it stays owed (no commit passes it) until that version
    // finishes it.
    void leaveNewer(const Found& f, const std::string& process) {
        tellNewer(dir + "/" + f.file, f.newer);
        keepStaging.insert(process);
        stillOwed(ENOTSUP);
    }

    // A record that fails its check once decided was damaged after it was written (a torn one is
    // never decided). It is kept aside, not removed, and so is its process's stage file, so that
    // what it staged, which may be all that is left of the commit's new content, stays.
    void keepDamaged(const Found& f, const std::string& process) {
        keepStaging.insert(process);
        if (f.slot >= 0)
            damagedLogs.insert(f.file);
        else
            keepAside(dir, f.file, process, "damaged commit record kept as");
    }

    // Replays an intact record, syncs what it touched and marks it done (or removes its file).
    // Decided but not yet applied, it stays for the next try.
    void finish(const Found& f, const std::string& process) {
        std::string path = dir + "/" + f.file;
        replayStarts();
        int refused = 0;
        int err = replay(f.ops, replayProgressed, &refused);
        if (refused)
            report(Level::Warning, "finishing a commit of " + f.file + ", a change the file system refuses for good (" +
                                       strerror(refused) + ") was left out");
        if (!err) err = syncPaths(touchedPaths(f.ops));
        if (!err && f.slot >= 0) err = markDoneInLog(path, f.slot);
        if (err) {
            stillOwed(err);
            keepStaging.insert(process);
            return;
        }
        if (f.slot < 0) unlink(path.c_str());
    }

    void finishRecords() {
        for (Found& f : foundRecords(dir, names)) {
            std::string process = parseJournalName(f.file).process;
            if (f.newer)
                leaveNewer(f, process);
            else if (f.damaged)
                keepDamaged(f, process);
            else
                finish(f, process);
        }
    }

    // A stage file whose lock can be taken is that of a process that is gone; its staging goes,
    // unless a record still needs it.
    void cleanGoneStaging() {
        for (const std::string& n : names) {
            JournalName parsed = parseJournalName(n);
            if (parsed.kind != JournalName::Stage) continue;
            int sfd = ::open((dir + "/" + n).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (sfd < 0) continue;
            if (flock(sfd, LOCK_EX | LOCK_NB) != 0) {
                ::close(sfd);  // a live process
                continue;
            }
            gone.insert(parsed.process);
            if (!keepStaging.count(parsed.process) && cleanStageList(sfd, parsed.process, &cleaned))
                unlink((dir + "/" + n).c_str());
            ::close(sfd);
        }
        // Once their stage files are gone, what other dead processes left in the same folders,
        // which a power cut kept out of their lists, goes too.
        for (const std::string& folder : cleaned) {
            int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            for (const std::string& name : namesIn(folder))
                if (isStagedName(name)) removeIfLeftByDead(fd, name.c_str());
            ::close(fd);
        }
    }

    // The half-written records and the log of a process that is gone go with its staging; a
    // damaged log is set aside instead. Files kept aside (".damaged") are left alone.
    void removeGoneFiles() {
        for (const std::string& n : names) {
            JournalName parsed = parseJournalName(n);
            bool tmp = parsed.kind == JournalName::Prepared, log = parsed.kind == JournalName::Log;
            // A process writes its stage file before any record; one without is gone too.
            const std::string& process = parsed.process;
            if ((!tmp && !log) || !(gone.count(process) || !exists(dir + "/" + stageFileName(process)))) continue;
            if (tmp || (!keepStaging.count(process)))
                unlink((dir + "/" + n).c_str());
            else if (damagedLogs.count(n))
                keepAside(dir, n, process, "damaged commit log kept as");
        }
    }
};

// Returns the failure of the first record that still cannot be finished, if any.
Status recoverJournal(const std::string& dir) {
    int unreadable = 0;
    std::vector<std::string> names = namesIn(dir, &unreadable);
    if (unreadable) return committedFailure(unreadable);
    Recovery r(dir, std::move(names));
    if (int err = syncUndurable()) return committedFailure(err);
    r.finishRecords();
    r.cleanGoneStaging();
    r.removeGoneFiles();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    if (!r.owed.ok()) return r.owed;  // readers keep off what is still owed
    replayEnds();                     // a sequence a dead committer left odd
    setPending(false);
    return {};
}

// Only a dead committer's work needs recovery; a live one that holds the commit lock finishes its
// own, and an earlier one's before it (commitGroup), so a start-up does not wait on it.
}  // namespace

Status recoverWhenLockFree(const std::string& dir) {
    CommitLock serialised(kPatience);
    if (!serialised.held()) return {};
    return recoverJournal(dir);
}

Status finishCommitsUnderCommitLock() {
    // Whoever held the lock before may have finished it meanwhile.
    if (!commitPending() && !replayUnfinished()) return {};
    return recoverJournal(engine().journal);
}

std::vector<std::string> owedPaths() {
    std::vector<std::string> paths;
    const std::string& dir = engine().journal;
    for (const Found& f : foundRecords(dir, namesIn(dir))) {
        if (f.newer) paths.push_back("/");  // what a record of a later format changes is unknown
        for (const Op& op : f.ops) {
            paths.push_back(op.src);
            if (!op.dst.empty()) paths.push_back(op.dst);
        }
    }
    return paths;
}

Status finishInterruptedCommits() {
    CommitLock serialised(kPatience);
    if (!serialised.held()) return {Error::TimedOut, ETIMEDOUT};
    return finishCommitsUnderCommitLock();
}

}  // namespace txfs
