// The transactional file-system engine: transactions, their isolated view of the tree, and the
// operations on it. Paths are absolute, normalised POSIX paths in UTF-8; no Win32 or JNI here.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace txfs {

enum class Error {
    None = 0,
    NotFound,          // the entry does not exist
    PathNotFound,      // a parent of the entry does not exist or is not a directory
    Exists,            // the name is taken
    NotEmpty,          // directory not empty
    NotDirectory,      // a directory operation on a non-directory
    IsDirectory,       // a file operation on a directory
    AccessDenied,      // permission, or a read-only entry
    InvalidName,       // a reserved (staged) name, or a malformed path
    Locked,            // another transaction holds the entry for writing
    NameReserved,      // another transaction created, deleted or renamed the name
    Pinned,            // another transaction changed something below this directory
    Conflict,          // at commit: an entry changed outside since the transaction touched it
    NotActive,         // a file operation with an ended transaction
    AlreadyCommitted,  // commit or rollback of a committed transaction
    AlreadyAborted,    // commit or rollback of a rolled-back or timed-out transaction
    CrossDevice,       // source and destination on different file systems
    NoSpace,
    TooManyFiles,
    NotSupported,  // e.g. attribute flags on a file system without extended attributes
    SpecialFile,   // a device, FIFO or socket: no transaction reads or changes one
    TimedOut,      // another live process kept what was asked for longer than the engine waits
    Io,
};

const char* errorName(Error e);

// A failure's engine code and, where the cause was a system call, its errno.
struct Status {
    Error error = Error::None;
    int sysErrno = 0;
    // Set on a failed commit that had passed its commit point: its outcome stands, what is left
    // of its replay is completed later (by the next begin or commit of the user, or recovery),
    // and until then a reader of what it still has to change gets this failure.
    bool committed = false;
    // With committed: nothing is left to complete; the replay left out what the file system
    // refuses for good (a name someone outside took meanwhile, say).
    bool finished = false;
    // The entry the failure is about, as users name it (never a staged name), where the engine
    // knows it: at commit, the entry or folder that changed outside the transaction; in a change
    // of the name space or of metadata, the entry that is missing, taken or not empty, the folder
    // that should hold a new entry (or a moved or copied one) when that folder is missing, the
    // folder whose permissions refuse the change, or the entry (or the folder above it) that
    // another transaction holds. Lock conflicts and outside changes name the entry by its
    // committed path, as others know it (which differs from the view's only below a folder this
    // transaction renamed). Empty on success and wherever nothing more is known (queries and
    // listings never set it, so that their failures stay as cheap as their successes).
    std::string path = {};
    bool ok() const { return error == Error::None; }
    // The same failure, about `entry`.
    Status about(std::string entry) const {
        Status s = *this;
        s.path = std::move(entry);
        return s;
    }
};

enum class State { Active, Committed, RolledBack };

class Transaction;
using TransactionPtr = std::shared_ptr<Transaction>;
using Guid = std::array<uint8_t, 16>;

// ---- Transactions -------------------------------------------------------------------------
// timeoutMs 0 means no time-out. The first call of the process also runs recovery.
TransactionPtr begin(uint32_t timeoutMs, const std::string& description);
Status commit(Transaction& tx);
Status rollback(Transaction& tx);
// The state, after the lazy time-out check (a transaction past its deadline is rolled back).
State state(Transaction& tx);
Guid id(const Transaction& tx);
std::string description(const Transaction& tx);

// ---- Entries ------------------------------------------------------------------------------
struct Info {
    bool isDirectory = false;
    bool isSymlink = false;
    mode_t mode = 0;  // permission bits
    uint64_t size = 0;
    struct timespec mtime {};
    struct timespec atime {};
    struct timespec ctime {};
    uint32_t flags = 0;  // the stored attribute flags (see setAttributes); 0 when none
};

// Reads an entry as the transaction sees it (lstat semantics).
Status stat(Transaction& tx, const std::string& path, Info& out);
// Reads the entry that opening the path would open: a symbolic link as the last component is
// followed as the transaction sees what it names, and a directory is AccessDenied unless allowed.
Status statTarget(Transaction& tx, const std::string& path, bool allowDirectory, Info& out);

// Attribute change: the owner write bit and the flags word kept in the user.DOSATTRIB extended
// attribute. Fails with NotSupported where flags cannot be stored; never pretends.
struct AttrChange {
    bool setOwnerWritable = false;
    bool ownerWritable = true;
    bool setFlags = false;
    uint32_t flags = 0;
};
Status setAttributes(Transaction& tx, const std::string& path, const AttrChange& change);
Status setModifiedTime(Transaction& tx, const std::string& path, const struct timespec& mtime);

enum class Disposition { CreateNew, CreateAlways, OpenExisting, OpenAlways, TruncateExisting };
struct OpenRequest {
    bool read = false;
    bool write = false;
    bool append = false;  // every write at the end
    Disposition disposition = Disposition::OpenExisting;
    bool allowDirectory = false;  // a directory may be opened (for its times)
    bool deleteOnClose = false;   // the entry is deleted when the transaction commits
    // Write intent for the entry's attributes and times only: an existing file is locked but
    // not staged, and the descriptor cannot write content (writes fail with EBADF).
    bool attributesOnly = false;
};
struct OpenResult {
    int fd = -1;
    bool existed = false;  // the entry was there before the open
};
// Opens a file (or, with allowDirectory, a directory) in the transaction's view. A write-open
// stages the file; the descriptor then reads and writes the transaction's content.
Status open(Transaction& tx, const std::string& path, const OpenRequest& req, OpenResult& out);

Status makeDirectory(Transaction& tx, const std::string& path);
Status removeDirectory(Transaction& tx, const std::string& path);
Status removeFile(Transaction& tx, const std::string& path);
// Moves an entry to a name that does not exist (files and directories).
Status rename(Transaction& tx, const std::string& from, const std::string& to);
// Copies a file; copySymlink copies a symbolic link as a link. The destination must not exist.
Status copy(Transaction& tx, const std::string& from, const std::string& to, bool copySymlink);

// The directory's entries in the view, sorted by name, without "." and ".." and staged names, in
// one block: the names back to back, each ended by a NUL, and the entries pointing at them, so a
// large listing costs no allocation per entry.
struct Listing {
    struct Entry {
        uint32_t name = 0;    // where the name starts in `names`
        uint32_t length = 0;  // its length in bytes
        Info info;
    };
    std::string names;
    std::vector<Entry> entries;
    const char* nameOf(const Entry& e) const { return names.data() + e.name; }
};
Status list(Transaction& tx, const std::string& path, Listing& out);

// ---- Descriptors --------------------------------------------------------------------------
// Times of an open descriptor. A descriptor opened through a live transaction reports and
// changes that transaction's view; any other descriptor is plain fstat/futimens.
Status descriptorInfo(int fd, Info& out);
Status setDescriptorModifiedTime(int fd, const struct timespec& mtime);
// Closes a descriptor as close() does (0, or -1 with errno set). One that open() handed out for a
// staged file's content is kept instead, within a budget per process, until its transaction
// commits (which makes the file durable through it rather than opening it again), rolls back or
// ends; the caller must not use the number again. A plain close() of it is correct too, and only
// costs the commit an open.
int closeDescriptor(int fd);

// ---- Names --------------------------------------------------------------------------------
// True for a leaf name the engine reserves for its staged entries.
bool isStagedName(const std::string& leaf);

// ---- Diagnostics ---------------------------------------------------------------------------
// What the engine has to say that no call returns: a journal it refuses, a commit record it sets
// aside or leaves for a later version, a state page cut short. Each goes to the sink, or, while
// none is set, to standard error as a line "vellis: <message>". The sink is called from any
// thread, at process exit too, and possibly while the engine holds its own locks: it must not
// call back into the engine, nor block for long. A null sink goes back to standard error.
enum class Level { Info, Warning, Error };
using DiagnosticSink = void (*)(Level level, const char* message);
void setDiagnosticSink(DiagnosticSink sink);

// ---- Recovery and testing -----------------------------------------------------------------
// Finishes interrupted commits and cleans the leftovers of dead processes. Runs once on its
// own at the first begin(); tests call it to act as the next start-up.
void recover();
// The journal directory in use ($XDG_STATE_HOME/vellis, ~/.local/state/vellis, or with no home
// $XDG_RUNTIME_DIR/vellis).
std::string journalDirectory();
// Why no journal is in use, naming the folder and what is wrong with it (someone else owns it or
// a file in it, or may write them; there is no home): begin() then makes no transaction. Empty
// while a journal is in use.
std::string journalProblem();
// The same as a failure: AccessDenied for a folder that is not the user's own alone, NoSpace
// when the disk has no room for the journal's files.
Status journalFailure();

}  // namespace txfs
