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
    std::string phys;   // where the entry's content lives now (a committed path or a staged one)
    bool priv = false;  // phys is this transaction's own staging, changed in place
};

// Metadata overrides for a committed entry whose content the transaction left alone, keyed by
// the entry's committed path. Replayed first at commit, while committed paths still hold.
struct MetaOverride {
    std::optional<mode_t> mode;
    std::optional<uint32_t> flags;
    std::optional<struct timespec> mtime;
    uint64_t dev = 0, ino = 0;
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

    std::mutex mu;  // serialises the transaction's own work; taken before the engine's lock
    Guid guid{};
    std::string hexId;
    std::string desc;
    bool hasDeadline = false;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<TxState> st{TxState::Active};

    std::map<std::string, Node, std::less<>> overlay;
    std::vector<Op> log;
    std::map<std::string, MetaOverride> meta;
    std::map<std::string, Baseline> baselines;
    // What committed files looked like when the transaction read them: a file it changes after
    // reading it is checked against what it read, so a read-modify-write never loses an update.
    std::map<std::string, Baseline> readBaselines;
    // Committed directories the transaction removes, with the names they held then: a name
    // added from outside since would make the removal fail after the commit point.
    std::map<std::string, std::vector<std::string>> removedDirs;
    std::vector<std::string> staged;         // staged top-level entries, for cleanup
    std::vector<std::string> deleteOnClose;  // view paths removed at commit
    std::vector<std::string> newModes;       // staged paths whose final mode is set at commit
    std::vector<mode_t> newModeValues;
    uint64_t counter = 0;
    int stageFd = -1;  // journal stage file, held under flock while the transaction lives

    bool expired() const { return hasDeadline && std::chrono::steady_clock::now() >= deadline; }
};

// ---- Engine-wide state ---------------------------------------------------------------------
enum class LockKind { Write, Name };

struct Engine {
    std::mutex mu;
    struct Lock {
        Transaction* owner;
        LockKind kind;
    };
    std::unordered_map<std::string, Lock> locks;                                  // committed path -> holder
    std::unordered_map<std::string, std::unordered_map<Transaction*, int>> pins;  // dir -> holders
    std::unordered_map<Transaction*, std::vector<std::string>> held;              // holder -> keys
    std::unordered_map<off_t, int> slots;  // kernel lock slots this process holds, with their users
    mode_t umask = 022;
    std::string journal;
};
Engine& engine();
void ensureStarted();

// Acquires a lock for tx on a committed path; Status::ok() or the conflict.
Status acquire(Transaction& tx, const std::string& path, LockKind kind, bool renamesDirectory);
// Frees every lock and pin of tx.
void releaseLocks(Transaction& tx);

// Checks that tx may do file work: Active and not past its deadline (which rolls it back).
// Caller holds tx.mu.
Status checkActive(Transaction& tx);
// Discards every change of tx and ends it as rolled back; caller holds tx.mu.
void discard(Transaction& tx);
// Releases everything a transaction holds (stage file, locks, descriptors, overlay) and sets its
// end state; what was staged must already be gone or placed.
void endTransaction(Transaction& tx, TxState end);

// ---- Shared between the user's processes (shared.cpp) ---------------------------------------
// Opens the journal's lock file and maps its state page; without them the engine serves this
// process alone.
void startShared(const std::string& journal);

// Serialises commits among all threads and processes of the user, from the check for outside
// changes to the end of the replay.
class CommitLock {
  public:
    CommitLock();
    ~CommitLock();
    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;
};

// The visibility sequence: a replay makes it odd while it runs. A reader takes a stable (even)
// value before it looks at the tree and looks again when the value has moved since; so no reader
// ever sees a commit in part. stableView() waits out a running replay, and finishes one whose
// committer is gone. A replay that cannot be finished (a full disk, an I/O error) leaves the
// value odd: the view then says what it still owes, and a look at any of that fails with its
// cause, while everything else reads as committed.
struct Owed {
    Status cause;
    std::vector<std::string> paths;  // what its records change
    Status blocks(std::initializer_list<std::string_view> asked) const;
};
struct StableView {
    uint32_t seq;
    std::shared_ptr<const Owed> owed;
};
StableView stableView();
bool sequenceIs(uint32_t seen);
void replayStarts();
void replayEnds();
bool replayUnfinished();
// Whether a commit record may be waiting for its replay (set around every commit point).
void setPending(bool on);
bool commitPending();
// Whether the journal folder holds removals not yet made durable by a sync of it.
void markJournalUnsynced();
void journalSynced();
bool journalUnsynced();
// Finishes the commits whose committer died after its commit point, or whose replay failed
// (journal.cpp); the failure of one that still cannot be finished. The Locked form runs under a
// CommitLock the caller holds.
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
        StableView view = stableView();
        if (view.owed)
            if (Status s = view.owed->blocks(paths); !s.ok()) return s;
        Status s = f();
        if (sequenceIs(view.seq) || (!query && s.ok())) return s;
    }
}

// Kernel lock slots: hashed per kind ('E' entry, 'N' name, 'P' pin) and key.
off_t lockSlot(char kind, const std::string& key);
bool takeSlot(off_t slot, bool exclusive);
void dropSlot(off_t slot);
bool slotHeldElsewhere(off_t slot);

// ---- View ----------------------------------------------------------------------------------
struct Resolved {
    bool exists = false;
    bool parentMissing = false;  // a parent component is missing or not a directory
    std::string phys;
    bool priv = false;
    int err = 0;  // the errno of a failed look, when it was neither ENOENT nor ENOTDIR
    struct stat st {};
};
// The failure to report for a resolved entry that does not exist.
Status missingStatus(const Resolved& r);
// Resolves a view path; lstat()s the result. Caller holds tx.mu.
Resolved resolve(Transaction& tx, const std::string& path);
std::string parentOf(const std::string& path);
std::string leafOf(const std::string& path);
bool validPath(const std::string& path);
void fillInfo(const struct stat& st, Info& out);
uint32_t readFlags(const std::string& phys, bool* supported);
// The same for an entry named within an open directory; phys is its full path, for kernels that
// cannot name it so.
uint32_t readFlagsAt(int dirFd, const char* name, const std::string& phys);
// The flags of an entry just lstat()ed, read through a small cache checked against its ctime
// (for entries asked about one by one; a listing reads every entry's own).
uint32_t flagsOf(const std::string& phys, const struct stat& st);
Status writeFlags(const std::string& phys, uint32_t flags);

// ---- Staging and journal -------------------------------------------------------------------
std::string newStagedName(Transaction& tx);
// The prefix that marks a leaf name as staged (see isStagedName).
const char* stagedPrefix();
// Notes a staged path in the journal stage file before it is created.
Status noteStaged(Transaction& tx, const std::string& phys);
// False when something of it could not be removed.
bool removeTree(const std::string& phys);
// The names in a physical directory, sorted, without "." and "..", and without staged names; given a
// transaction, only its own staged names are left out, since another's keep the directory in use.
std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged = nullptr);
// Makes what the stage file lists durable (opening it first for a transaction that staged nothing).
Status syncStageList(Transaction& tx);
// Removes the stage file and drops its lock; release only drops the lock and keeps the file, for
// recovery to finish or clean what it lists.
void closeStageFile(Transaction& tx);
void releaseStageFile(Transaction& tx);

// The commit's crash points exist only in the engine's test build (txfs_testhooks, compiled with
// VELLIS_TXFS_TEST_HOOKS): there crashPoint() dies at the n-th point when VELLIS_TXFS_CRASH_AT=n
// is set. In the shipped build a crash point is no code at all, and the replay gets no hook.
#ifdef VELLIS_TXFS_TEST_HOOKS
void crashPoint();
inline constexpr void (*kReplayStepHook)() = &crashPoint;
#else
#define crashPoint() static_cast<void>(0)
inline constexpr void (*kReplayStepHook)() = nullptr;
#endif

// ---- Descriptors ---------------------------------------------------------------------------
void registerDescriptor(int fd, const std::shared_ptr<Transaction>& tx, const std::string& phys, bool priv);
void forgetDescriptors(Transaction* tx);

// Status from an errno, with ENOENT on a parent as PathNotFound.
Status sysError(int e);

}  // namespace txfs
