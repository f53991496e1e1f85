// System I/O helpers the engine shares: reading a file whole, fsyncing paths, listing a folder,
// the process's id.
// SPDX-License-Identifier: Apache-2.0
#include "sysio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace txfs {

// Kept in a page that the kernel empties in every child a fork makes, whichever call made it (an
// atfork handler misses the raw system call); where it cannot, asked every time.
pid_t processPid() {
    static pid_t* cached = [] {
#ifdef MADV_WIPEONFORK
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return static_cast<pid_t*>(nullptr);
        if (madvise(page, 4096, MADV_WIPEONFORK) == 0) return static_cast<pid_t*>(page);
        munmap(page, 4096);
#endif
        return static_cast<pid_t*>(nullptr);
    }();
    if (!cached) return getpid();
    std::atomic_ref<pid_t> known(*cached);
    pid_t pid = known.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        known.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool readWhole(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

int syncOne(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? 0 : errno;  // a symbolic link has nothing to sync
    int r = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r == EINVAL ? 0 : r;
}

int syncPaths(const std::vector<std::string>& paths) {
    int first = 0;
    for (const std::string& p : paths)
        if (int e = syncOne(p); e && e != ENOENT && !first) first = e;
    return first;
}

std::vector<std::string> namesIn(const std::string& dir, int* error) {
    std::vector<std::string> names;
    if (error) *error = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        if (error) *error = errno;
        return names;
    }
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names.push_back(n);
    }
    closedir(d);
    return names;
}

}  // namespace txfs
