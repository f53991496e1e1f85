// What a query costs below the JNI steps: the Win32 layer's attribute query and its open with no
// access (getLastModified's three calls), each over 2,000 files, against the lstat under them,
// and how many allocations each query makes.
// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "winapi/windows.h"

// Every allocation of the process, counted: a query should make none.
long allocations = 0;
// Counts calls, not bytes. The standard operator new[] forwards here, so arrays and containers are
// counted too, while direct calls to malloc are not. malloc(0) may return null, which would look
// like exhaustion, so a request for 0 bytes asks for 1.
void* operator new(size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete, with and
// without a size, must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One row of the table. Each element of times is the duration of a whole round over the files, not
// of a single query.
struct Side {
    const char* name;
    std::function<long(size_t)> query;  // one query of the i-th file
    std::vector<long long> times;
    long allocated = 0;  // in the measured rounds
};

}  // namespace

int main() {
    bool quick = std::getenv("VELLIS_BENCH_QUICK") && std::string(std::getenv("VELLIS_BENCH_QUICK")) == "1";
    char tmpl[] = "/tmp/vellis-bench-query-XXXXXX";
    std::string root = mkdtemp(tmpl);
    // A journal of its own, so that the user's is left alone.
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    mkdir((root + "/state").c_str(), 0700);
    const size_t count = quick ? 500 : 2000;
    std::vector<std::string> plain;
    std::vector<std::u16string> wide, missing;
    mkdir((root + "/q").c_str(), 0755);
    for (size_t i = 0; i < count; ++i) {
        plain.push_back(root + "/q/q" + std::to_string(i));
        int fd = open(plain.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        // Widens byte by byte, which is right only while the path is ASCII.
        wide.emplace_back(plain.back().begin(), plain.back().end());
        missing.push_back(wide.back() + u"-missing");
    }
    // A writable array, since the description parameter is a pointer to non-const characters and a
    // literal would not convert to it.
    static WCHAR description[] = u"bench";
    // tx never gets a change, while changed holds one created file. The two attribute rows differ
    // only in that, and neither transaction is committed.
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, description);
    HANDLE changed = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, description);
    std::u16string staged = u"/staged";
    staged.insert(0, std::u16string(root.begin(), root.end()));
    HANDLE made = CreateFileTransactedW(reinterpret_cast<LPCWSTR>(staged.c_str()), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, changed, nullptr, nullptr);
    if (tx == INVALID_HANDLE_VALUE || changed == INVALID_HANDLE_VALUE || made == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(made);
    usleep(20000);  // past a tick of the coarse clock: the flag cache keeps what it reads

    auto attributes = [&](HANDLE t) {
        // t is captured by value because the outer lambda's parameter is gone by the time the
        // query runs; wide belongs to main and outlives it.
        return [&, t](size_t i) -> long {
            WIN32_FILE_ATTRIBUTE_DATA d;
            return GetFileAttributesTransactedW(reinterpret_cast<LPCWSTR>(wide[i].c_str()), GetFileExInfoStandard, &d,
                                                t);
        };
    };
    // lstat has to stay first: the report takes the first side's time as the divisor for the
    // others.
    std::vector<Side> sides = {
        {"lstat",
         [&](size_t i) -> long {
             struct stat st;
             return lstat(plain[i].c_str(), &st);
         }},
        {"GetFileAttributesTransactedW", attributes(tx)},
        {"  in a transaction with a change", attributes(changed)},
        {"  of a missing file",
         [&](size_t i) -> long {
             WIN32_FILE_ATTRIBUTE_DATA d;
             return GetFileAttributesTransactedW(reinterpret_cast<LPCWSTR>(missing[i].c_str()), GetFileExInfoStandard,
                                                 &d, tx);
         }},
        {"open with no access, GetFileTime, close",
         [&](size_t i) -> long {
             HANDLE h = CreateFileTransactedW(reinterpret_cast<LPCWSTR>(wide[i].c_str()), 0, 7, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr, tx, nullptr, nullptr);
             FILETIME written;
             long ok = GetFileTime(h, nullptr, nullptr, &written);
             return ok + CloseHandle(h);
         }},
    };
    long sink = 0;
    int rounds = quick ? 5 : 21;
    // Every side runs once in each round, so slow drift of the machine falls on all of them alike.
    // A quick run makes 6 passes and keeps 5.
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up
        for (Side& s : sides) {
            long before = allocations;
            long long start = nowNs();
            for (size_t i = 0; i < count; ++i) sink += s.query(i);
            if (round >= 0) {
                s.times.push_back(nowNs() - start);
                s.allocated += allocations - before;
            }
        }
    }
    std::printf("queries below the JNI steps, over %zu files, medians of %d interleaved rounds\n", count, rounds);
    std::printf("%-44s %12s %8s %12s\n", "case", "per query", "/ lstat", "allocations");
    double floor = 0;
    for (Side& s : sides) {
        std::sort(s.times.begin(), s.times.end());
        // The number of rounds is odd, so the middle element is the true median: index 10 of 21,
        // or 2 of 5.
        double perQuery = static_cast<double>(s.times[s.times.size() / 2]) / static_cast<double>(count);
        // Zero means not yet set, so only the first row sets it and that row prints 1.00x.
        if (floor == 0) floor = perQuery;
        // In a full run the divisor is 2000 * 21 = 42,000 queries, so 21,000 allocations would
        // print as 0.50.
        double allocated = static_cast<double>(s.allocated) / static_cast<double>(count * static_cast<size_t>(rounds));
        std::printf("%-44s %9.1f ns %7.2fx %12.2f\n", s.name, perQuery, perQuery / floor, allocated);
    }
    // Both transactions are closed before the folder holding their journal is removed.
    CloseHandle(changed);
    CloseHandle(tx);
    std::string cmd = "rm -rf '" + root + "'";
    // Testing sink gives the summed results a use, so the compiler cannot discard them as dead.
    if (std::system(cmd.c_str()) != 0 || sink == 42) std::perror("rm");
    return 0;
}
