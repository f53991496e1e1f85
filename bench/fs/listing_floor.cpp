// The floor that the find data's attributes set under a listing: reading a directory's names
// alone against reading them and one statx per entry (the fields the find data needs).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads the directory; with attributes, one statx per entry. Returns the entries seen.
long readDirectory(const std::string& dir, bool attributes) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long n = 0;
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (attributes) {
            struct statx sx;
            if (statx(dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) continue;
        }
        ++n;
    }
    closedir(d);
    return n;
}

double medianPerEntry(const std::string& dir, bool attributes, int rounds, long n) {
    std::vector<long long> times;
    for (int i = 0; i < rounds; ++i) {
        long long start = nowNs();
        if (readDirectory(dir, attributes) != n) std::abort();
        times.push_back(nowNs() - start);
    }
    std::sort(times.begin(), times.end());
    return static_cast<double>(times[times.size() / 2]) / static_cast<double>(n);
}

}  // namespace

int main() {
    bool quick = std::getenv("VELLIS_BENCH_QUICK") && std::string(std::getenv("VELLIS_BENCH_QUICK")) == "1";
    char tmpl[] = "/tmp/vellis-bench-floor-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::printf("listing floor: names alone against names + one statx per entry\n");
    std::printf("%-30s %12s %12s %8s\n", "entries", "+ statx", "names", "ratio");
    std::vector<long> sizes = quick ? std::vector<long>{1000, 10000} : std::vector<long>{1000, 10000, 100000};
    for (long n : sizes) {
        std::string dir = root + "/d" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        for (long i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/entry-%06ld", i);
            int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
        int rounds = n >= 100000 ? 7 : 11;
        readDirectory(dir, true);  // warm the caches once
        double names = 0, withStat = 0;
        // Interleaved: each side's median over its own rounds, taken in turns.
        for (int pass = 0; pass < 2; ++pass) {
            names += medianPerEntry(dir, false, rounds, n) / 2;
            withStat += medianPerEntry(dir, true, rounds, n) / 2;
        }
        std::printf("%-30ld %9.1f ns %9.1f ns %7.2fx\n", n, withStat, names, withStat / names);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
    rmdir(root.c_str());
    return 0;
}
