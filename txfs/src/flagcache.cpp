// The attribute flags kept in the user.DOSATTRIB extended attribute: reading and writing them,
// and the cache that spares a query the read while an entry's ctime says they cannot have moved.
// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "flags.h"
#include "invariants.h"
#include "sysio.h"

namespace txfs {

static constexpr const char* kFlagsXattr = "user.DOSATTRIB";

// Samba's text form is "0x" and hex digits; its binary form is not read (no flags).
static uint32_t parseFlags(char* buf, ssize_t n) {
    if (n <= 0) return 0;
    buf[n] = '\0';
    if (n >= 2 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X'))
        return static_cast<uint32_t>(strtoul(buf + 2, nullptr, 16));
    return 0;
}

uint32_t readFlags(const std::string& path, bool* supported, bool follow) {
    char buf[64];
    ssize_t n = (follow ? getxattr : lgetxattr)(path.c_str(), kFlagsXattr, buf, sizeof buf - 1);
    if (supported) *supported = n >= 0 || (errno != ENOTSUP && errno != EOPNOTSUPP);
    return parseFlags(buf, n);
}

uint32_t readFlagsAt(int dirFd, const char* name, const std::string& dirPath) {
    char buf[64];
#if defined(__x86_64__) && !defined(__ILP32__)
    // getxattrat(2) (Linux 6.13) names the entry from the open directory, so the directory's path
    // is not walked again; a kernel without it, or a filter that refuses it, gets the full path.
    constexpr long kGetxattrat = 464;
    struct {
        uint64_t value;
        uint32_t size;
        uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(buf), sizeof buf - 1, 0};
    static std::atomic<bool> unavailable{false};
    if (!unavailable.load(std::memory_order_relaxed)) {
        long n = syscall(kGetxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kFlagsXattr, &args, sizeof args);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return parseFlags(buf, n);
        if (errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
    }
#else
    (void)dirFd;
    (void)name;
#endif
    std::string physical = dirPath + name;
    return parseFlags(buf, lgetxattr(physical.c_str(), kFlagsXattr, buf, sizeof buf - 1));
}

// ---- The flag cache ----------------------------------------------------------------------------
// Reading the flags costs a system call as dear as the lstat itself. Every change of an extended
// attribute moves the entry's ctime, so flags read once stay right for as long as the ctime is the
// same, provided that no later change can be stamped with that same ctime again. That is so once
// the clock the file system stamps with had passed the ctime by one tick of the timestamps'
// granularity when the entry was looked at: a change after the look is stamped with that clock or
// a later one, truncated by less than a tick, so later than the ctime. The clock is the kernel's
// coarse one, which local file systems stamp with (a fine-grained stamp is never earlier). The
// granularity is read off the ctime itself: it is a multiple of the file system's, which is a
// power of ten of nanoseconds, or whole seconds, even ones on FAT. File systems that may take
// their stamps from another machine's clock, or whose kind is not known, get no cache.
//
// The rule rests on the clock not being stepped back across the ctime meanwhile, as the
// two-second age it replaces did.

namespace {

// One cached entry, read without a lock: `seq` is odd while a writer fills it, and a reader takes
// what it read only if `seq` was even and the same before and after.
struct FlagSlot {
    uint32_t seq;
    uint32_t dev;
    uint64_t ino;  // 0: empty
    int64_t sec;
    uint32_t nsec;
    uint32_t flags;
};
constexpr uint32_t kFlagSlotBits = 17;  // 4 MiB at most, touched only as far as used
constexpr uint32_t kFlagSlots = 1u << kFlagSlotBits;
constexpr uint32_t kProbes = 8;

struct FlagCache {
    FlagSlot* slots = static_cast<FlagSlot*>(std::calloc(kFlagSlots, sizeof(FlagSlot)));
    std::mutex writer;
    // Per device: 1 when its file system stamps with this machine's clock, 2 when not.
    struct Verdict {
        uint32_t dev;
        uint32_t value;
    };
    static constexpr size_t kDevices = 64;
    Verdict devices[kDevices] = {};
};

FlagCache& flagCache() {
    static FlagCache* c = new FlagCache;  // never destroyed: other threads may still look during exit
    return *c;
}

template <typename T>
T get(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
void put(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

uint32_t slotOf(uint32_t dev, uint64_t ino) {
    uint64_t h = (ino ^ (static_cast<uint64_t>(dev) << 40)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> (64 - kFlagSlotBits));
}

bool lookUp(FlagCache& c, const FlagKey& k, uint32_t& flags) {
    if (c.slots == nullptr) return false;
    uint32_t home = slotOf(k.dev, k.ino);
    for (uint32_t i = 0; i < kProbes; ++i) {
        FlagSlot& s = c.slots[(home + i) % kFlagSlots];
        uint32_t before = std::atomic_ref<uint32_t>(s.seq).load(std::memory_order_acquire);
        uint64_t ino = get(s.ino);
        uint32_t dev = get(s.dev);
        int64_t sec = get(s.sec);
        uint32_t nsec = get(s.nsec);
        uint32_t value = get(s.flags);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) != 0 || std::atomic_ref<uint32_t>(s.seq).load(std::memory_order_relaxed) != before)
            return false;
        if (ino == 0) return false;
        if (ino != k.ino || dev != k.dev) continue;
        if (sec != k.ctime.tv_sec || nsec != static_cast<uint32_t>(k.ctime.tv_nsec)) return false;
        flags = value;
        return true;
    }
    return false;
}

void write(FlagSlot& s, const FlagKey& k, uint32_t flags) {
    uint32_t seq = get(s.seq);
    TXFS_ASSERT((seq & 1) == 0);  // one writer at a time, under the cache's writer lock
    put(s.seq, seq + 1);
    std::atomic_thread_fence(std::memory_order_release);
    put(s.dev, k.dev);
    put(s.ino, k.ino);
    put(s.sec, static_cast<int64_t>(k.ctime.tv_sec));
    put(s.nsec, static_cast<uint32_t>(k.ctime.tv_nsec));
    put(s.flags, flags);
    std::atomic_ref<uint32_t>(s.seq).store(seq + 2, std::memory_order_release);
}

// Into the entry's own slot, a free one after it, or, when the run is full, over its first.
void remember(FlagCache& c, const FlagKey& k, uint32_t flags) {
    if (c.slots == nullptr) return;
    std::lock_guard<std::mutex> lock(c.writer);
    uint32_t home = slotOf(k.dev, k.ino);
    for (uint32_t i = 0; i < kProbes; ++i) {
        FlagSlot& s = c.slots[(home + i) % kFlagSlots];
        if (get(s.ino) == 0 || (get(s.ino) == k.ino && get(s.dev) == k.dev)) return write(s, k, flags);
    }
    write(c.slots[home], k, flags);
}

// The file systems known to stamp ctimes with this machine's clock and to move the ctime with
// every change of an extended attribute.
bool stampsLocally(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
        case 0x794C7630:  // overlayfs: its upper layer's stamps
            return true;
        default:
            return false;
    }
}

// Whether the device's file system qualifies; `fd` is open on an entry of that device.
bool deviceQualifies(FlagCache& c, uint32_t dev, int fd) {
    for (auto& d : c.devices) {
        uint32_t value = std::atomic_ref<uint32_t>(d.value).load(std::memory_order_acquire);
        if (value == 0) break;
        if (get(d.dev) == dev) return value == 1;
    }
    struct statfs fs;
    struct stat st;
    if (fstatfs(fd, &fs) != 0 || fstat(fd, &st) != 0 || deviceOf(st.st_dev) != dev) return false;
    bool local = stampsLocally(fs.f_type);
    std::lock_guard<std::mutex> lock(c.writer);
    for (auto& d : c.devices) {
        if (get(d.value) != 0 && get(d.dev) != dev) continue;
        if (get(d.value) == 0) {
            put(d.dev, dev);
            std::atomic_ref<uint32_t>(d.value).store(local ? 1 : 2, std::memory_order_release);
        }
        break;
    }
    return local;
}

bool deviceQualifies(FlagCache& c, uint32_t dev, const std::string& physical) {
    for (auto& d : c.devices) {
        uint32_t value = std::atomic_ref<uint32_t>(d.value).load(std::memory_order_acquire);
        if (value == 0) break;
        if (get(d.dev) == dev) return value == 1;
    }
    int fd = ::open(physical.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool local = deviceQualifies(c, dev, fd);
    ::close(fd);
    return local;
}

// Whether no change after a look at `lookedAt` can be stamped with this ctime.
bool stampIsFinal(const struct timespec& ctime, const struct timespec& lookedAt) {
    // A file system clamps its stamps at the latest time it can keep: from there on they repeat.
    if (ctime.tv_sec >= INT32_MAX) return false;
    int64_t tick = 1;
    if (ctime.tv_nsec == 0) {
        tick = ctime.tv_sec % 2 == 0 ? 2'000'000'000 : 1'000'000'000;
    } else {
        for (long n = ctime.tv_nsec; n % 10 == 0; n /= 10) tick *= 10;
    }
    int64_t stamped = static_cast<int64_t>(ctime.tv_sec) * 1'000'000'000 + ctime.tv_nsec;
    int64_t now = static_cast<int64_t>(lookedAt.tv_sec) * 1'000'000'000 + lookedAt.tv_nsec;
    return now - stamped >= tick;
}

// Only files and directories can carry user attributes: for every other kind the kernel answers
// that there are none.
bool mayCarryFlags(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

}  // namespace

uint32_t deviceOf(dev_t dev) { return (major(dev) << 20) | (minor(dev) & 0xFFFFF); }

struct timespec flagClock() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

uint32_t flagsOf(const std::string& physical, const struct stat& st, const struct timespec& lookedAt) {
    if (!mayCarryFlags(st.st_mode)) return 0;
    FlagCache& c = flagCache();
    FlagKey k{deviceOf(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_ctim};
    uint32_t flags;
    if (lookUp(c, k, flags)) return flags;
    flags = readFlags(physical, nullptr);
    if (k.ino != 0 && stampIsFinal(k.ctime, lookedAt) && deviceQualifies(c, k.dev, physical)) remember(c, k, flags);
    return flags;
}

uint32_t flagsAt(int dirFd, const char* name, const std::string& dirPath, mode_t mode, const FlagKey& k,
                 const struct timespec& lookedAt) {
    if (!mayCarryFlags(mode)) return 0;
    FlagCache& c = flagCache();
    uint32_t flags;
    if (lookUp(c, k, flags)) return flags;
    flags = readFlagsAt(dirFd, name, dirPath);
    if (k.ino != 0 && stampIsFinal(k.ctime, lookedAt) && deviceQualifies(c, k.dev, dirFd)) remember(c, k, flags);
    return flags;
}

Status writeFlags(const std::string& path, uint32_t flags, bool follow) {
    if (flags == 0) {
        if ((follow ? removexattr : lremovexattr)(path.c_str(), kFlagsXattr) == 0 || errno == ENODATA) return {};
        if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};  // nothing stored, nothing to clear
        return sysError(errno);
    }
    char text[16];
    int n = snprintf(text, sizeof text, "0x%x", flags);
    if ((follow ? setxattr : lsetxattr)(path.c_str(), kFlagsXattr, text, static_cast<size_t>(n), 0) == 0) return {};
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {Error::NotSupported, errno};
    return sysError(errno);
}

}  // namespace txfs
