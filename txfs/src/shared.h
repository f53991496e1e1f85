// What the processes of one user share (shared.cpp; the state page's words statepage.cpp): the
// commit lock, the visibility sequence readers check around every look at the tree, what a commit
// leaves pending or undurable, and the lock slots of the lock table.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "txfs/txfs.h"

namespace txfs {

// Opens the journal's lock file and maps its state page, its blocks allocated first; without them
// the engine serves this process alone. NoSpace when the disk has no block for the page;
// AccessDenied, with `problem` naming both versions, for a page of a layout this build does not share.
Status startShared(const std::string& journal, std::string& problem);
// Whether the state page was cut short under the process: then every look at the tree fails.
bool pageCut();
// The same, asked by a commit: it relies on any check of its thread in the same tick.
bool pageCutAtCommit();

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

// A benchmark's watch on the commit lock, none unless one is set: told the CLOCK_MONOTONIC time
// at which a take is asked for, gets the lock, and is about to let it go, so that the time held
// and the handoff between processes can be told apart. The release build keeps it: unset, it
// costs one load per take.
enum class LockMoment { Asked, Took, Freeing };
using CommitLockWatch = void (*)(LockMoment, int64_t ns);
void watchCommitLock(CommitLockWatch watch);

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
// A query may rely on the check of the state page that a query before it made (statepage.cpp).
StableView stableView(std::initializer_list<std::string_view> asked, bool query = false);
bool sequenceIs(uint32_t seen);
void replayStarts();
// Each step of a replay says so: a reader waiting on it sees its committer is alive.
void replayProgressed();
void replayEnds();
bool replayUnfinished();
// Whether a commit record may be waiting for its replay (set around every commit point).
void setPending(bool on);
bool commitPending();
// The same, relying on any check of the state page its thread made in the same tick: a commit
// once it holds the commit lock, and a begin.
bool commitStillPending();
// What a commit leaves for the next to make durable before that one changes anything: the
// removal of finished records from the journal folder, done markers in a process's commit log.
// Under the commit lock; the token to give madeDurable() once it is durable.
uint32_t leaveUndurable(bool folder, const std::string& logOf);
struct Undurable {
    uint32_t token = 0;
    bool folder = false;
    std::string logOf;  // the process whose log it is, empty for none
};
Undurable undurable();
void madeDurable(uint32_t token);

// Runs a look at the tree (query) or a change again until no replay ran in between. A change
// that went through stands: it met the committing transaction's locks where it touched the same
// entries, so a retry is only needed for one that failed on what it saw. `paths` are what the
// call names, refused while an unfinished replay still has to change them.
// The sequence a call of this thread looks at the tree under, odd for none: a look made in the
// call stays true of the library's commits while the sequence has not moved.
inline thread_local uint32_t callSequence = 1;
inline bool noReplaySinceCallBegan() { return !(callSequence & 1) && sequenceIs(callSequence); }

template <typename F>
Status consistently(bool query, std::initializer_list<std::string_view> paths, F&& f) {
    struct Restore {
        uint32_t was = callSequence;
        ~Restore() { callSequence = was; }
    } restore;
    for (;;) {
        StableView view = stableView(paths, query);
        if (!view.refused.ok()) return view.refused;
        if (view.owed)
            if (Status s = view.owed->blocks(paths); !s.ok()) return s;
        callSequence = view.seq;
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

}  // namespace txfs
