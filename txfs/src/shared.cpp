// What the processes of one user share through the journal folder: the lock file's commit lock, the
// lock slots of entries, names and directory pins (kept in the lock table, locktable.cpp), and the
// mapped state page with the visibility sequence that readers check around every look at the tree.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine.h"
#include "locktable.h"

namespace txfs {
namespace {

// The state page: seven words at its start, the rest reserved.
//   0 seq       odd while a commit's replay runs, even otherwise; every replay moves it by two
//   1 pending   set from before a commit record is written until it is done: a begin that sees
//               it with nobody holding the commit lock finishes that commit
//   2 unsettled what the last commit left for the next one to make durable before it changes
//               anything (see leaveUnsettled); 0 when nothing
//   3-6         with unsettled: the id of the process whose commit log holds done markers not
//               yet synced, 16 characters
constexpr size_t kStatePage = 4096;
constexpr off_t kCommitSlot = 0;  // the byte whose lock serialises commits

struct Shared {
    int lockFd = -1;              // this process's open file description: the locks it holds are ours
    int probeFd = -1;             // a second description, from which our own locks look as others see them
    uint32_t localWords[7] = {};  // when no state page could be mapped: this process alone
    uint32_t* words = localWords;
    std::mutex commitMutex;  // threads of this process, which share lockFd's locks
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: transactions may end during exit
    return *s;
}

std::atomic_ref<uint32_t> word(int i) { return std::atomic_ref<uint32_t>(shared().words[i]); }

int openPrivate(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool setLock(int fd, int cmd, short type, off_t at) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, cmd, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether another open file description holds a lock on the slot that conflicts with `type`.
bool heldElsewhere(int fd, off_t at, short type) {
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

long futex(uint32_t* addr, int op, uint32_t val, const struct timespec* timeout) {
    return syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

}  // namespace

void startShared(const std::string& journal) {
    Shared& s = shared();
    if (journal.empty()) return;
    s.lockFd = openPrivate(journal + "/locks");
    if (s.lockFd >= 0) s.probeFd = ::open((journal + "/locks").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    int fd = openPrivate(journal + "/state");
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(kStatePage) || ftruncate(fd, kStatePage) == 0)) {
        void* map = mmap(nullptr, kStatePage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) s.words = static_cast<uint32_t*>(map);
    }
    ::close(fd);
}

// ---- Commit lock ------------------------------------------------------------------------------

CommitLock::CommitLock() {
    Shared& s = shared();
    s.commitMutex.lock();
    if (s.lockFd >= 0) setLock(s.lockFd, F_OFD_SETLKW, F_WRLCK, kCommitSlot);
}

CommitLock::~CommitLock() {
    Shared& s = shared();
    if (s.lockFd >= 0) setLock(s.lockFd, F_OFD_SETLK, F_UNLCK, kCommitSlot);
    s.commitMutex.unlock();
}

static bool commitLockFree() { return !heldElsewhere(shared().probeFd, kCommitSlot, F_WRLCK); }

// ---- Visibility -------------------------------------------------------------------------------

// Only the holder of the commit lock moves the sequence. One that a dead committer left odd stays
// odd through the replay that finishes its commit.
void replayStarts() {
    uint32_t v = word(0).load();
    if (!(v & 1)) word(0).store(v + 1);
}

bool replayUnfinished() { return word(0).load() & 1; }

void replayEnds() {
    Shared& s = shared();
    uint32_t v = word(0).load();
    if (v & 1) word(0).store(v + 1);
    futex(&s.words[0], FUTEX_WAKE, INT32_MAX, nullptr);
}

void setPending(bool on) { word(1).store(on ? 1 : 0); }

// Word 2 is a token: a count in its upper bits, which makes every token new, bit 0 for removals
// in the journal folder, bit 1 for done markers in the log of the process in words 3 to 6. Only
// the holder of the commit lock leaves one; whoever makes it durable clears it, unless a newer
// one took its place meanwhile.
uint32_t leaveUnsettled(bool folder, const std::string& logOf) {
    uint32_t bits = (folder ? 1u : 0u) | (logOf.empty() ? 0u : 2u);
    if (!bits) return 0;
    if (!logOf.empty()) {
        char id[16] = {};
        memcpy(id, logOf.data(), std::min(logOf.size(), sizeof id));
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            memcpy(&v, id + 4 * i, 4);
            word(3 + i).store(v);
        }
    }
    static std::atomic<uint32_t> count{0};
    uint32_t token = (++count << 2) | bits;
    if (token >> 2 == 0) token = (++count << 2) | bits;
    word(2).store(token);
    return token;
}

Unsettled unsettled() {
    Unsettled u;
    u.token = word(2).load();
    u.folder = u.token & 1;
    if (u.token & 2) {
        char id[16];
        for (int i = 0; i < 4; ++i) {
            uint32_t v = word(3 + i).load();
            memcpy(id + 4 * i, &v, 4);
        }
        u.logOf.assign(id, std::find(id, id + sizeof id, '\0'));
    }
    return u;
}

void settled(uint32_t token) {
    if (token) word(2).compare_exchange_strong(token, 0);
}

bool commitPending() { return word(1).load(std::memory_order_relaxed) != 0; }

namespace {

// What an unfinished replay still owes, as this process last found it. Kept for a second, after
// which the next reader tries to finish the replay again.
struct OwedCache {
    std::mutex mutex;
    std::shared_ptr<const Owed> owed;
    uint32_t seq = 0;
    std::chrono::steady_clock::time_point at;
};

OwedCache& owedCache() {
    static OwedCache* c = new OwedCache;
    return *c;
}

std::shared_ptr<const Owed> cachedOwed(uint32_t seq) {
    OwedCache& c = owedCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.owed || c.seq != seq || std::chrono::steady_clock::now() - c.at > std::chrono::seconds(1)) return nullptr;
    return c.owed;
}

std::shared_ptr<const Owed> noteOwed(uint32_t seq, const Status& cause) {
    auto owed = std::make_shared<Owed>();
    owed->cause = {cause.error, cause.sysErrno};
    owed->paths = owedPaths();
    OwedCache& c = owedCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.owed = owed;
    c.seq = seq;
    c.at = std::chrono::steady_clock::now();
    return owed;
}

bool within(std::string_view path, const std::string& entry) {
    if (path == entry) return true;
    if (path.size() > entry.size() && path.compare(0, entry.size(), entry) == 0 && path[entry.size()] == '/')
        return true;
    size_t slash = entry.rfind('/');
    return path == std::string_view(entry).substr(0, slash == 0 ? 1 : slash);  // the directory holding it
}

}  // namespace

Status Owed::blocks(std::initializer_list<std::string_view> asked) const {
    for (std::string_view p : asked)
        for (const std::string& q : paths)
            if (within(p, q)) return cause;
    return {};
}

StableView stableView() {
    for (;;) {
        uint32_t v = word(0).load();
        if (!(v & 1)) return {v, nullptr};
        if (auto owed = cachedOwed(v)) return {v, owed};
        // A replay runs. Wait for its end, and look whether its committer is still there: a
        // sequence left odd with the commit lock free is a replay its process did not finish.
        struct timespec tick {
            0, 2000000
        };
        futex(&shared().words[0], FUTEX_WAIT, v, &tick);
        if (word(0).load() != v || !commitLockFree()) continue;
        Status s = finishInterruptedCommits();
        if (!s.ok() && word(0).load() == v) return {v, noteOwed(v, s)};
    }
}

bool sequenceIs(uint32_t seen) { return word(0).load() == seen; }

void settleInterruptedCommits() {
    if (commitPending() && commitLockFree()) finishInterruptedCommits();
}

// ---- Lock slots -------------------------------------------------------------------------------

off_t lockSlot(char kind, const std::string& key) {
    // FNV-1a, then a final mix; two keys share a slot only by a 1 in 2^44 chance (the table's
    // bucket and tag), and that can cost a spurious conflict, never a missed one.
    uint64_t h = 0xcbf29ce484222325ull ^ static_cast<uint8_t>(kind);
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<off_t>(h);
}

SlotTake takeSlot(off_t slot, bool exclusive) {
    LockTable* t = lockTable();
    if (!t) return SlotTake::Taken;  // no journal: this process alone
    switch (t->take(static_cast<uint64_t>(slot), exclusive)) {
        case LockTable::Take::Taken:
            return SlotTake::Taken;
        case LockTable::Take::Held:
            return SlotTake::Held;
        case LockTable::Take::Full:
            break;
    }
    return SlotTake::Full;
}

void dropSlot(off_t slot) {
    if (LockTable* t = lockTable()) t->drop(static_cast<uint64_t>(slot));
}

bool slotHeldElsewhere(off_t slot) {
    LockTable* t = lockTable();
    return t && t->heldElsewhere(static_cast<uint64_t>(slot));
}

}  // namespace txfs
