// Plain file steps the engine benchmarks time the engine against: a whole write and a folder's fsync.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace benchio {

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

}  // namespace benchio
