// The commit's crash and stop points, in the engine's test build only (see crashpoints.h).
// SPDX-License-Identifier: Apache-2.0
#include "crashpoints.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace txfs {

#ifdef VELLIS_TXFS_TEST_HOOKS
void crashPoint() {
    static const long target = [] {
        const char* v = getenv("VELLIS_TXFS_CRASH_AT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    static const long stopAt = [] {
        const char* v = getenv("VELLIS_TXFS_STOP_AT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    static std::atomic<long> seen{0};
    long n = ++seen;
    if (target > 0 && n == target) _exit(77);
    if (stopAt > 0 && n == stopAt) raise(SIGSTOP);
}

void heldPoint() {
    static const bool stop = [] {
        const char* v = getenv("VELLIS_TXFS_STOP_AT");
        return v && strcmp(v, "held") == 0;
    }();
    if (stop) raise(SIGSTOP);
}
#endif

}  // namespace txfs
