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
void removeTree(const std::string& phys);
// The names in a physical directory, sorted, without "." and "..", and without staged names; given a
// transaction, only its own staged names are left out, since another's keep the directory in use.
std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged = nullptr);
void closeStageFile(Transaction& tx);

// Whether a journal the user owns alone is in use (setting it up, and recovering, if it was not);
// when not, no transaction may begin, and journalProblem() says why.
bool journalReady();

// Test hook: dies at the n-th commit point when VELLIS_TXFS_CRASH_AT=n is set.
void crashPoint();

// ---- Descriptors ---------------------------------------------------------------------------
void registerDescriptor(int fd, const std::shared_ptr<Transaction>& tx, const std::string& phys, bool priv);
void forgetDescriptors(Transaction* tx);

// Status from an errno, with ENOENT on a parent as PathNotFound.
Status sysError(int e);

}  // namespace txfs
