// The state page mapped from the journal folder: its layout and version, the checks that it is
// still whole, and its words: the visibility sequence readers check around every look at the tree,
// what a commit leaves pending or undurable, and a replay's progress.
#include "statepage.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "diagnostics.h"
#include "invariants.h"
#include "recovery.h"
#include "shared.h"

namespace txfs {
namespace {

// The state page: ten words at its start, the rest reserved (zeros).
//   0 seq       odd while a commit's replay runs, even otherwise; every replay moves it by two
//   1 pending   set from before a commit record is written until it is done: a begin that sees
//               it with nobody holding the commit lock finishes that commit
//   2 undurable what the last commit left for the next one to make durable before it changes
//               anything (see leaveUndurable); 0 when nothing
//   3-6         with undurable: the id of the process whose commit log holds done markers not
//               yet synced, 16 characters
//   7 progress  moved by a replay at each of its steps: a reader waiting on a live committer
//               gives up only once it stops moving (one that never moves it waits no longer)
//   8 version   the page's layout, kStateVersion; it stays word 8 in every layout. 0 in a page
//               of the builds before it had one, whose layout is version 1: the first process
//               of a build that knows it sets it
//   9 waiters   readers of the library waiting on seq in the kernel (futex), counted while they
//               wait: the end of a replay wakes them only when there are some. It needs no new
//               version: builds before it leave it zero and never read it, their committers wake
//               every time, and their readers, who do not count themselves, wait a tick at most
//               (every wait on seq has always been a timed one); a reader killed while it waits
//               leaves the count high, which costs only the wake it would have had anyway
// Its blocks are allocated when it is made, so that no store into it can meet a full disk, and
// its size is checked at the start of every call that uses it (see pageWhole), so that a page cut
// short from outside is an error, not a signal.
constexpr uint32_t kStateVersion = 1;
constexpr int kVersionWord = 8;
constexpr int kWaitersWord = 9;

// The coarse monotonic clock in nanoseconds: read without a system call, and moving once a tick
// (1 to 4 ms).
int64_t coarseNow() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// This thread's last check that found the page whole: the tick it was made in, and whether a
// query made it.
struct LastCheck {
    int64_t at = -1;
    bool byQuery = false;
};
thread_local LastCheck lastCheck;

// Whether the mapped page is still whole: a store or load past the end of its file would kill
// the process. Once it is found cut, the words are this process's own, and every look at the
// tree fails (pageCut) until the process ends.
//
// The size costs a system call, so it is not asked at every use. Every call that changes
// something or ends a transaction asks it once at its start (Check::Start: in stableView,
// pageCut or commitPending), and its further uses rely on that (Check::Within) for the rest of
// the tick. A query relies on the check of a query before it in the same tick (Check::Query), so
// a run of queries asks once a tick, while the first query after any other call asks again. A
// begin and a commit rely on any check of their thread in the same tick (commitStillPending,
// pageCutAtCommit): a begin nearly always follows the commit of the thread's last transaction,
// and a commit the calls that made its changes. The window between a check and a use is there
// whatever the rule, since an outsider can cut the page right after the check: a cut in the
// middle of a call, in the tick of a run of queries, or just before a begin or a commit in the
// tick of the call before it still kills, as a crash at that point would (the journal makes
// that safe); one between calls is otherwise an error.
enum class Check { Start, Within, Query };

bool pageWhole(Check kind = Check::Within) {
    Shared& s = shared();
    if (s.cut.load(std::memory_order_relaxed)) return false;
    if (s.stateFd < 0) return true;
    LastCheck& last = lastCheck;
    int64_t now = coarseNow();
    if (now == last.at && (kind == Check::Within || (kind == Check::Query && last.byQuery))) return true;
    if (lseek(s.stateFd, 0, SEEK_END) >= static_cast<off_t>(kStatePage)) {
        last.at = now;
        last.byQuery = kind == Check::Query;
        return true;
    }
    if (!s.cut.exchange(true)) {
        s.words.store(s.localWords, std::memory_order_release);
        report(Level::Error,
               "the journal's state page was cut short from outside; this process can no longer "
               "share commits with the user's others, and every call in a transaction fails");
    }
    return false;
}

// A word as a look at the tree reads it: the page was checked at the start of the look
// (stableView).
std::atomic_ref<uint32_t> seenWord(int i) {
    return std::atomic_ref<uint32_t>(shared().words.load(std::memory_order_acquire)[i]);
}

// Any other use relies on the check of the call it is part of.
std::atomic_ref<uint32_t> word(int i) {
    pageWhole();
    return seenWord(i);
}

// A use of several words in a row checks the page once: the words of the page as that check left
// them (this process's own, once it was found cut).
struct CheckedPage {
    uint32_t* words;
    CheckedPage() : words((pageWhole(), shared().words.load(std::memory_order_acquire))) {}
    std::atomic_ref<uint32_t> operator[](int i) const { return std::atomic_ref<uint32_t>(words[i]); }
};

long futex(uint32_t* addr, int op, uint32_t val, const struct timespec* timeout) {
    return syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

}  // namespace

std::string versionProblem(uint32_t* words) {
    uint32_t found = 0;
    if (std::atomic_ref<uint32_t>(words[kVersionWord]).compare_exchange_strong(found, kStateVersion) ||
        found == kStateVersion)
        return "";
    return "its state page is of version " + std::to_string(found) + ", and this library shares only version " +
           std::to_string(kStateVersion);
}

bool pageCut() { return !pageWhole(Check::Start); }

bool pageCutAtCommit() { return !pageWhole(Check::Within); }

// ---- Visibility -------------------------------------------------------------------------------

// Only the holder of the commit lock moves the sequence. One that a dead committer left odd stays
// odd through the replay that finishes its commit.
void replayStarts() {
    TXFS_ASSERT(heldHere(shared().commitMutex));
    CheckedPage page;
    uint32_t v = page[0].load();
    if (!(v & 1)) page[0].store(v + 1);
    TXFS_ASSERT(page[0].load() & 1);
}

bool replayUnfinished() { return word(0).load() & 1; }

void replayProgressed() { word(7).fetch_add(1); }

void replayEnds() {
    TXFS_ASSERT(heldHere(shared().commitMutex));
    CheckedPage page;
    uint32_t v = page[0].load();
    if (v & 1) page[0].store(v + 1);
    TXFS_ASSERT(!(page[0].load() & 1));
    // The sequence is stored before the count is read, both in one total order with a reader's
    // count (stableView): either the reader's wait sees the move, or this sees its count.
    if (page[kWaitersWord].load() != 0) futex(&page.words[0], FUTEX_WAKE, INT32_MAX, nullptr);
}

void setPending(bool on) { word(1).store(on ? 1 : 0); }

// Word 2 is a token: a count in its upper bits, which makes every token new, bit 0 for removals
// in the journal folder, bit 1 for done markers in the log of the process in words 3 to 6. Only
// the holder of the commit lock leaves one; whoever makes it durable clears it, unless a newer
// one took its place meanwhile.
uint32_t leaveUndurable(bool folder, const std::string& logOf) {
    uint32_t bits = (folder ? 1u : 0u) | (logOf.empty() ? 0u : 2u);
    if (!bits) return 0;
    CheckedPage page;
    if (!logOf.empty()) {
        char id[16] = {};
        memcpy(id, logOf.data(), std::min(logOf.size(), sizeof id));
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            memcpy(&v, id + 4 * i, 4);
            page[3 + i].store(v);
        }
    }
    static std::atomic<uint32_t> count{0};
    uint32_t token = (++count << 2) | bits;
    if (token >> 2 == 0) token = (++count << 2) | bits;
    page[2].store(token);
    return token;
}

Undurable undurable() {
    Undurable u;
    CheckedPage page;
    u.token = page[2].load();
    u.folder = u.token & 1;
    if (u.token & 2) {
        char id[16];
        for (int i = 0; i < 4; ++i) {
            uint32_t v = page[3 + i].load();
            memcpy(id + 4 * i, &v, 4);
        }
        u.logOf.assign(id, std::find(id, id + sizeof id, '\0'));
    }
    return u;
}

void madeDurable(uint32_t token) {
    if (token) word(2).compare_exchange_strong(token, 0);
}

// Asked as a transaction begins, commits or ends, and by recovery, before any other word: the
// check of that call.
bool commitPending() { return pageWhole(Check::Start) && seenWord(1).load(std::memory_order_relaxed) != 0; }

bool commitStillPending() { return pageWhole(Check::Within) && seenWord(1).load(std::memory_order_relaxed) != 0; }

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

// What the records of the replay that made the sequence `seq` change, as read from the journal
// once for all the process's readers that wait on that replay.
std::shared_ptr<const Owed> replayedBy(uint32_t seq) {
    static std::mutex mutex;
    static uint32_t cachedSeq = 0;
    static std::shared_ptr<const Owed>* cached = new std::shared_ptr<const Owed>;
    std::lock_guard<std::mutex> lock(mutex);
    if (*cached && cachedSeq == seq) return *cached;
    auto paths = std::make_shared<Owed>();
    paths->cause = {Error::TimedOut, ETIMEDOUT};
    paths->paths = owedPaths();
    *cached = paths;
    cachedSeq = seq;
    return paths;
}

bool within(std::string_view path, const std::string& entry) {
    if (path == entry) return true;
    if (path.size() > entry.size() && path.compare(0, entry.size(), entry) == 0 &&
        (path[entry.size()] == '/' || entry == "/"))
        return true;
    size_t slash = entry.rfind('/');
    return path == std::string_view(entry).substr(0, slash == 0 ? 1 : slash);  // the directory holding it
}

}  // namespace

std::string_view Owed::touched(std::initializer_list<std::string_view> asked) const {
    for (std::string_view p : asked)
        for (const std::string& q : paths)
            if (within(p, q)) return p;
    return {};
}

Status Owed::blocks(std::initializer_list<std::string_view> asked) const {
    return touched(asked).data() ? cause : Status{};
}

StableView stableView(std::initializer_list<std::string_view> asked, bool query) {
    using Clock = std::chrono::steady_clock;
    // A replay of a live committer is waited for while it moves; after a moment, what it does not
    // touch is read as committed (it is, and stays so until it ends), and what it touches fails
    // once it stopped moving for the patience (a process stopped, or stuck in the kernel).
    constexpr auto kMoment = std::chrono::milliseconds(20);
    uint32_t waitedOn = 0;  // even: no replay waited on yet
    uint32_t progress = 0;
    Clock::time_point since, moved;
    std::shared_ptr<const Owed> live;
    for (bool first = true;; first = false) {
        if (!pageWhole(query && first ? Check::Query : Check::Start)) return {0, nullptr, {Error::Io, EBADF}};
        uint32_t v = seenWord(0).load();
        if (!(v & 1)) return {v, nullptr, {}};
        if (auto owed = cachedOwed(v)) return {v, owed, {}};
        if (v != waitedOn) {
            waitedOn = v;
            since = moved = Clock::now();
            progress = seenWord(7).load();
            live = nullptr;
        }
        // A replay runs. Wait for its end, and look whether its committer is still there: a
        // sequence left odd with the commit lock free is a replay its process did not finish.
        struct timespec tick {
            0, 2000000
        };
        // Counted while it waits, so that the replay's end wakes it: the kernel reads the
        // sequence, behind its own full barrier, only after the count moved. A wake missed all
        // the same would cost this wait its tick, nothing more.
        uint32_t* words = shared().words.load(std::memory_order_acquire);
        std::atomic_ref<uint32_t> waiters(words[kWaitersWord]);
        waiters.fetch_add(1);
        futex(&words[0], FUTEX_WAIT, v, &tick);
        bool cut = pageCut();
        if (!cut) waiters.fetch_sub(1);  // a page found cut is not touched again
        if (cut || seenWord(0).load() != v) continue;
        if (commitLockFree()) {
            Status s = finishInterruptedCommits();
            if (s.error == Error::TimedOut) continue;  // someone took the lock meanwhile
            if (!s.ok() && word(0).load() == v) return {v, noteOwed(v, s), {}};
            continue;
        }
        Clock::time_point now = Clock::now();
        if (uint32_t p = seenWord(7).load(); p != progress) {
            progress = p;
            moved = now;
        }
        if (now - since < kMoment) continue;
        if (!live) live = replayedBy(v);
        std::string_view touched = live->touched(asked);
        if (touched.data() == nullptr) return {v, nullptr, {}};
        if (now - moved >= kPatience) return {v, nullptr, live->cause.about(std::string(touched))};
    }
}

bool sequenceIs(uint32_t seen) { return seenWord(0).load() == seen; }

}  // namespace txfs
