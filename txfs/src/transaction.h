// A transaction as the engine keeps it: its overlay of the view, its operation log, its metadata
// overrides, baselines and staging, and the state it is in (transaction.cpp).
// SPDX-License-Identifier: Apache-2.0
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
#include <unordered_set>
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

// A transaction's overlay: view paths to nodes, in order. It counts the keys it may have gained,
// so that a folder a query found untouched by it is known to stay so until the next (view.cpp);
// it offers no other way in that could add one.
class Overlay {
  public:
    using Map = std::map<std::string, Node, std::less<>>;
    using mapped_type = Node;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    Node& operator[](const std::string& key) {
        ++gained_;
        return map_[key];
    }
    iterator erase(const_iterator it) { return map_.erase(it); }
    void clear() { map_.clear(); }
    template <typename K>
    iterator find(const K& key) {
        return map_.find(key);
    }
    template <typename K>
    const_iterator find(const K& key) const {
        return map_.find(key);
    }
    template <typename K>
    size_t count(const K& key) const {
        return map_.count(key);
    }
    template <typename K>
    iterator lower_bound(const K& key) {
        return map_.lower_bound(key);
    }
    template <typename K>
    const_iterator lower_bound(const K& key) const {
        return map_.lower_bound(key);
    }
    template <typename K>
    const_iterator upper_bound(const K& key) const {
        return map_.upper_bound(key);
    }
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool empty() const { return map_.empty(); }
    size_t size() const { return map_.size(); }
    uint64_t gained() const { return gained_; }

  private:
    Map map_;
    uint64_t gained_ = 0;
};

// Metadata overrides for a committed entry whose content the transaction left alone, keyed by
// the entry's committed path. Replayed first at commit, while committed paths still hold.
// It applies itself to each of its targets: what the view shows of the entry, the entry's staged
// replacement, and the commit record.
struct MetaOverride {
    std::optional<mode_t> mode;
    std::optional<uint32_t> flags;
    std::optional<struct timespec> mtime;
    uint64_t dev = 0, ino = 0;

    void applyTo(Info& info) const {
        if (mode) info.mode = *mode;
        if (flags) info.flags = *flags;
        if (mtime) info.mtime = *mtime;
    }
    // Onto a staged entry of tx's own (metadata.cpp).
    void applyTo(const Transaction& tx, const std::string& staged) const;
    // As the record's operations on the committed entry at `path`: the mode's to `modeOps`, the
    // rest to `ops` (metadata.cpp).
    void appendOps(const std::string& path, std::vector<Op>& ops, std::vector<Op>& modeOps) const;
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

// What the engine made at a staged name, against which the name is checked on every use, and the
// mode it gets just before the commit point; for a file, the descriptor it was written through
// when the program gave that back (keepWritten), or -1.
struct StagedEntry {
    Identity id;
    std::optional<mode_t> finalMode;
    int written = -1;
};

// A folder the transaction stages in, as it was when the first staged entry was made there: a
// descriptor kept for the process's first few hundred, through which its staged names are reached;
// beyond those it is opened again by name and checked against its identity. Opened for reading
// where the folder may be read, so that the commit fsyncs it through the same descriptor; O_PATH
// where it may only be searched.
struct StagingFolder {
    int fd = -1;
    bool readable = false;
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

    Overlay overlay;
    // The last committed folder found reached without a symbolic link (view.cpp): queries in it
    // need no new look until another folder is asked about.
    std::string plainFolder;
    // Committed folders found so and holding nothing of the overlay, at or below them, as of the
    // overlay's count `untouchedAt` (view.cpp): a query of an entry in one takes one probe.
    struct FolderHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_set<std::string, FolderHash, std::equal_to<>> untouched;
    uint64_t untouchedAt = 0;
    // Within one open (opening.cpp), what each committed path showed when it was first looked at,
    // and the folder plainFolders opened without meeting a link (or the descriptor kept of it since
    // an earlier new entry there), held for the staging that follows: the call looks at each path
    // once and resolves its folder once (view.cpp).
    bool looking = false;
    std::map<std::string, std::optional<struct stat>, std::less<>> looked;
    int plainFolderFd = -1;
    // The folder descriptor last opened for a new entry, when it was opened for reading (-1
    // otherwise): whoever keeps it may fsync it (staging.cpp).
    int readableFolderFd = -1;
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

// Checks that tx may do file work: Active and not past its deadline (which rolls it back).
// Caller holds tx.mutex.
Status checkActive(Transaction& tx);
// Discards every change of tx and ends it as rolled back; caller holds tx.mutex.
void discard(Transaction& tx);
// Releases everything a transaction holds (locks, descriptors, overlay) and sets its
// end state; what was staged must already be gone or placed.
void endTransaction(Transaction& tx, TxState end);

}  // namespace txfs
