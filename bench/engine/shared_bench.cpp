// Figures of the engine that every process of the user shares: an untouched-path query, commit
// throughput of 8 threads, and how long plain readers see a replay's changes arrive one by one.
// Uses the public API only, so that bench/engine/compare.sh can build it against an older engine
// and print both side by side. VELLIS_BENCH_QUICK=1 asks for a short pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "txfs/txfs.h"

namespace {

using Clock = std::chrono::steady_clock;
bool quick = false;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool writeNew(txfs::Transaction& tx, const std::string& path, const std::string& data) {
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::CreateAlways;
    txfs::OpenResult res;
    if (!txfs::open(tx, path, req, res).ok()) return false;
    bool good = write(res.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(res.fd);
    return good;
}

// Nanoseconds per stat of a committed file the transaction never touched, best of five rounds.
void benchQuery(const std::string& base) {
    std::string file = base + "/query/untouched";
    mkdir((base + "/query").c_str(), 0755);
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    auto tx = txfs::begin(0, "query");
    const int n = quick ? 20000 : 200000;
    double bestNs = 1e30, plainNs = 1e30;
    for (int round = 0; round < 5; ++round) {
        txfs::Info info;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) txfs::stat(*tx, file, info);
        bestNs = std::min(bestNs, since(t0) * 1e9 / n);
        struct stat st;
        t0 = Clock::now();
        for (int i = 0; i < n; ++i) lstat(file.c_str(), &st);
        plainNs = std::min(plainNs, since(t0) * 1e9 / n);
    }
    txfs::rollback(*tx);
    printf("query: stat of an untouched path            %9.1f ns   (lstat %6.1f ns, %.2fx)\n", bestNs, plainNs,
           bestNs / plainNs);
}

// 8 threads, each committing small transactions that overwrite a file of its own.
void benchThroughput(const std::string& base) {
    const int threads = 8, each = quick ? 100 : 1000;
    std::string dir = base + "/throughput";
    mkdir(dir.c_str(), 0755);
    std::atomic<int> failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::string path = dir + "/t" + std::to_string(t);
            for (int i = 0; i < each; ++i) {
                auto tx = txfs::begin(0, "throughput");
                if (!writeNew(*tx, path, std::to_string(i)) || !txfs::commit(*tx).ok()) ++failed;
            }
        });
    for (auto& th : pool) th.join();
    double s = since(t0);
    printf("throughput: %d threads x %d commits             %9.0f commits/s (%d failed)\n", threads, each,
           threads * each / s, failed.load());

    // The bound: the same threads, each by the careful recipe (temporary file, fsync, rename,
    // fsync of the folder), which is as few flushes as a durable replacement can make.
    t0 = Clock::now();
    pool.clear();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::string path = dir + "/r" + std::to_string(t), tmp = path + ".tmp";
            for (int i = 0; i < each; ++i) {
                int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
                std::string v = std::to_string(i);
                if (fd < 0 || write(fd, v.data(), v.size()) < 0 || fsync(fd) != 0) ++failed;
                close(fd);
                rename(tmp.c_str(), path.c_str());
                int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                fsync(dfd);
                close(dfd);
            }
        });
    for (auto& th : pool) th.join();
    s = since(t0);
    printf("throughput: the same by the recipe                %9.0f replacements/s\n", threads * each / s);
}

// A plain reader polls the first and the last of n replaced files; the replay window is the time
// from seeing the first replaced to seeing the last, the median of a few commits.
void benchReplayWindow(const std::string& base) {
    for (int n : {1, 10, 100, 1000}) {
        std::string dir = base + "/window" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < n; ++i) close(open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
        std::string first = dir + "/f0", last = dir + "/f" + std::to_string(n - 1);
        std::vector<double> windows;
        for (int round = 0; round < (quick ? 3 : 9); ++round) {
            struct stat st;
            lstat(first.c_str(), &st);
            ino_t firstIno = st.st_ino;
            lstat(last.c_str(), &st);
            ino_t lastIno = st.st_ino;
            std::atomic<bool> ready{false}, done{false};
            double window = -1;
            std::thread poller([&] {
                ready = true;
                Clock::time_point sawFirst{};
                bool seenFirst = false;
                struct stat now;
                while (!done.load(std::memory_order_relaxed)) {
                    if (!seenFirst && lstat(first.c_str(), &now) == 0 && now.st_ino != firstIno) {
                        sawFirst = Clock::now();
                        seenFirst = true;
                    }
                    if (seenFirst && lstat(last.c_str(), &now) == 0 && now.st_ino != lastIno) {
                        window = std::chrono::duration<double>(Clock::now() - sawFirst).count();
                        return;
                    }
                }
            });
            while (!ready) std::this_thread::yield();
            auto tx = txfs::begin(0, "window");
            for (int i = 0; i < n; ++i) writeNew(*tx, dir + "/f" + std::to_string(i), std::to_string(round));
            txfs::commit(*tx);
            done = true;
            poller.join();
            if (window >= 0) windows.push_back(window);
        }
        std::sort(windows.begin(), windows.end());
        double median = windows.empty() ? 0 : windows[windows.size() / 2];
        printf("replay window: %4d entries                    %9.3f ms (median of %zu)\n", n, median * 1e3,
               windows.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    quick = getenv("VELLIS_BENCH_QUICK") && std::string(getenv("VELLIS_BENCH_QUICK")) == "1";
    std::string only = argc > 1 ? argv[1] : "";
    char tmpl[] = "/var/tmp/vellis-shared-bench-XXXXXX";
    std::string base = mkdtemp(tmpl);
    std::string state = base + "/state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    if (only.empty() || only == "query") benchQuery(base);
    if (only.empty() || only == "throughput") benchThroughput(base);
    if (only.empty() || only == "window") benchReplayWindow(base);
    std::string cmd = "rm -rf '" + base + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
