// The commit lock between processes committing one-file transactions, each in a folder of its own:
// how long a commit holds the lock, how long the lock takes to pass from one holder to the next,
// and where each process's time goes. Prints one table row per process count; figures only.
//
// handoff_bench DIR SECONDS TURNS P...   the journal in DIR/state, so on DIR's file system
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_io.h"
#include "shared.h"
#include "txfs/txfs.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchio::makeFolder;
using benchio::median;

struct Moment {
    int64_t ns;
    txfs::LockMoment what;
};

// Each process's moments, in a shared mapping the parent reads once the children are gone.
constexpr size_t kMostMoments = 1 << 20;
struct Slice {
    size_t count;
    Moment at[kMostMoments];
};
Slice* mine = nullptr;

void noteMoment(txfs::LockMoment what, int64_t ns) {
    if (mine->count < kMostMoments) mine->at[mine->count++] = {ns, what};
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One take of the lock by one process.
struct Hold {
    int64_t asked, took, freeing;
    int proc;
};

// What one turn measured; times in microseconds, shares of the turn's span in percent.
struct Turn {
    double rate = 0;                              // commits per second, all processes together
    double held = 0, handoff = 0, handoff90 = 0;  // medians (and the 90th percentile of handoffs)
    double wait = 0, outside = 0;                 // per take: asked to took; freeing to next asked
    double heldShare = 0, handoffShare = 0, freeShare = 0;
    double contended = 0;  // takes asked for while another held the lock
    double fewest = 0;     // the fewest commits of one process, against the mean
};

Turn measure(const std::string& base, int procs, double seconds, Slice* slices) {
    makeFolder(base);
    auto dirOf = [&](int p) { return base + "/p" + std::to_string(p); };
    auto commitOne = [](const std::string& dir, long i) { benchio::commitFiles(dir, {"n" + std::to_string(i)}); };
    std::vector<long> counts = benchio::startTogether(
        procs,
        [&](int p) {
            std::string dir = dirOf(p);
            makeFolder(dir);
            commitOne(dir, -1);  // the engine started and the folder known before the window
            mine = &slices[p];
            mine->count = 0;
        },
        [&](int p) {
            std::string dir = dirOf(p);
            txfs::watchCommitLock(noteMoment);
            long n = 0;
            auto until = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < until) commitOne(dir, n++);
            txfs::watchCommitLock(nullptr);
            return n;
        });
    long total = 0, fewest = -1;
    for (long n : counts) {
        total += n;
        fewest = fewest < 0 ? n : std::min(fewest, n);
    }

    // Each process's takes, whole ones only (a take that gave up has no Took).
    std::vector<Hold> holds;
    std::vector<double> outside;
    for (int p = 0; p < procs; ++p) {
        const Slice& s = slices[p];
        int64_t asked = -1, took = -1, lastFreeing = -1;
        for (size_t i = 0; i < s.count; ++i) {
            const Moment& m = s.at[i];
            switch (m.what) {
                case txfs::LockMoment::Asked:
                    asked = m.ns, took = -1;
                    if (lastFreeing >= 0) outside.push_back((m.ns - lastFreeing) / 1e3);
                    break;
                case txfs::LockMoment::Took:
                    took = m.ns;
                    break;
                case txfs::LockMoment::Freeing:
                    if (asked >= 0 && took >= 0) holds.push_back({asked, took, m.ns, p});
                    asked = took = -1;
                    lastFreeing = m.ns;
                    break;
            }
        }
    }
    std::sort(holds.begin(), holds.end(), [](const Hold& a, const Hold& b) { return a.took < b.took; });
    Turn t;
    t.rate = static_cast<double>(total) / seconds;
    // A lock that lets some takers pass others again and again shows as one process far behind.
    if (total > 0) t.fewest = 100.0 * static_cast<double>(fewest) * procs / static_cast<double>(total);
    if (holds.size() < 2) return t;
    std::vector<double> held, handoff, wait;
    double heldSum = 0, handoffSum = 0;
    int contended = 0;
    for (size_t i = 0; i < holds.size(); ++i) {
        const Hold& h = holds[i];
        held.push_back((h.freeing - h.took) / 1e3);
        wait.push_back((h.took - h.asked) / 1e3);
        heldSum += h.freeing - h.took;
        if (i == 0) continue;
        const Hold& before = holds[i - 1];
        // Waiting when the last holder let go: the gap up to its own return is the handoff.
        if (h.asked < before.freeing) {
            handoff.push_back((h.took - before.freeing) / 1e3);
            handoffSum += h.took - before.freeing;
            ++contended;
        }
    }
    double span = static_cast<double>(holds.back().freeing - holds.front().took);
    t.held = median(held);
    t.handoff = median(handoff);
    t.handoff90 = percentile(handoff, 0.9);
    t.wait = median(wait);
    t.outside = median(outside);
    t.heldShare = 100 * heldSum / span;
    t.handoffShare = 100 * handoffSum / span;
    t.freeShare = 100 - t.heldShare - t.handoffShare;
    t.contended = 100.0 * contended / static_cast<double>(holds.size() - 1);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 5) {
        fprintf(stderr, "usage: handoff_bench DIR SECONDS TURNS P...\n");
        return 2;
    }
    memset(benchio::block, 'v', sizeof benchio::block);
    std::string dir = argv[1];
    makeFolder(dir);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    double seconds = atof(argv[2]);
    int turns = atoi(argv[3]);
    std::vector<int> counts;
    for (int i = 4; i < argc; ++i) counts.push_back(atoi(argv[i]));
    int most = *std::max_element(counts.begin(), counts.end());
    size_t bytes = sizeof(Slice) * static_cast<size_t>(most);
    auto* slices = static_cast<Slice*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (slices == MAP_FAILED) abort();

    printf(
        "| processes | commits/s | held, µs | handoff, µs (90th) | wait, µs | outside the lock, µs |"
        " held | in handoff | free | takes that waited | fewest commits of a process |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (int p : counts) {
        std::vector<Turn> all;
        for (int t = 0; t < turns; ++t) {
            std::string turn = dir + "/t" + std::to_string(p) + "-" + std::to_string(t);
            all.push_back(measure(turn, p, seconds, slices));
            std::filesystem::remove_all(turn);
        }
        auto med = [&](double Turn::*field) {
            std::vector<double> v;
            for (const Turn& t : all) v.push_back(t.*field);
            return median(v);
        };
        printf(
            "| %d | %.0f | %.1f | %.1f (%.1f) | %.1f | %.1f | %.0f%% | %.0f%% | %.0f%% | %.0f%% | %.0f%% of the mean "
            "|\n",
            p, med(&Turn::rate), med(&Turn::held), med(&Turn::handoff), med(&Turn::handoff90), med(&Turn::wait),
            med(&Turn::outside), med(&Turn::heldShare), med(&Turn::handoffShare), med(&Turn::freeShare),
            med(&Turn::contended), med(&Turn::fewest));
    }
    munmap(slices, bytes);
    return 0;
}
