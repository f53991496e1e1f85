// The engine's invariants as checks: assertions of the debug and sanitizer builds (none in the
// release build), the lock a caller must hold, and the one order in which the engine's locks nest.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Lock order. A thread that holds several of the engine's locks took them in this order, top
// first, and takes none above one it holds:
//
//   1. Transaction::mutex     (transaction.h)  a transaction's own work
//   2. the commit lock        (shared.cpp)     CommitLock: commitMutex, then the kernel's slot
//   3. the commit log         (commitlog.cpp)  its places and descriptor
//   4. the process's stage    (stagefile.cpp)  the stage file and the process's id
//   5. the journal            (journal.cpp)    its folder, set up again when it was removed
//   6. leaves, under which nothing else is taken: Engine::mutex (locks.cpp), the commit line
//      (commit.cpp), the owed and replayed caches (statepage.cpp), the flag cache's writer
//      (flagcache.cpp), the descriptor registry (descriptors.cpp), the GUID source
//      (transaction.cpp), the set of records told once (recovery.cpp), and the Win32 layer's
//      diagnostics queue.
//
// One edge goes against it: a start-up that sets up the journal (5) recovers under the commit
// lock (2). It only tries that lock for kPatience and goes on without recovering, so a thread
// that holds 2 and waits below for 5 holds it up no longer than that.
//
// A report (diagnostics.h) may be made under any of them: the sink takes only its own leaf.

#if defined(VELLIS_ASSERTS)
#define TXFS_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::txfs::assertionFailed(#condition, __FILE__, __LINE__))
#else
#define TXFS_ASSERT(condition) static_cast<void>(0)
#endif

namespace txfs {

[[noreturn]] inline void assertionFailed(const char* condition, const char* file, int line) {
    fprintf(stderr, "vellis: %s:%d: invariant broken: %s\n", file, line, condition);
    abort();
}

// Whether the calling thread holds m. std::mutex has no owner to ask, but glibc records the
// owner's thread id in every mutex it locks, a normal one too; elsewhere nothing is checked.
template <typename Mutex>
bool heldHere(Mutex& m) {
#if defined(__GLIBC__)
    return m.native_handle()->__data.__owner == gettid();
#else
    (void)m;
    return true;
#endif
}

// std::timed_mutex::try_lock_until, as ThreadSanitizer must see it: GCC 12's does not intercept
// pthread_mutex_clocklock, under the timed wait, so it would take every later unlock for one of
// a free mutex and miss the order the lock gives. Told around the call, it sees the lock taken.
template <typename Clock, typename Duration>
bool lockBefore(std::timed_mutex& m, const std::chrono::time_point<Clock, Duration>& until) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(m.native_handle(), __tsan_mutex_try_lock);
    bool taken = m.try_lock_until(until);
    __tsan_mutex_post_lock(m.native_handle(), __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
    return taken;
#else
    return m.try_lock_until(until);
#endif
}

}  // namespace txfs
