// Transactions: creation, end states, the lazy time-out, rollback and the engine's start-up.
#include "transaction.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "commit.h"
#include "descriptors.h"
#include "engine.h"
#include "invariants.h"
#include "journal.h"
#include "locks.h"
#include "recovery.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"

namespace txfs {

// Gives out the process-wide engine, creates transactions and moves them to their end states.
// begin starts the engine once, then builds a transaction with a GUID, a hex id and perhaps a
// deadline. No timer runs here: checkActive, commit, rollback and state each apply a passed
// deadline first, with the transaction's mutex held. Rollback and time-out both go through
// discard, which removes staging and then calls endTransaction to drop what the transaction holds.
// The last functions turn errno values and Error codes into results and names.
Engine& engine() {
    static Engine* e = new Engine;  // never destroyed: transactions may end during exit
    return *e;
}

// Threads that arrive together wait here until the first has finished, so none goes on before
// startJournal has returned.
void ensureStarted() {
    static std::once_flag once;
    std::call_once(once, [] {
        Engine& e = engine();
        // The umask can only be read by setting it, so it is swapped for 022 and put straight
        // back.
        mode_t old = ::umask(022);
        ::umask(old);
        e.umask = old;
        startJournal();
    });
}

// A transaction dropped without commit or rollback is discarded here. One already ended only has
// its locks released.
Transaction::~Transaction() {
    TxState s = state.load();
    if (s == TxState::Active || s == TxState::Committing) discard(*this);
    releaseLocks(*this);
}

namespace {

// getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
// from what it already has.
bool fillRandom(uint8_t* to, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(to + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Each step can be undone (the multipliers are odd), so two different inputs never give the same
// output.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The process draws a random key once (a forked child draws its own) and mixes it with the number
// of each transaction: a random-looking GUID for each, at no system call after the first.
struct GuidSource {
    std::mutex mutex;
    bool keyed = false;
    uint64_t key[2] = {};
    uint64_t count = 0;
};

GuidSource& guidSource() {
    static GuidSource* g = [] {
        auto* s = new GuidSource;  // never destroyed: transactions may begin during exit
        pthread_atfork(nullptr, nullptr, [] {
            new (&guidSource().mutex) std::mutex;  // a thread of the parent may have held it
            // Without this the child would go on with the parent's key and count, and repeat its
            // GUIDs.
            guidSource().keyed = false;
        });
        return s;
    }();
    return *g;
}

bool newGuid(Guid& guid) {
    GuidSource& g = guidSource();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.keyed) {
        // On failure keyed stays false, so the next call tries to draw a key again.
        if (!fillRandom(reinterpret_cast<uint8_t*>(g.key), sizeof g.key)) return false;
        g.keyed = true;
        g.count = 0;
    }
    uint64_t n = ++g.count;
    uint64_t words[2] = {mix(n + g.key[0]), mix(n ^ g.key[1]) ^ g.key[0]};
    memcpy(guid.data(), words, sizeof words);
    return true;
}

}  // namespace

// Returns null when the journal is not ready or no random key could be drawn.
TransactionPtr begin(uint32_t timeoutMs, const std::string& description) {
    ensureStarted();
    if (!journalReady()) return nullptr;
    finishInterruptedIfLockFree();
    auto tx = std::make_shared<Transaction>();
    if (!newGuid(tx->guid)) return nullptr;
    // The fixed bits go in before hexId is built, so both spell the same id. For example, byte 6
    // of 0xab becomes 0x4b and gives the digits "4b".
    tx->guid[6] = (tx->guid[6] & 0x0F) | 0x40;  // a random (version 4) GUID
    tx->guid[8] = (tx->guid[8] & 0x3F) | 0x80;
    static constexpr char kDigits[] = "0123456789abcdef";
    tx->hexId.resize(32);
    for (size_t i = 0; i < 16; ++i) {
        tx->hexId[2 * i] = kDigits[tx->guid[i] >> 4];
        tx->hexId[2 * i + 1] = kDigits[tx->guid[i] & 15];
    }
    tx->description = description;
    // Both 0 and 0xFFFFFFFF mean no time-out.
    if (timeoutMs != 0 && timeoutMs != 0xFFFFFFFFu) {
        tx->hasDeadline = true;
        tx->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return tx;
}

// Applies a passed deadline, and finishes the discard of a transaction whose locks another one
// took over after its deadline.
static void applyDeadline(Transaction& tx) {
    // A transaction in Committing is left alone even past its deadline. After a discard, staged
    // and log are empty, so a further call does nothing.
    TxState s = tx.state.load();
    if ((s == TxState::Active && tx.expired()) || (s == TxState::RolledBack && (!tx.staged.empty() || !tx.log.empty())))
        discard(tx);
}

Status checkActive(Transaction& tx) {
    TXFS_ASSERT(heldHere(tx.mutex));
    applyDeadline(tx);
    if (tx.state.load() != TxState::Active) return {Error::NotActive, 0};
    return {};
}

void discard(Transaction& tx) {
    // What cannot be removed stays: its folder is listed in the process's stage file, and
    // recovery removes it once the process is gone.
    checkFolderTimes(tx);
    // Removing staged entries changes their folders' times, so outside changes are checked for
    // before it and the old times put back after it. endTransaction comes last because it clears
    // the lists these steps work from.
    if (!removeStaging(tx)) stagingLeftBehind();
    restoreFolderTimes(tx);
    endTransaction(tx, TxState::RolledBack);
}

// Active -> Committing -> Committed, and to RolledBack from either (from RolledBack again when a
// holder past its deadline lost its locks first); Committed is final.
[[maybe_unused]] static bool mayEnd(TxState from, TxState end) {
    if (end == TxState::Committed) return from == TxState::Committing;
    return end == TxState::RolledBack && from != TxState::Committed;
}

void endTransaction(Transaction& tx, TxState end) {
    TXFS_ASSERT(mayEnd(tx.state.load(), end));
    tx.staged.clear();
    tx.folderTimes.clear();
    releaseLocks(tx);
    forgetDescriptors(&tx);
    tx.overlay.clear();
    tx.log.clear();
    tx.meta.clear();
    tx.baselines.clear();
    tx.readBaselines.clear();
    tx.removedDirs.clear();
    tx.deleteOnClose.clear();
    releaseStaging(tx);
    stagingEnded(tx);
    // Stored last, so a thread that reads the end state without the mutex finds the clean-up above
    // already done.
    tx.state.store(end);
}

// Anything but Committed counts as aborted, a time-out included.
static Status endedStatus(Transaction& tx) {
    TxState s = tx.state.load();
    if (s == TxState::Committed) return {Error::AlreadyCommitted, 0};
    return {Error::AlreadyAborted, 0};
}

Status commit(Transaction& tx) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    // Comes before the state check, so a commit after the deadline rolls back and reports
    // AlreadyAborted.
    applyDeadline(tx);
    if (tx.state.load() != TxState::Active) return endedStatus(tx);
    return commitChanges(tx);
}

// When the deadline has passed, applyDeadline does the discard and the caller gets AlreadyAborted,
// not success.
Status rollback(Transaction& tx) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    applyDeadline(tx);
    if (tx.state.load() != TxState::Active) return endedStatus(tx);
    discard(tx);
    return {};
}

// Asking for the state can itself roll back an expired transaction. Committing is reported as
// Active.
State state(Transaction& tx) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    applyDeadline(tx);
    switch (tx.state.load()) {
        case TxState::Committed:
            return State::Committed;
        case TxState::RolledBack:
            return State::RolledBack;
        default:
            return State::Active;
    }
}

Guid id(const Transaction& tx) { return tx.guid; }
std::string description(const Transaction& tx) { return tx.description; }

// Several errnos may share one Error, but the errno itself is kept: ENOSPC and EDQUOT both give
// NoSpace. One not in the table gives Io, and so does 0, which is not taken as success.
Status sysError(int e) {
    static constexpr std::pair<int, Error> kErrors[] = {
        {ENOENT, Error::NotFound},     {ENOTDIR, Error::PathNotFound}, {EEXIST, Error::Exists},
        {ENOTEMPTY, Error::NotEmpty},  {EISDIR, Error::IsDirectory},   {EACCES, Error::AccessDenied},
        {EPERM, Error::AccessDenied},  {EROFS, Error::AccessDenied},   {EXDEV, Error::CrossDevice},
        {ENOSPC, Error::NoSpace},      {EDQUOT, Error::NoSpace},       {EMFILE, Error::TooManyFiles},
        {ENFILE, Error::TooManyFiles}, {ENOTSUP, Error::NotSupported}, {ENAMETOOLONG, Error::InvalidName},
        {EINVAL, Error::InvalidName},  {ESTALE, Error::Conflict},
    };
    for (const auto& [code, err] : kErrors)
        if (code == e) return {err, e};
    return {Error::Io, e};
}

// The switch has no default, so compilers can warn when a new Error lacks a name. A value outside
// the enum gives "?".
const char* errorName(Error e) {
    switch (e) {
        case Error::None:
            return "None";
        case Error::NotFound:
            return "NotFound";
        case Error::PathNotFound:
            return "PathNotFound";
        case Error::Exists:
            return "Exists";
        case Error::NotEmpty:
            return "NotEmpty";
        case Error::NotDirectory:
            return "NotDirectory";
        case Error::IsDirectory:
            return "IsDirectory";
        case Error::AccessDenied:
            return "AccessDenied";
        case Error::InvalidName:
            return "InvalidName";
        case Error::Locked:
            return "Locked";
        case Error::NameReserved:
            return "NameReserved";
        case Error::Pinned:
            return "Pinned";
        case Error::Conflict:
            return "Conflict";
        case Error::NotActive:
            return "NotActive";
        case Error::AlreadyCommitted:
            return "AlreadyCommitted";
        case Error::AlreadyAborted:
            return "AlreadyAborted";
        case Error::CrossDevice:
            return "CrossDevice";
        case Error::NoSpace:
            return "NoSpace";
        case Error::TooManyFiles:
            return "TooManyFiles";
        case Error::NotSupported:
            return "NotSupported";
        case Error::SpecialFile:
            return "SpecialFile";
        case Error::TimedOut:
            return "TimedOut";
        case Error::Io:
            return "Io";
    }
    return "?";
}

}  // namespace txfs
