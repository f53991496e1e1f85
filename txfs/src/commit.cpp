// Commit: make the staging durable, then, serialised with every other commit of the user, check
// for outside changes, decide the commit record (the commit point), replay it while readers hold
// off, sync what it touched, and mark the record done. Longer than the engine's other sources:
// the protocol below is the one description of the commit and stays beside its code (its words
// are defined once, in docs/maintainers.md), and the phases it numbers read here in its order.
//
// How a commit works
// ==================
// Files. In the journal folder ($XDG_STATE_HOME/vellis): `format` (the journal's format version,
// checked before anything else in the folder is used), `locks` (the commit lock, a kernel lock
// at offset 0, and a shared lock above 1 MiB fencing off earlier builds' slot locks), `locktable`
// (the mapped lock table: entry, name and pin slots; docs/locks.md), `state` (the mapped page:
// visibility sequence, pending, undurable, replay progress, its layout's version; its blocks
// allocated when made, its size checked before use), `stage-<process>` (the folders a live
// process stages in, locked while it lives), `log-<process>` (the process's commit log: 64 places of 16 KiB,
// written in place, never grown; commitlog.cpp has its layout), `commit-<process>-<transaction>`
// (a record too large for the log, in a file of its own; `.tmp` while it is written). `.damaged`
// marks a file kept aside. Next to each changed entry: staged names `.~vls.<process>.<n>.<k>`,
// never listed, never opened by name.
//
// Steps, for one transaction (a group of them shares steps 4 to 8, commitGroup, one function each):
//  1. Every staged folder was listed in the stage file before its first staged entry was made
//     (noteStaged). Staged names carry their process's id, and with a lock table that id holds
//     the place and generation the process has there (`<6 hex>p<place><generation>`), so anyone
//     can tell whether the maker of a staged name lives: then the list is synced only in step 2,
//     before a folder holding staged names is (or any folder while another transaction of the
//     process stages), so a one-file commit flushes only its file and its folder. Without a lock
//     table the list is synced before the first staged entry.
//  2. Each staged file is reached once: through the descriptor it was written through, when the
//     program gave that back (closeDescriptor; invariant S2), else opened through its folder's
//     kept descriptor and checked to be what was made; it is given its final mode and fsynced,
//     write-back of all started first when there are several; then the stage list where step 1
//     asks for it, the staged directories and the
//     folders holding staged names (not the one a single rename will name for good in step 6)
//     (makeStagingDurable), each folder through the descriptor its staging keeps where that one
//     was opened for reading. What the replay will touch is found now (prepareTurn), and which of
//     those folders step 7 syncs through such a descriptor (one the check in step 4 finds at the
//     folder's name, and the log leaves there).
//  3. The record is written into free places of the log after their marker sector, and the log
//     fdatasynced (a record too large: under its .tmp name, fsynced). Not for a commit of one call.
//  4. The commit lock is taken. An unfinished earlier commit is finished first, or this one fails
//     (the state page's size, checked as the commit began, is not asked again in the same tick).
//     The last check (checkTurns): staged names still hold what was made, every baseline (the
//     entries changed and the folders holding them) is unchanged, removed folders gained no names,
//     and every folder the replay changes still takes its changes for the process's credentials
//     (write and search permission, a writable file system, not immutable, not append-only where
//     a name leaves or is replaced), as does every entry it moves, removes, replaces or changes.
//     A commit of one call is spared the check of permissions and attributes, and of a new name
//     still free: the kernel refuses its call for the same, which then changes nothing (a new
//     entry is placed by a rename that never replaces), and the refusal is named as the check
//     would name it. A failure here rolls back; nothing outside the staging changed. What the last
//     commit left undurable (step 8) is made durable (syncUndurableBeforeChanging).
//  5. The record's marker, one sector, is written "decided" and the log fdatasynced: THE COMMIT
//     POINT (a record in a file: its final name, and an fsync of the journal folder) (decideRecords).
//     A commit of one call has no record: its call in step 6 is its commit point.
//  6. The visibility sequence goes odd; the record is replayed (each step moves the progress word
//     of the state page) (replayTurns); it goes even again at the end of step 8, which wakes the
//     readers counted as waiting in the kernel, if any. Readers of the library wait for this,
//     and only this; for a replay whose live committer stops moving
//     (stopped, say), readers of what its records do not change go on after a moment, and readers
//     of what they change fail with TimedOut once it has not moved for kPatience.
//  7. Each touched folder (and each entry whose metadata changed) is fsynced (syncTouched).
//  8. The marker is written "done" (a record in a file is removed), unsynced, and left undurable
//     in the state page (markDone); the commit lock is freed, then the log (or the journal folder)
//     synced.
// Invariants: a decided marker, or a record under its final name, is a decided commit; a record
// is written whole and synced before its marker says so, and a sector is written whole, so a
// marker or record that fails its check was damaged after the fact; a commit never passes step 5
// while another's record is still owed; no commit changes anything before what the last one left
// undurable is synced (steps 4 and 8), so a record that comes back after a crash can only be
// replayed over what it already did; a place is reused only once its done marker is durable.
// Step 7 stays under the lock, a commit of one call's too: readers see a replay's result only
// once it is durable, and no commit passes its commit point over a change that is not (after a
// power cut a record decided over a rename not yet durable would be replayed over a tree without
// it, and a commit that read the change could outlive it).
// Failures after step 5 for a cause that can pass (a full disk, an I/O error, a folder's
// permissions or attributes changed in the instant before the replay) keep the record decided
// and the sequence odd (the commit fails with its cause, marked committed; readers of what it
// changes get the cause); whoever comes next (a begin, a commit, a reader that meets it,
// recovery) finishes it, and the committer's stage file stays past its exit while the record
// needs its staging. Only a step the name space refuses for good (a name taken or left from
// outside) is left out and told; what it would have placed goes with the rest of the staging.
//
// Recovery, under the commit lock (recovery.cpp); a start-up or begin that cannot get the lock
// within kPatience leaves it to the live process holding it, which finishes what is owed before
// its own commit point:
//   finds                                   does
//   a decided record, intact                replays it (each step checks whether it is done),
//                                           fsyncs what it touched, marks it done or removes it
//   a decided record whose replay fails     keeps it; it is owed, and its process's staging kept
//   a decided record, damaged               keeps its file as .damaged (a log: once its process
//                                           is gone), and stage-P as .damaged, says so
//   a decided record of a later format      leaves it and its process's staging, says so once;
//                                           it is owed until a later build finishes it
//   stage-P, lock free (P is gone)          removes P's staged names in the folders it lists,
//                                           then the file, P's .tmp records and P's log
//   stage-P, locked                         nothing: P lives
//   in a folder it cleans, or one listed    removes it, when the name's place and generation
//   by the library, a staged name of        are no longer alive and stage-P is gone (recovery
//   another process                         keeps that file while an owed record needs it)
// Invariant S1, of the staging (why a list synced late loses nothing). A staged name is durable
// once its folder is synced, or the file system writes the folder back on its own. If the power
// fails at any point: (a) what was committed is what the commit point says, as before: the stage
// file plays no part in a commit's outcome, only in cleaning; (b) the process's own syncs of
// folders holding its staged names come after the list's (step 2), so recovery finds what they
// make durable; a commit of one rename syncs its folder only once the staged name is gone from it
// (step 7); (c) a staged name made durable before the list (by another process's sync of its
// folder, or the file system's write-back) is found by the first recovery that cleans that folder,
// or listing of it through the library, after recovery removed stage-P: no place's lock outlives
// a boot, so it is removed then. Wherever the process could have known the folder, its next user
// can, and no leftover stays for good.
// Invariant S2, of the descriptors kept for staged files (why step 2 need not open them again).
// A descriptor the program gives back is kept only when it holds the very file made at its staged
// name (its identity checked then), and from then on only the engine holds that number, so nothing
// the program or a neighbour opens later can stand in for it: the mode and the sync of step 2 go
// to the file the engine made. Whether the name still holds that file is the last check's (step
// 4), under the commit lock, as it was before; a neighbour's file swapped in at the name is never
// given a mode or taken for durable, and makes the commit fail there. A process keeps at most a
// few hundred, none past half its descriptor limit, each closed at its transaction's end.
#include "commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "changes.h"
#include "commitlog.h"
#include "crashpoints.h"
#include "engine.h"
#include "invariants.h"
#include "journal.h"
#include "paths.h"
#include "permissions.h"
#include "record.h"
#include "recordfile.h"
#include "recovery.h"
#include "shared.h"
#include "stagedtree.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

static bool unchanged(const std::string& path, const Baseline& b, Looks& looks) {
    std::optional<struct statx> now = statOnce(path, &looks);
    if (!now) return !b.existed;
    if (!b.existed) return false;
    const struct statx& sx = *now;
    if (static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)) != b.dev || sx.stx_ino != b.ino)
        return false;
    if (b.isDirectory) return true;  // our own staging changes a directory's times
    return sx.stx_size == b.size && sx.stx_ctime.tv_sec == b.ctime.tv_sec && sx.stx_ctime.tv_nsec == b.ctime.tv_nsec;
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
        struct stat st;
        bool closesDirectory = m.mode && !(*m.mode & S_IWUSR) && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                               !renamedByLog(tx, path);
        m.appendOps(path, ops, closesDirectory ? late : ops);
    }
    return ops;
}

// Writes the record into the process's log, else under its temporary name in a file of its own,
// and makes it durable; nothing is decided yet.
static Status prepareRecord(const Transaction& tx, const std::string& bytes, LogPlace& place) {
    // A prepared record of a process that is gone goes with its staging at recovery.
    if (Status s = holdStageFile(); !s.ok()) return s;
    if (Status s = prepareInLog(bytes, place); !s.ok() || place.slot >= 0) return s;
    std::string tmp = recordPath(engine().journal, tx, true);
    return writeRecordFile(tmp, bytes);
}

// Conflict when anything the transaction relies on was changed from outside since it looked: the
// entries it changes and the directories that hold them. A directory that can no longer be
// changed (a file system remounted read-only, say) fails here too, before the commit point.
// `direct`: a commit of one atomic call, whose call the kernel refuses for what the check of
// permissions and attributes would, changing nothing; `calledFree`: a new name its call finds
// taken by itself, never replacing (empty for none).
static Status checkOutside(Transaction& tx, const std::vector<Op>& ops, bool direct, const std::string& calledFree) {
    // A staged name that no longer holds what the engine made there fails the commit before
    // anything outside the staging is touched.
    if (Status s = verifyStaging(tx); !s.ok()) return s;
    Looks looks;  // one look at each path serves both checks
    for (const auto& [path, b] : tx.baselines)
        if (path != calledFree && !unchanged(path, b, looks)) return Status{Error::Conflict, 0}.about(path);
    for (const auto& [dir, names] : tx.removedDirs) {
        // Another transaction's staging inside it (of another process: ours are pinned out) would
        // make the removal fail after the commit point.
        std::vector<std::string> now = physicalNames(dir, &tx);
        if (!std::includes(names.begin(), names.end(), now.begin(), now.end()))
            return Status{Error::Conflict, 0}.about(dir);
    }
    if (direct) return {};
    // A folder whose permissions or attributes changed since would refuse the replay. Its check
    // of write access also finds a read-only mount, so only the folders it did not look at are
    // asked about that again.
    std::set<std::string> writable;
    if (Status s = replayAccepted(ops, &writable, &looks); !s.ok()) return s;
    for (const auto& [path, b] : tx.baselines)
        if (b.isDirectory && b.existed && !writable.count(path) &&
            faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EROFS)
            return sysError(EROFS).about(path);
    return {};
}

namespace {

// A commit waiting for its turn. Commits of this process line up; the first in line takes the
// commit lock and carries out every commit waiting behind it as one group: one sync of the
// journal folder makes all their records the commit point, one sync per touched directory covers
// all their replays. Their changes never overlap (each holds the locks of what it changes), so
// the order in which the group replays them does not matter.
struct Turn {
    Transaction* tx = nullptr;
    const std::vector<Op>* ops = nullptr;
    LogPlace place;  // where its record is, when in the log; else in a file, or none (direct)
    bool direct = false;
    // Found before the commit lock is taken: the directories its replay changes, to sync, by name
    // or through the descriptors the staging keeps of them (`kept`, by name, the transaction's);
    // for a direct placement of a new entry, that name (its call never replaces) and, where its
    // kept descriptor cannot be synced, its folder opened (`folderFd`, the turn's own).
    std::vector<std::string> touched;
    std::vector<std::pair<std::string, int>> kept;
    std::string calledFree;
    int folderFd = -1;
    Status result;
    bool done = false;
};

struct Line {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Turn*> waiting;
};

Line& line() {
    static Line* l = new Line;  // never destroyed: commits may run during exit
    return *l;
}

constexpr size_t kMostInGroup = 64;

// Each step of a replay tells readers waiting on it that its committer lives; in the test build
// it is also a crash point.
void replayStep() {
    replayProgressed();
    crashPoint();
}

// A commit whose whole effect is one atomic call (a staged entry placed, one rename, one removal)
// needs no record: the call itself is its commit point.
bool isDirect(const std::vector<Op>& ops) { return ops.size() == 1 && kindOf(ops[0].type).oneCall; }

// The paths a log names (what it renames, removes, places or changes, and where it puts it).
std::set<std::string> namedByLog(const std::vector<Op>& ops) {
    std::set<std::string> named;
    for (const Op& op : ops) {
        named.insert(op.src);
        if (!op.dst.empty()) named.insert(op.dst);
    }
    return named;
}

// The descriptor kept since the staging of the folder at `dir`, when it holds the directory that
// the last check finds at that name (its identity is the baseline's) and the replay leaves there:
// the log names neither that folder nor one above it. Else -1.
int keptForSync(const Transaction& tx, const std::set<std::string>& named, const std::string& dir) {
    auto kept = tx.stagingFolders.find(dir);
    auto b = tx.baselines.find(dir);
    if (kept == tx.stagingFolders.end() || kept->second.fd < 0 || b == tx.baselines.end() || !b->second.existed ||
        kept->second.id.dev != b->second.dev || kept->second.id.ino != b->second.ino)
        return -1;
    for (std::string at = dir;; at = parentOf(at)) {
        if (named.count(at)) return -1;
        if (at == "/") return kept->second.fd;
    }
}

// What can be found of a turn before the commit lock, so that none of it is done under the lock.
void prepareTurn(Turn& t) {
    const std::vector<Op>& ops = *t.ops;
    const Transaction& tx = *t.tx;
    t.direct = isDirect(ops);
    // The folders synced after the replay: through their kept descriptors where those may be
    // synced, else by name.
    std::set<std::string> named = namedByLog(ops);
    for (const std::string& dir : touchedPaths(ops)) {
        int fd = syncableFolder(tx, dir) >= 0 ? keptForSync(tx, named, dir) : -1;
        if (fd >= 0)
            t.kept.emplace_back(dir, fd);
        else
            t.touched.push_back(dir);
    }
    if (!t.direct || ops[0].type != Op::Place) return;
    const Op& op = ops[0];
    if (auto b = tx.baselines.find(op.dst); b != tx.baselines.end() && !b->second.existed) t.calledFree = op.dst;
    // Its folder, for the sync after its rename, where its kept descriptor is one that cannot be
    // synced (O_PATH): opened again through it.
    std::string dir = parentOf(op.dst);
    if (!t.kept.empty() || parentOf(op.src) != dir) return;
    if (int fd = keptForSync(tx, named, dir); fd >= 0) t.folderFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (t.folderFd >= 0) t.touched.clear();
}

// A placement's rename that never replaces: EEXIST when the name was taken.
int placeIfFree(const char* from, const char* to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // None on this file system: the name is looked at, under the commit lock, then.
    struct stat st;
    if (lstat(to, &st) == 0) return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

// The one call of a direct commit, its commit point; failed, it changed nothing.
int applyDirect(const Turn& t) {
    const Op& op = (*t.ops)[0];
    int err;
    if (op.type == Op::Place) {
        // The last check, under this lock, just found the staged name holding what was made.
        err = t.calledFree.empty() ? (::rename(op.src.c_str(), op.dst.c_str()) == 0 ? 0 : errno)
                                   : placeIfFree(op.src.c_str(), op.dst.c_str());
    } else {
        int refused = 0;
        err = replay(*t.ops, nullptr, &refused);
        if (!err) err = refused;
    }
    if (!err) replayStep();
    return err;
}

// Why a direct commit's call was refused, said as the last check says it for a record.
Status refusalOf(const Turn& t, int err) {
    if (err == EEXIST && !t.calledFree.empty()) return Status{Error::Conflict, 0}.about(t.calledFree);
    if (err == EACCES || err == EPERM || err == EROFS) {
        if (Status s = replayAccepted(*t.ops); !s.ok()) return s;
        const Op& op = (*t.ops)[0];
        return sysError(err).about(parentOf(op.dst.empty() ? op.src : op.dst));
    }
    return sysError(err);
}

// Gives back what an undecided turn prepared.
void withdraw(Turn* t) {
    if (t->place.slot >= 0)
        releaseInLog(t->place);
    else if (!t->direct)
        unlink(recordPath(engine().journal, *t->tx, true).c_str());
}

// What a group leaves undurable once the commit lock is free: its token, and what to sync.
struct Leftover {
    uint32_t token = 0;
    bool folder = false, log = false;
};

// A group's turns on their way through the commit lock.
struct Group {
    std::vector<Turn*> live;                   // past the last check
    std::vector<Turn*> logged, filed, direct;  // by where their record is: the log, a file, none
    std::vector<LogPlace> places;              // of the logged ones
    std::vector<Turn*> published;              // filed ones under their final name
    std::vector<Turn*> recorded;               // logged and published: decided
    bool unfinished = false;                   // a decided record's replay could not be finished
};

// Step 4: an earlier commit left unfinished goes first; while it cannot be finished no other
// passes its commit point, so no replay ever runs over one that is still owed. Then each turn's
// last check; one that fails it gives back what it prepared.
void checkTurns(const std::vector<Turn*>& turns, Group& g) {
    // The state page was checked as the commit began (pageCut in commitChanges).
    Status owed = commitStillPending() ? finishCommitsUnderCommitLock() : Status{};
    for (Turn* t : turns) {
        t->result =
            owed.ok() ? checkOutside(*t->tx, *t->ops, t->direct, t->calledFree) : Status{owed.error, owed.sysErrno};
        if (t->result.ok())
            g.live.push_back(t);
        else
            withdraw(t);
    }
}

// The end of step 4: the live turns by where their record is, and what the last commit left
// undurable made durable before anything changes. False, every turn failed, when it cannot be.
bool syncUndurableBeforeChanging(Group& g) {
    for (Turn* t : g.live) {
        if (t->direct) {
            g.direct.push_back(t);
        } else if (t->place.slot >= 0) {
            g.logged.push_back(t);
            g.places.push_back(t->place);
        } else {
            g.filed.push_back(t);
        }
    }
    if (int err = syncUndurable()) {
        for (Turn* t : g.live) {
            withdraw(t);
            t->result = sysError(err);
        }
        return false;
    }
    return true;
}

// Step 5, the commit point of every record: the markers of logged ones, synced; the final names
// of filed ones, synced in the journal folder. A record that fails here is not decided.
void decideRecords(Group& g) {
    if (!g.logged.empty() || !g.filed.empty()) setPending(true);
    if (int err = decideInLog(g.places)) {
        abandonInLog(g.places);
        for (Turn* t : g.logged) t->result = sysError(err);
        g.logged.clear();
    }
    for (Turn* t : g.filed) {
        t->result = publishRecord(engine().journal, *t->tx);
        if (t->result.ok()) g.published.push_back(t);
    }
    if (!g.published.empty()) {
        if (int err = syncJournal()) {
            // Without a durable directory entry a record may vanish in a crash; undo them all.
            for (Turn* t : g.published) {
                unlink(recordPath(engine().journal, *t->tx).c_str());
                t->result = sysError(err);
            }
            g.published.clear();
        }
    }
    g.recorded = g.logged;
    g.recorded.insert(g.recorded.end(), g.published.begin(), g.published.end());
}

// Step 6: the decided records replayed, then each direct commit's one call, while readers hold off.
void replayTurns(Group& g) {
    replayStarts();
    for (Turn* t : g.recorded) {
        int refused = 0;
        if (int err = replay(*t->ops, replayStep, &refused, true)) {
            t->result = committedFailure(err);
            g.unfinished = true;
        } else if (refused) {
            t->result = committedFailure(refused);  // applied but for what can never be
            t->result.finished = true;
        }
    }
    for (Turn* t : g.direct)
        if (int err = applyDirect(*t)) t->result = refusalOf(*t, err);
}

// Step 7: every directory the replays changed, synced.
void syncTouched(Group& g) {
    std::vector<std::string> touched;
    std::set<std::string> synced;  // each folder once, though several turns of the group kept it
    int first = 0;
    auto syncKept = [&](const Turn* t) {
        for (const auto& [dir, fd] : t->kept)
            if (synced.insert(dir).second && fsync(fd) != 0 && errno != EINVAL && !first) first = errno;
    };
    for (Turn* t : g.recorded) {
        touched.insert(touched.end(), t->touched.begin(), t->touched.end());
        syncKept(t);
    }
    for (Turn* t : g.direct) {
        if (!t->result.ok()) continue;
        touched.insert(touched.end(), t->touched.begin(), t->touched.end());
        syncKept(t);
        if (t->folderFd >= 0 && fsync(t->folderFd) != 0 && errno != EINVAL && !first) first = errno;
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::erase_if(touched, [&](const std::string& dir) { return synced.count(dir) != 0; });
    // The replay's last step has just moved the progress word; the sync moves it once done.
    if (int err = syncPaths(touched); err && !first) first = err;
    replayProgressed();
    if (int err = first) {
        // Replayed but perhaps not on disk: every record stays, to be replayed and synced again;
        // a change made by its one call stands, unconfirmed.
        for (Turn* t : g.recorded)
            if (t->result.ok() || t->result.finished) t->result = committedFailure(err);
        for (Turn* t : g.direct)
            if (t->result.ok()) t->result = committedFailure(err);
        g.unfinished = !g.recorded.empty();
    }
}

// Step 8: a finished record is marked done, or its file goes; that needs no sync under the lock,
// since every later commit makes it durable (syncUndurable) before it changes anything, and one
// is made once the lock is free. An unfinished one stays, for whoever comes next, and so does the
// odd sequence: readers keep off what it still has to change.
Leftover markDone(Group& g) {
    std::vector<LogPlace> finished;
    for (Turn* t : g.logged)
        if (t->result.ok() || t->result.finished) finished.push_back(t->place);
    Leftover left;
    left.log = finishInLog(finished);
    for (Turn* t : g.published)
        if (t->result.ok() || t->result.finished)
            left.folder = unlink(recordPath(engine().journal, *t->tx).c_str()) == 0 || left.folder;
    left.token = leaveUndurable(left.folder, left.log ? processId() : std::string());
    if (g.unfinished) return left;
    replayEnds();
    setPending(false);
    return left;
}

// Steps 4 to 8 for a group, under the commit lock.
Leftover commitGroup(const std::vector<Turn*>& turns) {
    CommitLock serialised;
    Group g;
    checkTurns(turns, g);
    if (g.live.empty()) return {};
    heldPoint();
    if (!syncUndurableBeforeChanging(g)) return {};
    decideRecords(g);
    if (g.recorded.empty() && g.direct.empty()) {
        setPending(false);
        return {};
    }
    if (!g.recorded.empty()) crashPoint();  // the commit point has passed
    replayTurns(g);
    syncTouched(g);
    crashPoint();  // replayed, records still there
    return markDone(g);
}

// From the check for outside changes to the end of the replay no other commit of the user runs,
// so none can slip in between what the check saw and what the replay changes.
Status commitInTurn(Transaction& tx, const std::vector<Op>& ops, const LogPlace& place) {
    Line& l = line();
    Turn me;
    me.tx = &tx;
    me.ops = &ops;
    me.place = place;
    prepareTurn(me);
    std::unique_lock<std::mutex> lock(l.mutex);
    l.waiting.push_back(&me);
    while (!me.done && l.waiting.front() != &me) l.cv.wait(lock);
    if (!me.done) {
        size_t n = std::min(l.waiting.size(), kMostInGroup);
        std::vector<Turn*> group(l.waiting.begin(), l.waiting.begin() + static_cast<std::ptrdiff_t>(n));
        lock.unlock();
        Leftover left = commitGroup(group);
        lock.lock();
        for (size_t i = 0; i < n; ++i) {
            l.waiting.front()->done = true;
            l.waiting.pop_front();
        }
        l.cv.notify_all();
        lock.unlock();
        // Outside the lock, while the next group goes on: a crash then cannot bring back a
        // finished record to replay over what programs outside the library changed since.
        if (left.token && (!left.log || syncLog() == 0) && (!left.folder || syncJournal() == 0))
            madeDurable(left.token);
    } else {
        lock.unlock();
    }
    if (me.folderFd >= 0) ::close(me.folderFd);
    return me.result;
}

}  // namespace

Status commitChanges(Transaction& tx) {
    TXFS_ASSERT(heldHere(tx.mutex));
    // Handles opened with delete-on-close count as closed now.
    std::vector<std::string> doomed;
    doomed.swap(tx.deleteOnClose);
    for (const std::string& path : doomed) {
        Status s = removeFileInTx(tx, path);
        if (!s.ok() && s.error != Error::NotFound && s.error != Error::PathNotFound) {
            discard(tx);
            return s;
        }
    }

    TxState expect = TxState::Active;
    if (!tx.state.compare_exchange_strong(expect, TxState::Committing)) return {Error::AlreadyAborted, 0};
    // Without the shared page a commit could not keep the user's other processes off its replay.
    if (pageCut()) {
        discard(tx);
        return {Error::Io, EBADF};
    }
    if (tx.log.empty() && tx.meta.empty()) {
        if (!removeStaging(tx)) stagingLeftBehind();
        endTransaction(tx, TxState::Committed);
        return {};
    }

    std::vector<Op> late;
    std::vector<Op> ops = metadataOps(tx, late);
    ops.insert(ops.end(), tx.log.begin(), tx.log.end());
    ops.insert(ops.end(), late.begin(), late.end());
    bool direct = isDirect(ops);
    if (Status s = makeStagingDurable(tx, direct && ops[0].type == Op::Place ? parentOf(ops[0].dst) : std::string());
        !s.ok()) {
        discard(tx);
        return s;
    }
    crashPoint();  // staged and durable, not committed

    LogPlace place;
    if (Status s = direct ? Status{} : prepareRecord(tx, encodeRecord(ops), place); !s.ok()) {
        discard(tx);
        return s;
    }
    Status outcome = commitInTurn(tx, ops, place);
    if (!outcome.ok() && !outcome.committed) {
        discard(tx);
        return outcome;
    }
    // What a step left out for good stays staged: it goes now, or with recovery.
    if (outcome.finished && !removeStaging(tx)) stagingLeftBehind();
    endTransaction(tx, TxState::Committed);
    return outcome;
}

}  // namespace txfs
