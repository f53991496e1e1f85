// The attribute flags an entry carries, in its extended attribute, and the cache of those of
// committed entries, checked against their ctime (flagcache.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "txfs/txfs.h"

namespace txfs {

// The flags of the entry at `path` itself; `follow` for a path that names a kept descriptor.
uint32_t readFlags(const std::string& path, bool* supported, bool follow = false);
// The same for an entry named within an open directory; dirPath is that directory's path ending
// in '/', for kernels that cannot name the entry so.
uint32_t readFlagsAt(int dirFd, const char* name, const std::string& dirPath);
// An entry as the flag cache knows it: device (in the kernel's 32-bit form), inode and ctime.
struct FlagKey {
    uint32_t dev;
    uint64_t ino;
    struct timespec ctime;
};
uint32_t deviceOf(dev_t dev);
// The clock the flag cache's rule reads: read it before the entry is looked at.
struct timespec flagClock();
// The flags of a committed entry just lstat()ed, through a cache checked against its ctime;
// lookedAt is flagClock() from before the lstat.
uint32_t flagsOf(const std::string& physical, const struct stat& st, const struct timespec& lookedAt);
// The same for an entry of the given mode named within an open directory (as readFlagsAt).
uint32_t flagsAt(int dirFd, const char* name, const std::string& dirPath, mode_t mode, const FlagKey& k,
                 const struct timespec& lookedAt);
Status writeFlags(const std::string& path, uint32_t flags, bool follow = false);

}  // namespace txfs
