// What the processes of one user share through the journal folder: the lock file's commit lock and
// the lock slots of entries, names and directory pins (kept in the lock table, locktable.cpp). The
// state page mapped beside it, with the visibility sequence, is statepage.cpp's.
#include "shared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "invariants.h"
#include "locktable.h"
#include "recovery.h"
#include "statepage.h"
#include "sysio.h"

namespace txfs {
namespace {

constexpr off_t kCommitSlot = 0;  // the byte whose lock serialises commits

}  // namespace

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: transactions may end during exit
    return *s;
}

namespace {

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

}  // namespace

Status startShared(const std::string& journal, std::string& problem) {
    Shared& s = shared();
    if (journal.empty()) return {};
    if (s.lockFd < 0) s.lockFd = openPrivate(journal + "/locks");
    if (s.lockFd >= 0 && s.probeFd < 0)
        s.probeFd = ::open((journal + "/locks").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    int fd = openPrivate(journal + "/state");
    if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? sysError(errno) : Status{};
    // A page that is a hole (made by an older ftruncate, or cut and regrown) gets its blocks
    // now: the first store into a hole on a full disk would be a SIGBUS.
    struct stat st {};
    int err = fstat(fd, &st) == 0 ? posix_fallocate(fd, 0, kStatePage) : errno;
    if ((err == EOPNOTSUPP || err == EINVAL) && st.st_size < static_cast<off_t>(kStatePage)) {
        // No preallocation here: the missing part of the page is written, which allocates it.
        static const char zeros[kStatePage] = {};
        size_t missing = kStatePage - static_cast<size_t>(st.st_size);
        ssize_t n = pwrite(fd, zeros, missing, st.st_size);
        err = n == static_cast<ssize_t>(missing) ? 0 : n < 0 ? errno : ENOSPC;
    } else if (err == EOPNOTSUPP || err == EINVAL) {
        err = 0;
    }
    if (err == 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kStatePage)) {
        void* map = mmap(nullptr, kStatePage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            // A page of another layout is left as it is: its words mean something else.
            if (problem = versionProblem(static_cast<uint32_t*>(map)); !problem.empty()) {
                munmap(map, kStatePage);
                ::close(fd);
                return {Error::AccessDenied, EACCES};
            }
            s.words.store(static_cast<uint32_t*>(map), std::memory_order_release);
            s.stateFd = fd;
            return {};
        }
    }
    ::close(fd);
    return err == ENOSPC || err == EDQUOT ? sysError(err) : Status{};
}

// ---- Commit lock ------------------------------------------------------------------------------

namespace {

std::atomic<CommitLockWatch> lockWatch{nullptr};

void tell(LockMoment moment) {
    if (CommitLockWatch watch = lockWatch.load(std::memory_order_relaxed)) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        watch(moment, static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec);
    }
}

}  // namespace

void watchCommitLock(CommitLockWatch watch) { lockWatch.store(watch, std::memory_order_relaxed); }

CommitLock::CommitLock() {
    Shared& s = shared();
    tell(LockMoment::Asked);
    s.commitMutex.lock();
    if (s.lockFd >= 0) setLock(s.lockFd, F_OFD_SETLKW, F_WRLCK, kCommitSlot);
    tell(LockMoment::Took);
}

// The kernel's lock has no timed wait: it is tried until the deadline.
CommitLock::CommitLock(std::chrono::milliseconds patience) {
    Shared& s = shared();
    tell(LockMoment::Asked);
    auto until = std::chrono::steady_clock::now() + patience;
    if (!lockBefore(s.commitMutex, until)) {
        held_ = false;
        return;
    }
    if (s.lockFd < 0) {
        tell(LockMoment::Took);
        return;
    }
    while (!setLock(s.lockFd, F_OFD_SETLK, F_WRLCK, kCommitSlot)) {
        if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= until) {
            s.commitMutex.unlock();
            held_ = false;
            return;
        }
        struct timespec pause {
            0, 2000000
        };
        nanosleep(&pause, nullptr);
    }
    tell(LockMoment::Took);
}

CommitLock::~CommitLock() {
    if (!held_) return;
    Shared& s = shared();
    tell(LockMoment::Freeing);
    if (s.lockFd >= 0) setLock(s.lockFd, F_OFD_SETLK, F_UNLCK, kCommitSlot);
    s.commitMutex.unlock();
}

bool commitLockFree() { return !heldElsewhere(shared().probeFd, kCommitSlot, F_WRLCK); }

void finishInterruptedIfLockFree() {
    if (commitStillPending() && commitLockFree()) finishInterruptedCommits();  // bounded: see there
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
