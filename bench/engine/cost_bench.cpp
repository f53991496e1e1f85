// The engine's own cost per commit beside the careful recipe and the device floor: medians of
// interleaved rounds, throughput of several processes, and a fixed number of operations of one
// kind for bench/engine/cost.sh to count system calls over.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_io.h"
#include "txfs/txfs.h"

namespace {

using Clock = std::chrono::steady_clock;
char block[4096];

using benchio::fsyncPath;
using benchio::writeAll;

// The careful way to put a file in place durably: temporary file, fsync, rename, fsync folder.
void recipe(const std::string& dir, const std::string& name) {
    std::string tmp = dir + "/" + name + ".tmp";
    int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    writeAll(fd, block, sizeof block);
    fsync(fd);
    close(fd);
    if (rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) abort();
    fsyncPath(dir);
}

// One transaction writing `names` (new, or replacing what is there) and committing.
void commitFiles(const std::string& dir, const std::vector<std::string>& names) {
    auto tx = txfs::begin(0, "cost");
    if (!tx) abort();
    for (const std::string& n : names) {
        txfs::OpenRequest req;
        req.write = true;
        req.disposition = txfs::Disposition::CreateAlways;
        txfs::OpenResult res;
        if (!txfs::open(*tx, dir + "/" + n, req, res).ok()) abort();
        writeAll(res.fd, block, sizeof block);
        close(res.fd);
    }
    if (!txfs::commit(*tx).ok()) abort();
}

// A folder of its own for the `i`th operation in `dir`.
std::string newFolder(const std::string& dir, int i) {
    std::string sub = dir + "/f" + std::to_string(i);
    if (mkdir(sub.c_str(), 0755) != 0) abort();
    return sub;
}

// Each operation of a kind, its `i`th time in `dir` (new names each time, but for overwrites).
using Operation = std::function<void(const std::string& dir, int i)>;

std::map<std::string, Operation> operations() {
    auto names = [](int i, int n) {
        std::vector<std::string> v;
        for (int k = 0; k < n; ++k) v.push_back("n" + std::to_string(i) + "-" + std::to_string(k));
        return v;
    };
    return {
        {"write+fdatasync",
         [](const std::string& dir, int) {
             int fd = open((dir + "/floor").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             if (fd < 0) abort();
             if (pwrite(fd, block, sizeof block, 0) != sizeof block) abort();
             fdatasync(fd);
             close(fd);
         }},
        {"new file+fsync",
         [](const std::string& dir, int i) {
             int fd = open((dir + "/new" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
             if (fd < 0) abort();
             writeAll(fd, block, sizeof block);
             fsync(fd);
             close(fd);
         }},
        {"folder fsync", [](const std::string& dir, int) { fsyncPath(dir); }},
        {"recipe, 1 new file", [](const std::string& dir, int i) { recipe(dir, "r" + std::to_string(i)); }},
        {"recipe, 1 file overwritten", [](const std::string& dir, int) { recipe(dir, "ro"); }},
        {"commit, 1 new file", [=](const std::string& dir, int i) { commitFiles(dir, names(i, 1)); }},
        {"commit, 10 new files", [=](const std::string& dir, int i) { commitFiles(dir, names(i, 10)); }},
        {"commit, 1 file overwritten", [](const std::string& dir, int) { commitFiles(dir, {"o"}); }},
        // A folder made for each one, so that the commit is the process's first there.
        {"recipe, 1 new file, new folder", [](const std::string& dir, int i) { recipe(newFolder(dir, i), "r"); }},
        {"commit, 1 new file, new folder",
         [](const std::string& dir, int i) { commitFiles(newFolder(dir, i), {"n"}); }},
    };
}

const std::vector<std::string> kRows = {"write+fdatasync",
                                        "new file+fsync",
                                        "folder fsync",
                                        "recipe, 1 new file",
                                        "commit, 1 new file",
                                        "commit, 10 new files",
                                        "recipe, 1 file overwritten",
                                        "commit, 1 file overwritten",
                                        "recipe, 1 new file, new folder",
                                        "commit, 1 new file, new folder"};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Medians in µs of `rounds` interleaved rounds of `each` operations of every kind, each kind in a
// folder of its own that its first, unmeasured operation has made known.
void latencies(const std::string& base, int rounds, int each) {
    auto ops = operations();
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, int> next;
    for (const std::string& k : kRows) {
        std::string dir = base + "/" + std::to_string(&k - &kRows[0]);
        mkdir(dir.c_str(), 0755);
        ops[k](dir, next[k]++);
    }
    for (int r = 0; r < rounds; ++r)
        for (const std::string& k : kRows) {
            std::string dir = base + "/" + std::to_string(&k - &kRows[0]);
            auto t0 = Clock::now();
            for (int i = 0; i < each; ++i) ops[k](dir, next[k]++);
            times[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / each);
        }
    double recipeNew = median(times["recipe, 1 new file"]), recipeOver = median(times["recipe, 1 file overwritten"]);
    double recipeNewFolder = median(times["recipe, 1 new file, new folder"]);
    printf("| operation | median µs | against the recipe per file |\n|---|---:|---:|\n");
    for (const std::string& k : kRows) {
        double m = median(times[k]);
        // Against the recipe once per file the commit puts in place.
        double against = k.find("overwritten") != std::string::npos  ? recipeOver
                         : k.find("10 new") != std::string::npos     ? 10 * recipeNew
                         : k.find("new folder") != std::string::npos ? recipeNewFolder
                                                                     : recipeNew;
        if (k.rfind("commit", 0) == 0)
            printf("| %s | %.1f | %.2fx |\n", k.c_str(), m, m / against);
        else
            printf("| %s | %.1f | |\n", k.c_str(), m);
    }
}

// Operations per second of `procs` processes doing one-file commits (or the recipe) for
// `seconds`, each in a folder of its own.
double throughput(const std::string& base, const std::string& kind, int procs, double seconds) {
    Operation op = operations()[kind];
    mkdir(base.c_str(), 0755);
    int fds[2];
    if (pipe(fds) != 0) abort();
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string dir = base + "/p" + std::to_string(p);
            mkdir(dir.c_str(), 0755);
            op(dir, -1);
            long n = 0;
            auto until = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < until) op(dir, static_cast<int>(n++));
            if (write(fds[1], &n, sizeof n) != sizeof n) _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(fds[1]);
    long total = 0, n;
    while (read(fds[0], &n, sizeof n) == sizeof n) total += n;
    close(fds[0]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    return static_cast<double>(total) / seconds;
}

}  // namespace

// cost_bench latency DIR ROUNDS EACH | cost_bench procs DIR SECONDS P... | cost_bench count DIR KIND N
int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    memset(block, 'v', sizeof block);
    if (argc < 3) {
        fprintf(stderr, "usage: cost_bench latency|procs|count DIR ...\n");
        return 2;
    }
    std::string mode = argv[1], dir = argv[2];
    mkdir(dir.c_str(), 0755);
    if (mode == "latency" && argc == 5) {
        latencies(dir, atoi(argv[3]), atoi(argv[4]));
    } else if (mode == "procs" && argc >= 5) {
        double seconds = atof(argv[3]);
        printf("| processes | commits/s, 1 new file each | recipe/s | ratio |\n|---:|---:|---:|---:|\n");
        for (int i = 4; i < argc; ++i) {
            int p = atoi(argv[i]);
            std::string sub = dir + "/procs" + std::to_string(p);
            mkdir(sub.c_str(), 0755);
            double ours = throughput(sub + "/c", "commit, 1 new file", p, seconds);
            double hand = throughput(sub + "/r", "recipe, 1 new file", p, seconds);
            printf("| %d | %.0f | %.0f | %.2fx |\n", p, ours, hand, ours / hand);
        }
    } else if (mode == "count" && argc == 5) {
        auto ops = operations();
        auto it = ops.find(argv[3]);
        if (it == ops.end()) return 2;
        it->second(dir, -1);  // the folder known to the process, the engine started
        for (int i = 0, n = atoi(argv[4]); i < n; ++i) it->second(dir, i);
    } else {
        return 2;
    }
    return 0;
}
