// The shared lock table: opening and checking its file, process places with their liveness locks,
// and taking, dropping and looking at holds with one compare-and-swap per change.
#include "locktable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace txfs {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kSlotsAt = kPage + LockTable::kProcesses * sizeof(uint32_t);
constexpr uint32_t kGenerationBits = 22;
constexpr uint32_t kGenerationMask = (1u << kGenerationBits) - 1;
constexpr int kTagShift = 35;
// Processes of the earlier lock format hold kernel locks on hashed bytes of the lock file from here.
constexpr off_t kKernelSlots = 1 << 20;

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
              "the table is shared between processes: its words must be changed without a lock");
static_assert(kSlotsAt % kPage == 0);

std::atomic_ref<uint64_t> at(uint64_t& w) { return std::atomic_ref<uint64_t>(w); }

off_t placeByte(uint32_t place) { return static_cast<off_t>(kPage + place * sizeof(uint32_t)); }

uint64_t owner(uint64_t word) { return (word >> 1) & ((uint64_t(1) << (kGenerationBits + 12)) - 1); }

// The test build dies at the n-th step of taking or freeing a place or a slot when
// VELLIS_TXFS_LOCK_CRASH_AT=n is set, to show that no such death blocks others or lets two in.
#ifdef VELLIS_TXFS_TEST_HOOKS
void lockStep() {
    static const long target = [] {
        const char* v = getenv("VELLIS_TXFS_LOCK_CRASH_AT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    static std::atomic<long> seen{0};
    if (target > 0 && ++seen == target) _exit(78);
}
#else
inline void lockStep() {}
#endif

// 0, or the errno of the failure (EAGAIN or EACCES: another holds it).
int setLock(int fd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

uint64_t headerWord(uint32_t log2Buckets) {
    return uint64_t(LockTable::kMagic) << 32 | uint64_t(LockTable::kVersion) << 16 | log2Buckets;
}

// Why a table whose header is `found` cannot be shared by this library.
std::string mismatch(const std::string& path, uint64_t found, uint32_t log2Buckets) {
    char why[320];
    if (found >> 32 != LockTable::kMagic)
        snprintf(why, sizeof why, "%s is not a lock table (its header is %#llx)", path.c_str(),
                 static_cast<unsigned long long>(found));
    else if ((found >> 16 & 0xffff) != LockTable::kVersion)
        snprintf(why, sizeof why, "the lock table %s is of version %u, and this library shares only version %u",
                 path.c_str(), static_cast<unsigned>(found >> 16 & 0xffff), LockTable::kVersion);
    else
        snprintf(why, sizeof why, "the lock table %s has 2^%u buckets, and this library's has 2^%u", path.c_str(),
                 static_cast<unsigned>(found & 0xffff), log2Buckets);
    return why;
}

LockTable* processTable = nullptr;  // never destroyed: transactions may end during exit

}  // namespace

std::unique_ptr<LockTable> LockTable::open(const std::string& path, std::string& problem, uint32_t log2Buckets) {
    std::unique_ptr<LockTable> t(new LockTable);
    t->log2Buckets_ = log2Buckets;
    t->size_ = kSlotsAt + (size_t(kBucketSlots) << log2Buckets) * sizeof(uint64_t);
    // errno is left as the failing call set it, so that the caller can tell a full disk.
    auto fail = [&](const std::string& what, int err) {
        problem = what + " " + path + ": " + strerror(err);
        errno = err;
        return nullptr;
    };
    t->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t->fd_ < 0) return fail("cannot open the lock table", errno);
    t->probeFd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (t->probeFd_ < 0) return fail("cannot open the lock table", errno);
    // A table of another format is left as it is: it is read, never grown or mapped.
    uint64_t want = headerWord(log2Buckets), found = 0;
    if (pread(t->fd_, &found, sizeof found, 0) < 0) return fail("cannot read the lock table", errno);
    if (found != 0 && found != want) {
        problem = mismatch(path, found, log2Buckets);
        return nullptr;
    }
    // Every block is allocated before the mapping is used, so that a full disk is an error here
    // and never a SIGBUS later. Allocating what is already there changes nothing; the C library's
    // stand-in for file systems without it writes bytes it read as zero, which could undo another
    // process's change of a slot, so such a file system gets the file's length alone.
    struct stat st;
    if (fallocate(t->fd_, 0, 0, static_cast<off_t>(t->size_)) != 0) {
        if (errno != EOPNOTSUPP) return fail("cannot make room for the lock table", errno);
        if (fstat(t->fd_, &st) != 0) return fail("cannot look at the lock table", errno);
        if (static_cast<size_t>(st.st_size) < t->size_ && ftruncate(t->fd_, static_cast<off_t>(t->size_)) != 0)
            return fail("cannot make room for the lock table", errno);
    }
    if (fstat(t->fd_, &st) != 0) return fail("cannot look at the lock table", errno);
    if (static_cast<size_t>(st.st_size) < t->size_) {
        problem = "the lock table " + path + " is shorter than its format";
        return nullptr;
    }
    // Mapped through a description of its own: a mapping keeps its description open until the
    // dead process's memory is torn down, which may come after the process is reaped, and the
    // place lock must go with the process's descriptors.
    int mapFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (mapFd < 0) return fail("cannot open the lock table", errno);
    t->map_ = mmap(nullptr, t->size_, PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
    int mapErr = errno;
    ::close(mapFd);
    if (t->map_ == MAP_FAILED) {
        t->map_ = nullptr;
        return fail("cannot map the lock table", mapErr);
    }
    uint64_t* header = static_cast<uint64_t*>(t->map_);
    uint64_t expect = 0;
    if (!at(*header).compare_exchange_strong(expect, want) && expect != want) {
        problem = mismatch(path, expect, log2Buckets);
        return nullptr;
    }
    t->generations_ = reinterpret_cast<uint32_t*>(static_cast<char*>(t->map_) + kPage);
    t->slots_ = reinterpret_cast<uint64_t*>(static_cast<char*>(t->map_) + kSlotsAt);
    if (!t->takePlace(problem)) return nullptr;
    return t;
}

LockTable::~LockTable() {
    if (map_) munmap(map_, size_);
    if (probeFd_ >= 0) ::close(probeFd_);
    if (fd_ >= 0) ::close(fd_);  // frees the place
}

// The first place whose lock is free: its last process is gone, and moving its generation makes
// every slot that process left dead at a glance. One that dies before it moves it leaves the place
// free again, with its old generation still dead.
bool LockTable::takePlace(std::string& problem) {
    for (uint32_t i = 0; i < kProcesses; ++i) {
        if (int err = setLock(fd_, F_WRLCK, placeByte(i), 1)) {
            if (err == EAGAIN || err == EACCES) continue;
            problem = std::string("cannot lock a place in the lock table: ") + strerror(err);
            return false;
        }
        lockStep();
        std::atomic_ref<uint32_t> g(generations_[i]);
        uint32_t v = g.fetch_add(1) + 1;
        while ((v & kGenerationMask) == 0) v = g.fetch_add(1) + 1;
        place_ = i;
        generation_ = v & kGenerationMask;
        lockStep();
        return true;
    }
    problem = "all " + std::to_string(kProcesses) + " process places of the lock table are taken";
    return false;
}

bool LockTable::placeAlive(uint32_t place, uint32_t generation) const {
    if (place >= kProcesses || generation > kGenerationMask) return false;
    return alive(uint64_t(generation) << 13 | uint64_t(place) << 1);
}

uint64_t* LockTable::bucket(uint64_t key) const {
    return slots_ + (key & ((uint64_t(1) << log2Buckets_) - 1)) * kBucketSlots;
}

uint64_t LockTable::mine(uint64_t key, bool exclusive) const {
    return (key >> kTagShift) << kTagShift | uint64_t(generation_) << 13 | uint64_t(place_) << 1 | (exclusive ? 1 : 0);
}

bool LockTable::ownedByMe(uint64_t word) const { return owner(word) == (uint64_t(generation_) << 12 | place_); }

// A holder is alive while its place has its generation and the place's lock is held. Only asked
// about a slot that stands in the way, so the common path makes no system call.
bool LockTable::alive(uint64_t word) const {
    uint32_t place = static_cast<uint32_t>(word >> 1) & (kProcesses - 1);
    uint32_t generation = static_cast<uint32_t>(word >> 13) & kGenerationMask;
    if ((std::atomic_ref<uint32_t>(generations_[place]).load() & kGenerationMask) != generation) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = placeByte(place);
    fl.l_len = 1;
    if (fcntl(probeFd_, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: it keeps its hold
    return fl.l_type != F_UNLCK;
}

// Slots are taken by one compare-and-swap from free to the holder and freed by one back, so a
// process that dies leaves each slot either as it was or as it made it, and a slot of a dead holder
// is freed by whoever meets it. Two that race for one key both put their slot in first and look
// for the other after: of two that cross, at least one sees the other.
LockTable::Take LockTable::take(uint64_t key, bool exclusive) {
    uint64_t* b = bucket(key);
    uint64_t tag = key >> kTagShift, me = mine(key, exclusive);
    auto standsInTheWay = [&](uint32_t i, uint64_t w) {
        if (w == 0 || w >> kTagShift != tag || ownedByMe(w) || (!exclusive && !(w & 1))) return false;
        if (alive(w)) return true;
        at(b[i]).compare_exchange_strong(w, 0);
        return false;
    };
    for (uint32_t i = 0; i < kBucketSlots; ++i) {
        uint64_t w = at(b[i]).load();
        if (w != 0 && w >> kTagShift == tag && ownedByMe(w)) return Take::Taken;  // shared with a forked child
        if (standsInTheWay(i, w)) return Take::Held;
    }
    uint32_t put = kBucketSlots;
    for (int round = 0; round < 2 && put == kBucketSlots; ++round) {
        for (uint32_t i = 0; i < kBucketSlots && put == kBucketSlots; ++i) {
            uint64_t expect = 0;
            if (at(b[i]).load() != 0) continue;
            lockStep();
            if (at(b[i]).compare_exchange_strong(expect, me)) put = i;
        }
        // A full bucket: free what dead holders left in it, and look once more.
        if (put == kBucketSlots && round == 0)
            for (uint32_t i = 0; i < kBucketSlots; ++i) {
                uint64_t w = at(b[i]).load();
                if (w != 0 && !ownedByMe(w) && !alive(w)) at(b[i]).compare_exchange_strong(w, 0);
            }
    }
    if (put == kBucketSlots) return Take::Full;
    lockStep();
    for (uint32_t i = 0; i < kBucketSlots; ++i) {
        if (i == put || !standsInTheWay(i, at(b[i]).load())) continue;
        lockStep();
        at(b[put]).compare_exchange_strong(me, 0);
        lockStep();
        return Take::Held;
    }
    return Take::Taken;
}

void LockTable::drop(uint64_t key) {
    uint64_t* b = bucket(key);
    uint64_t tag = key >> kTagShift;
    for (uint32_t i = 0; i < kBucketSlots; ++i) {
        uint64_t w = at(b[i]).load();
        if (w == 0 || w >> kTagShift != tag || !ownedByMe(w)) continue;
        lockStep();
        at(b[i]).compare_exchange_strong(w, 0);
        lockStep();
        return;
    }
}

bool LockTable::heldElsewhere(uint64_t key) {
    uint64_t* b = bucket(key);
    uint64_t tag = key >> kTagShift;
    for (uint32_t i = 0; i < kBucketSlots; ++i) {
        uint64_t w = at(b[i]).load();
        if (w == 0 || w >> kTagShift != tag || ownedByMe(w)) continue;
        if (alive(w)) return true;
        at(b[i]).compare_exchange_strong(w, 0);
    }
    return false;
}

LockTable* lockTable() { return processTable; }

std::string startLockTable(const std::string& journal) {
    // A process of the earlier format takes its exclusive locks as kernel locks on the lock file,
    // where this shared lock makes every one of them fail: the two never share a key unknowingly.
    std::string locks = journal + "/locks";
    int fence = ::open(locks.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fence < 0) return "cannot open " + locks + ": " + strerror(errno);
    if (int err = setLock(fence, F_RDLCK, kKernelSlots, 0)) {
        ::close(fence);
        if (err == EAGAIN || err == EACCES)
            return "a process of an earlier version of the library holds kernel locks in " + locks +
                   ", which this version (lock table version " + std::to_string(LockTable::kVersion) + ") cannot share";
        return "cannot lock " + locks + ": " + strerror(err);
    }
    std::string problem;
    std::unique_ptr<LockTable> t = LockTable::open(journal + "/locktable", problem);
    if (!t) {
        ::close(fence);
        return problem;
    }
    processTable = t.release();
    return {};  // the fence stays, for as long as the process
}

}  // namespace txfs
