// What the engine benchmarks share: the plain file steps they time the engine against (a whole
// write, a folder's fsync), a commit of files through the engine, and processes started together.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace benchio {

// The content of every file the benchmarks write.
inline char block[4096];

inline void writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0) abort();
        data += w;
        n -= static_cast<size_t>(w);
    }
}

inline void fsyncPath(const std::string& p) {
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) abort();
    fsync(fd);
    close(fd);
}

// A folder there to work in; a full file system says so rather than failing later with a file
// that cannot be found.
inline void makeFolder(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "bench: %s: %s\n", dir.c_str(), strerror(errno));
        abort();
    }
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One transaction writing a block to each of `names` in `dir` (new, or replacing what is there)
// and committing.
inline void commitFiles(const std::string& dir, const std::vector<std::string>& names) {
    auto tx = txfs::begin(0, "bench");
    if (!tx) abort();
    for (const std::string& n : names) {
        txfs::OpenRequest req;
        req.write = true;
        req.disposition = txfs::Disposition::CreateAlways;
        txfs::OpenResult res;
        if (!txfs::open(*tx, dir + "/" + n, req, res).ok()) abort();
        writeAll(res.fd, block, sizeof block);
        txfs::closeDescriptor(res.fd);  // as the library's CloseHandle gives it back
    }
    if (!txfs::commit(*tx).ok()) abort();
}

// `procs` child processes, each readied by `ready(p)` outside the measured window, then started
// together once all are ready, so that their windows are one; what each `run(p)` counted, in the
// order the children finish.
inline std::vector<long> startTogether(int procs, const std::function<void(int)>& ready,
                                       const std::function<long(int)>& run) {
    int counts[2], readied[2], go[2];
    if (pipe(counts) != 0 || pipe(readied) != 0 || pipe(go) != 0) abort();
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            close(counts[0]);
            close(readied[0]);
            close(go[1]);
            ready(p);
            char c = 1;
            if (write(readied[1], &c, 1) != 1) _exit(1);
            // The parent's closing of `go` is the start.
            while (read(go[0], &c, 1) > 0) {
            }
            long n = run(p);
            if (write(counts[1], &n, sizeof n) != sizeof n) _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(counts[1]);
    close(readied[1]);
    close(go[0]);
    char c;
    for (int p = 0; p < procs; ++p)
        if (read(readied[0], &c, 1) != 1) abort();
    close(go[1]);
    std::vector<long> all;
    long n;
    while (read(counts[0], &n, sizeof n) == sizeof n) all.push_back(n);
    close(counts[0]);
    close(readied[0]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    return all;
}

}  // namespace benchio
