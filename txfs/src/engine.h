// Shared internals of the engine: the transaction object with its overlay and operation log, the
// process-wide lock tables, and the helpers the source files share.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record.h"
#include "txfs/txfs.h"

namespace txfs {

// One entry of a transaction's overlay, keyed by view path.
struct Node {
    bool deleted = false;
    std::string physical;  // where the entry's content lives now (a committed path or a staged one)
    bool own = false;      // physical is this transaction's own staging, changed in place
};

// Metadata overrides for a committed entry whose content the transaction left alone, keyed by
// the entry's committed path. Replayed first at commit, while committed paths still hold.
struct MetaOverride {
    std::optional<mode_t> mode;
    std::optional<uint32_t> flags;
    std::optional<struct timespec> mtime;
    uint64_t dev = 0, ino = 0;
};

// Which entry a name holds: its device and inode, and what tells a reused inode number apart (the
// type, the owner, the birth time where the file system keeps one).
struct Identity {
    uint64_t dev = 0, ino = 0;
    uint32_t type = 0, uid = 0;
    int64_t bornSec = 0;
    uint32_t bornNsec = 0;
    bool operator==(const Identity&) const = default;
};
// The identity of the entry at `name` in dirFd (itself, with an empty name and AT_EMPTY_PATH in
// flags), never following a link; the errno of a failure (staging.cpp).
int identify(int dirFd, const char* name, int flags, Identity& out);

// What the engine made at a staged name, against which the name is checked on every use, and the
// mode it gets just before the commit point.
struct StagedEntry {
    Identity id;
    std::optional<mode_t> finalMode;
};

// A folder the transaction stages in, as it was when the first staged entry was made there: a
// descriptor (O_PATH) kept for the process's first few hundred, through which its staged names
// are reached; beyond those it is opened again by name and checked against its identity.
struct StagingFolder {
    int fd = -1;
    Identity id;
};

// Identity of a committed entry when the transaction first touched it, to find outside changes.
struct Baseline {
    bool existed = false;
    bool isDirectory = false;
    uint64_t dev = 0, ino = 0, size = 0;
    struct timespec ctime {};
};

enum class TxState { Active, Committing, Committed, RolledBack };

class Transaction : public std::enable_shared_from_this<Transaction> {
  public:
    Transaction() = default;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    std::mutex mutex;  // serialises the transaction's own work; taken before the engine's lock
    Guid guid{};
    std::string hexId;
    std::string description;
    bool hasDeadline = false;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<TxState> state{TxState::Active};

    std::map<std::string, Node, std::less<>> overlay;
    // The last committed folder found reached without a symbolic link (view.cpp): queries in it
    // need no new look until another folder is asked about.
    std::string plainFolder;
    std::vector<Op> log;
    std::map<std::string, MetaOverride> meta;
    std::map<std::string, Baseline> baselines;
    // What committed files looked like when the transaction read them: a file it changes after
    // reading it is checked against what it read, so a read-modify-write never loses an update.
    std::map<std::string, Baseline> readBaselines;
    // Committed directories the transaction removes, with the names they held then: a name
    // added from outside since would make the removal fail after the commit point.
    std::map<std::string, std::vector<std::string>> removedDirs;
    // The committed folders the transaction stages in: the last-write time each had before, and
    // its ctime as the transaction's own latest staging there left it. A rollback puts the time
    // back on a folder that nobody else changed since.
    struct FolderTime {
        struct timespec before {};
        struct timespec ours {};
        bool outside = false;
    };
    std::map<std::string, FolderTime> folderTimes;
    std::vector<std::string> staged;                      // staged names, in the order they were taken
    std::map<std::string, StagedEntry> stagedMade;        // what was made at each of them (staging.cpp)
    std::map<std::string, StagingFolder> stagingFolders;  // the folders holding them
    std::vector<std::string> deleteOnClose;               // view paths removed at commit
    uint64_t counter = 0;
    std::string stagedTag;     // the process's id and the transaction's number, in its staged names
    bool stagingOpen = false;  // counted among the process's transactions with staging

    bool expired() const { return hasDeadline && std::chrono::steady_clock::now() >= deadline; }
};

// ---- Engine-wide state ---------------------------------------------------------------------
enum class LockKind { Write, Name };

struct Engine {
    std::mutex mutex;
    struct Lock {
        Transaction* owner;
        LockKind kind;
    };
    std::unordered_map<std::string, Lock> locks;                                  // committed path -> holder
    std::unordered_map<std::string, std::unordered_map<Transaction*, int>> pins;  // dir -> holders
    std::unordered_map<Transaction*, std::vector<std::string>> held;              // holder -> keys
    std::unordered_map<off_t, int> slots;  // lock slots this process holds, with their users
    mode_t umask = 022;
    // The journal folder as files in it are reached: /proc/self/fd/N of the folder held open once
    // trusted (journal.cpp). Every file made in it must be the user's and writable by nobody
    // else, or the next start refuses the journal.
    std::string journal;
};
Engine& engine();
void ensureStarted();

// Acquires a lock for tx on a committed path; Status::ok() or the conflict.
Status acquire(Transaction& tx, const std::string& path, LockKind kind, bool renamesDirectory);
// Frees every lock and pin of tx.
void releaseLocks(Transaction& tx);

// Checks that tx may do file work: Active and not past its deadline (which rolls it back).
// Caller holds tx.mutex.
Status checkActive(Transaction& tx);
// Discards every change of tx and ends it as rolled back; caller holds tx.mutex.
void discard(Transaction& tx);
// Releases everything a transaction holds (locks, descriptors, overlay) and sets its
// end state; what was staged must already be gone or placed.
void endTransaction(Transaction& tx, TxState end);

// ---- Shared between the user's processes (shared.cpp) ---------------------------------------
// Opens the journal's lock file and maps its state page, its blocks allocated first; without them
// the engine serves this process alone. NoSpace when the disk has no block for the page;
// AccessDenied, with `problem` naming both versions, for a page of a layout this build does not share.
Status startShared(const std::string& journal, std::string& problem);
// Whether the state page was cut short under the process: then every look at the tree fails.
bool pageCut();

// How long a reader or a begin waits for another live process that holds the commit lock and
// makes no progress (stopped, say) before it goes on without it or fails with TimedOut.
inline constexpr std::chrono::milliseconds kPatience{2000};

// Serialises commits among all threads and processes of the user, from the check for outside
// changes to the end of the replay.
class CommitLock {
  public:
    CommitLock();
    // Waits no longer than `patience`; held() says whether it got the lock.
    explicit CommitLock(std::chrono::milliseconds patience);
    ~CommitLock();
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;
    bool held() const { return held_; }

  private:
    bool held_ = true;
};

// The visibility sequence: a replay makes it odd while it runs. A reader takes a stable (even)
// value before it looks at the tree and looks again when the value has moved since; so no reader
// ever sees a commit in part. stableView() waits out a running replay, and finishes one whose
// committer is gone. A replay that cannot be finished (a full disk, an I/O error) leaves the
// value odd: the view then says what it still owes, and a look at any of that fails with its
// cause, while everything else reads as committed. A replay whose committer lives but does not
// move (stopped) holds up only the readers of what it changes, and those no longer than
// kPatience: they then fail with TimedOut (the view's `refused`).
struct Owed {
    Status cause;
    std::vector<std::string> paths;  // what its records change
    Status blocks(std::initializer_list<std::string_view> asked) const;
    // The first of `asked` that its records change; none (a null view) when they change none.
    std::string_view touched(std::initializer_list<std::string_view> asked) const;
};
struct StableView {
    uint32_t seq;
    std::shared_ptr<const Owed> owed;
    Status refused;
};
StableView stableView(std::initializer_list<std::string_view> asked);
bool sequenceIs(uint32_t seen);
void replayStarts();
// Each step of a replay says so: a reader waiting on it sees its committer is alive.
void replayProgressed();
void replayEnds();
bool replayUnfinished();
// Whether a commit record may be waiting for its replay (set around every commit point).
void setPending(bool on);
bool commitPending();
// What a commit leaves for the next to make durable before that one changes anything: the
// removal of finished records from the journal folder, done markers in a process's commit log.
// Under the commit lock; the token to give settled() once it is durable.
uint32_t leaveUnsettled(bool folder, const std::string& logOf);
struct Unsettled {
    uint32_t token = 0;
    bool folder = false;
    std::string logOf;  // the process whose log it is, empty for none
};
Unsettled unsettled();
void settled(uint32_t token);
// Finishes the commits whose committer died after its commit point, or whose replay failed
// (journal.cpp); the failure of one that still cannot be finished, TimedOut when another live
// process kept the commit lock for kPatience. The Locked form runs under a CommitLock the caller
// holds.
Status finishInterruptedCommits();
Status finishCommitsLocked();
// The same when a commit is pending and nobody holds the commit lock; costs nothing otherwise.
void settleInterruptedCommits();
// The paths that the records in the journal change (journal.cpp).
std::vector<std::string> owedPaths();

// Runs a look at the tree (query) or a change again until no replay ran in between. A change
// that went through stands: it met the committing transaction's locks where it touched the same
// entries, so a retry is only needed for one that failed on what it saw. `paths` are what the
// call names, refused while an unfinished replay still has to change them.
template <typename F>
Status consistently(bool query, std::initializer_list<std::string_view> paths, F&& f) {
    for (;;) {
        StableView view = stableView(paths);
        if (!view.refused.ok()) return view.refused;
        if (view.owed)
            if (Status s = view.owed->blocks(paths); !s.ok()) return s;
        Status s = f();
        if (sequenceIs(view.seq) || (!query && s.ok())) return s;
    }
}

// Lock slots, shared by the user's processes through the lock table: hashed per kind ('E' entry,
// 'N' name, 'P' pin) and key. Full: the table has no room for it.
enum class SlotTake { Taken, Held, Full };
off_t lockSlot(char kind, const std::string& key);
SlotTake takeSlot(off_t slot, bool exclusive);
void dropSlot(off_t slot);
bool slotHeldElsewhere(off_t slot);

// Devices, FIFOs and sockets: no transaction reads, copies or changes one, as the kernel's own
// transactions take part only in files and directories.
inline bool isSpecialFile(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

// ---- View ----------------------------------------------------------------------------------
struct Resolved {
    bool exists = false;
    bool parentMissing = false;  // a parent component is missing or not a directory
    std::string physical;
    bool own = false;
    int err = 0;  // the errno of a failed look, when it was neither ENOENT nor ENOTDIR
    struct stat st {};
};
// The failure to report for a resolved entry that does not exist.
Status missingStatus(const Resolved& r);
// The same for a change of the entry at view path `path`, naming it, or the folder that should
// hold it when that is missing.
Status missingStatus(const Resolved& r, const std::string& path);
// The view path that shows an entry of the transaction's own staging (or the staged directory it
// lies in), else the committed folder it was staged in: what a failure about it names.
std::string viewPathOf(const Transaction& tx, const std::string& physical);
// Resolves a view path; lstat()s the result. Caller holds tx.mutex.
Resolved resolve(Transaction& tx, const std::string& path);
// Rewrites a valid view path so that none of its folders is a symbolic link in the view: each
// such folder is replaced by what it points to, as the kernel follows links, so that two names of
// one entry are one key to the overlay, the locks and the baselines. The last component is left
// as it is, for each call to follow or not. A query in a transaction that changed nothing needs
// no rewrite: the kernel's resolution of the committed tree is the view's.
Status resolveFolders(Transaction& tx, std::string& path, bool query);
// Whether resolveFolders may rewrite the path at all; asked first where a copy of it would cost.
inline bool foldersMayNeedResolving(const Transaction& tx, const std::string& path, bool query) {
    return path != "/" && !(query && tx.overlay.empty() && tx.meta.empty());
}
// The failure for a path that meets more links than the kernel follows.
Status tooManyLinks(const std::string& path);
std::string parentOf(const std::string& path);
std::string leafOf(const std::string& path);
bool validPath(const std::string& path);
void fillInfo(const struct stat& st, Info& out);
// The flags of the entry at `path` itself; `follow` for a path that names a kept descriptor.
uint32_t readFlags(const std::string& path, bool* supported, bool follow = false);
// The same for an entry named within an open directory; dirPath is that directory's path ending
// in '/', for kernels that cannot name the entry so.
uint32_t readFlagsAt(int dirFd, const char* name, const std::string& dirPath);
// An entry as the flag cache knows it: device (in the kernel's 32-bit form), inode and ctime.
struct FlagKey {
    uint32_t dev;
    uint64_t ino;
    struct timespec ctime;
};
uint32_t deviceOf(dev_t dev);
// The clock the flag cache's rule reads: read it before the entry is looked at.
struct timespec flagClock();
// The flags of a committed entry just lstat()ed, through a cache checked against its ctime;
// lookedAt is flagClock() from before the lstat.
uint32_t flagsOf(const std::string& physical, const struct stat& st, const struct timespec& lookedAt);
// The same for an entry of the given mode named within an open directory (as readFlagsAt).
uint32_t flagsAt(int dirFd, const char* name, const std::string& dirPath, mode_t mode, const FlagKey& k,
                 const struct timespec& lookedAt);
Status writeFlags(const std::string& path, uint32_t flags, bool follow = false);

// ---- Staging and journal -------------------------------------------------------------------
std::string newStagedName(Transaction& tx);
// The prefix that marks a leaf name as staged (see isStagedName).
const char* stagedPrefix();
// Lists the folder of a staged path in the process's stage file, durably, before the first
// staged entry is made there.
Status noteStaged(Transaction& tx, const std::string& physical);
// False when something of it could not be removed.
bool removeTree(const std::string& physical);
// Removes everything inside an open directory (the descriptor is taken over), never following a
// link and never entering a directory that is not the caller's.
void removeContents(int dirFd);
// The names in a physical directory, sorted, without "." and "..", and without staged names; given a
// transaction, only its own staged names are left out, since another's keep the directory in use.
std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged = nullptr);
// The journal file names of a transaction's commit record (prepared: its temporary name), which
// carry the process's id; and the process's stage file, opened and locked before any record.
std::string recordName(const Transaction& tx, bool prepared);
Status holdStageFile();
// A process that ends normally removes its stage file, unless something it staged had to stay
// (a rollback that could not remove it, a commit whose replay is owed) or a transaction that
// staged is still open: those the next recovery cleans.
void stagingEnded(Transaction& tx);
void stagingLeftBehind();
// fsyncs the journal folder; the errno of a failure.
int syncJournal();
// The random id of this process, in its staged names and journal files.
std::string processId();
// Makes durable what the last commit left unsettled; under the commit lock. The errno of a
// failure.
int settleJournal();

// ---- Commit log (commitlog.cpp) --------------------------------------------------------------

// The log format this build writes (its markers' header); it reads every version up to it.
constexpr uint32_t kLogVersion = 1;
static_assert(kLogVersion >= 1 && kLogVersion <= 99, "a header holds its version in two digits");
// A record's run of places in this process's commit log; slot -1 when it has none.
struct LogPlace {
    int slot = -1;
    uint32_t places = 0;
    uint32_t length = 0;
    uint32_t crc = 0;  // the record's own
};
// Writes a record into free places of the log and syncs it: prepared, not decided. With no place
// for it (too large, the log full or not to be made), `place` stays without a slot and the record
// goes to a file of its own; an error when the write or sync failed.
Status prepareInLog(const std::string& record, LogPlace& place);
// The places again free, for a prepared record that is not decided.
void releaseInLog(const LogPlace& place);
// Writes the decided markers and syncs the log: the commit point of those records. The errno of a
// failure, after which abandonInLog takes them back.
int decideInLog(const std::vector<LogPlace>& places);
void abandonInLog(const std::vector<LogPlace>& places);
// Writes the done markers, unsynced; false when none could be written.
bool finishInLog(const std::vector<LogPlace>& places);
// fdatasyncs this process's log (places done before it become free), or another process's.
int syncLog();
int syncLogOf(const std::string& process);
// The decided records of a log (recovery); a damaged one has no ops, and neither has one of a
// later format than this build reads (a log of a later format is one such record).
struct LoggedRecord {
    int slot = -1;
    bool damaged = false;
    uint32_t newer = 0;  // the later format's version
    std::vector<Op> ops;
};
std::vector<LoggedRecord> decidedInLog(int fd);
// Marks one done, durably.
int markDoneInLog(const std::string& path, int slot);
// At exit: no more records go to the log, and it is removed when nothing in it is still needed;
// true when something is (a record not yet done).
bool closeLogAtExit();
// The names in a directory, without "." and ".."; none, with errno set, when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir);

// Whether a journal the user owns alone is in use (setting it up, and recovering, if it was not);
// when not, no transaction may begin, and journalProblem() says why.
bool journalReady();

// ---- Staged entries (staging.cpp) ----------------------------------------------------------
// A staged entry, or anything inside a staged directory, is reached only through a descriptor
// opened relative to its folder's and checked to be what the engine made; every other path as it
// is. The descriptor lives as long as the Reach.
struct Reach {
    std::string path;  // "/proc/self/fd/N" (the staged entry itself), "/proc/self/fd/N/rest", or physical
    int fd = -1;       // the entry's descriptor when path names it itself: calls must follow path
    int err = 0;       // why the staged entry could not be reached (ESTALE: its name was swapped)
    int held = -1;     // the descriptor path goes through, closed with the Reach

    Reach() = default;
    Reach(std::string physical) : path(std::move(physical)) {}
    Reach(Reach&& other) noexcept;
    Reach& operator=(Reach&& other) noexcept;
    Reach(const Reach&) = delete;
    Reach& operator=(const Reach&) = delete;
    ~Reach();
};
Reach reach(const Transaction& tx, const std::string& physical);
// The same for what the view resolved (a committed entry by its path).
Reach reach(const Transaction& tx, const Resolved& r);
// lstat(), open() (O_NOFOLLOW as asked, for the entry itself), readlink(), the last-write time
// (the entry itself, never a link's target) and chmod() of a reached entry.
int reachLstat(const Reach& at, struct stat* st);
int reachOpen(const Reach& at, int flags, mode_t mode = 0);
ssize_t reachReadlink(const Reach& at, char* buf, size_t size);
int reachSetTime(const Reach& at, const struct timespec& mtime);
int reachChmod(const Reach& at, mode_t mode);

// Opens (O_PATH) the directory in which a new entry is made, through a kept descriptor where it is
// staged, and checks that it is the directory the view resolved (Conflict when a component was
// swapped since).
Status openPlace(const Transaction& tx, const std::string& dirPhys, const struct stat& resolved, int& fd);
// A new descriptor of the file behind fd, opened with flags (O_PATH included).
int reopenDescriptor(int fd, int flags);
// Keeps the entry just made at staged name `physical` (its leaf in the open directory dirFd); `made`
// is the descriptor of a file just created with O_EXCL, or -1 for a directory or a link, which
// must then be the caller's own and fresh. On failure the entry is removed again.
Status keepStaged(Transaction& tx, const std::string& physical, int dirFd, int made, std::optional<mode_t> finalMode);
// Before the commit point: Conflict when a staged name no longer holds what the engine made, naming
// the entry the view shows there.
Status verifyStaging(Transaction& tx);
// Removes what the engine staged (names that still hold what it made), newest first.
// False when something staged could not be removed.
bool removeStaging(Transaction& tx);
// Closes the kept folder descriptors and forgets what was made.
void releaseStaging(Transaction& tx);
// Before a staged entry is made in committed folder `dir`: the folder's time is kept the first
// time, and a change by someone else since the transaction's last staging there is noted.
void watchFolder(Transaction& tx, const std::string& dir);
// Rollback, before and after the staging is removed: which folders nobody else changed, and their
// times put back.
void checkFolderTimes(Transaction& tx);
void restoreFolderTimes(Transaction& tx);

// The commit's crash points exist only in the engine's test build (txfs_testhooks, compiled with
// VELLIS_TXFS_TEST_HOOKS): there crashPoint() dies at the n-th point when VELLIS_TXFS_CRASH_AT=n
// is set, or stops the process there (SIGSTOP) when VELLIS_TXFS_STOP_AT=n is; heldPoint(), no
// crash point, stops it with VELLIS_TXFS_STOP_AT=held once a commit holds the commit lock and has
// passed its last check. In the shipped build neither is any code at all.
#ifdef VELLIS_TXFS_TEST_HOOKS
void crashPoint();
void heldPoint();
#else
#define crashPoint() static_cast<void>(0)
#define heldPoint() static_cast<void>(0)
#endif

// ---- Commit (commit.cpp) -------------------------------------------------------------------
// Commits tx (its delete-on-close removals first); caller holds tx.mutex.
Status commitChanges(Transaction& tx);
// Reads a whole file, never through a link; false when it cannot be opened.
bool readWhole(const std::string& path, std::string& out);
// fsyncs each path; the first failure, where a path gone since has nothing left to sync.
int syncPaths(const std::vector<std::string>& paths);

// ---- The changes a transaction makes -------------------------------------------------------
// Each keeps the invariant that replaying the log over the physical tree yields the
// transaction's view. Callers hold tx.mutex.

// What the replay after the commit point would be refused, refused while the caller can be told
// (permissions.cpp): a name taken out of or added to a directory, and a mode or time change.
Status mayChangeNamesIn(const std::string& dirPhys, const struct stat* leaving);
Status mayChangeMetadataOf(const struct stat& entry);
// The same for a whole log, under the commit lock just before its commit point: each folder it
// changes still takes the change (permissions, immutable and append-only attributes), and so does
// each entry it moves, removes, replaces or changes; the failure names the entry or folder. On
// success `writable` (when given) gains the folders found writable, a read-only mount included.
// `looks` holds what the same check already found of paths (statx, a link not followed; empty
// when nothing is there), so that each path is looked at once.
using Looks = std::unordered_map<std::string, std::optional<struct statx>>;
Status replayAccepted(const std::vector<Op>& ops, std::set<std::string>* writable = nullptr, Looks* looks = nullptr);
// statx of `path`, a link not followed, through `looks` when given: empty when nothing is there.
std::optional<struct statx> statOnce(const std::string& path, Looks* looks);

// The path of `leaf` inside `dir`, for view and physical paths alike.
std::string join(const std::string& dir, const std::string& leaf);
// The identity of an entry as lstat() gave it, or of none for null.
Baseline baselineOf(const struct stat* st);
// Keeps what a committed entry looked like when the transaction first touched (or read) it.
void noteBaseline(Transaction& tx, const std::string& physical, const struct stat* st);
// The same for the directory that holds a changed entry.
void noteParentBaseline(Transaction& tx, const std::string& physical);
// Locks a resolved, existing entry for a change, and looks at it again once locked.
Status lockEntry(Transaction& tx, Resolved& r, LockKind kind);

// New entries (names.cpp): where one is made, straight under its real name or under a staged
// name that the log places at commit.
struct NewPlace {
    std::string physical;
    bool direct = false;
};
// Takes the name of a new entry at `path` under its parent in the view, says where it is made, and
// opens the directory it is made in (dirFd, the caller's to close).
Status claimNewEntry(Transaction& tx, const std::string& path, Resolved& parent, NewPlace& where, int& dirFd);
// Gives back the staged name a new entry took, when it could not be made.
void forgetNewEntry(Transaction& tx, const NewPlace& where);
// Records a staged entry as what the view shows at `path`.
void placed(Transaction& tx, const std::string& path, const NewPlace& where, const std::string& parentView);
// Removes a file from the view (the commit's delete-on-close among others).
Status removeFileLocked(Transaction& tx, const std::string& path);
// The entries of a directory in the view (listing.cpp).
struct DirEntry {
    std::string name;
    Info info;
};
Status listLocked(Transaction& tx, const std::string& path, std::vector<DirEntry>& out, bool namesOnly);

// Why a staged copy is made: to replace the file, or as a new file of its own.
enum class CopyFor { Replacement, Copy };
// Makes a staged copy of a file as the new file `dest` in the directory dirFd (copying.cpp).
Status makeCopy(const Transaction& tx, const std::string& srcPhys, const struct stat* expect, int dirFd,
                const std::string& dest, bool withContent, CopyFor why, int& made);

// Where the symbolic link the view resolved at `link` points, as a normalised view path
// (opening.cpp).
bool linkTarget(const Transaction& tx, const std::string& link, const Resolved& r, std::string& out);

// Metadata (metadata.cpp): the mode of a resolved entry with the transaction's overrides.
mode_t effectiveMode(Transaction& tx, const Resolved& r);
// The mode a staged entry of this transaction is to get at commit, when it was made owner-only
// for the time it is staged; null for any other entry.
std::optional<mode_t>* finalModeOf(Transaction& tx, const std::string& physical);
// Applies metadata overrides to a staged entry of our own.
void applyOverrides(const Transaction& tx, const MetaOverride& m, const std::string& staged);
// Moves the overrides of a committed entry onto its staged replacement.
void moveMeta(Transaction& tx, const std::string& committed, const std::string& staged);
// Sets the last-write time of a resolved, existing entry.
Status setModifiedTimeLocked(Transaction& tx, Resolved& r, const struct timespec& mtime);

// ---- Descriptors ---------------------------------------------------------------------------
void registerDescriptor(int fd, const std::shared_ptr<Transaction>& tx, const std::string& physical, bool own);
void forgetDescriptors(Transaction* tx);

// Status from an errno, with ENOENT on a parent as PathNotFound.
Status sysError(int e);

}  // namespace txfs
