// What one lock costs while many are held: an acquire and release of one entry's write lock beside
// 1,000 / 10,000 / 100,000 locks held by this process, and beside another process holding 100,000.
// Calls the engine's lock functions directly (the same in older engines, so lock_compare.sh can build
// it against one). Prints "case: nanoseconds"; VELLIS_BENCH_QUICK=1 asks for a short pass, and
// arguments, when given, are the counts to hold (the largest is also the other process's).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "locks.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes n write locks in one transaction, a hundred entries a folder, as a big transaction would.
txfs::TransactionPtr holdMany(int n, const char* tag, double& perLockNs) {
    txfs::TransactionPtr tx = txfs::begin(0, "holder");
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::string path =
            std::string("/bench-locks/") + tag + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
        if (!txfs::acquire(*tx, path, txfs::LockKind::Write, false).ok()) {
            fprintf(stderr, "lock %d of %d refused\n", i, n);
            exit(1);
        }
    }
    perLockNs = n ? since(t0) * 1e9 / n : 0;
    return tx;
}

// Nanoseconds of one acquire and release of a lock nobody holds: the median of five rounds.
double acquireAndRelease() {
    txfs::TransactionPtr tx = txfs::begin(0, "probe");
    std::vector<double> rounds;
    int next = 0;
    for (int round = 0; round < 5; ++round) {
        int ops = 0;
        auto t0 = Clock::now();
        while (ops < 20000 && (ops < 20 || since(t0) < 0.1)) {
            std::string path = "/bench-locks/probe/f" + std::to_string(next++);
            if (!txfs::acquire(*tx, path, txfs::LockKind::Write, false).ok()) {
                fprintf(stderr, "probe lock refused\n");
                exit(1);
            }
            txfs::releaseLocks(*tx);
            ++ops;
        }
        rounds.push_back(since(t0) * 1e9 / ops);
    }
    txfs::rollback(*tx);
    std::sort(rounds.begin(), rounds.end());
    return rounds[2];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = getenv("VELLIS_BENCH_QUICK") != nullptr;
    std::vector<int> sizes = quick ? std::vector<int>{1000, 10000} : std::vector<int>{1000, 10000, 100000};
    if (argc > 1) sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
    std::sort(sizes.begin(), sizes.end());
    // A journal of its own, which nobody else's locks are in.
    char state[] = "/tmp/vellis-lock-bench-XXXXXX";
    if (!mkdtemp(state)) return 1;
    setenv("XDG_STATE_HOME", state, 1);
    const int other = sizes.back();
    // The other process starts before this one touches the engine, so that they share nothing
    // but the journal.
    int go[2], ready[2], done[2];
    if (pipe(go) != 0 || pipe(ready) != 0 || pipe(done) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        close(ready[0]);
        close(done[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);  // not while this process measures its own
        double perLock = 0;
        txfs::TransactionPtr tx = holdMany(other, "other", perLock);
        c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        while (read(done[0], &c, 1) > 0) {
        }
        txfs::rollback(*tx);
        _exit(0);
    }
    close(go[0]);
    close(ready[1]);
    close(done[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("locks: acquire and release, nothing held:               %10.0f ns\n", acquireAndRelease());
    for (int n : sizes) {
        double perLock = 0;
        txfs::TransactionPtr tx = holdMany(n, ("own" + std::to_string(n)).c_str(), perLock);
        double ns = acquireAndRelease();
        printf("locks: acquire and release beside %6d held here:      %10.0f ns   (taking them: %.0f ns each)\n", n, ns,
               perLock);
        txfs::rollback(*tx);
    }
    char c = 'g';
    if (write(go[1], &c, 1) != 1 || read(ready[0], &c, 1) != 1) return 1;
    printf("locks: acquire and release beside %6d held elsewhere: %10.0f ns\n", other, acquireAndRelease());
    close(done[1]);
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(state);
    return 0;
}
