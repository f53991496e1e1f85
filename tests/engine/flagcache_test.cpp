// The flag cache: flags read once are kept only while no later change can carry the same ctime,
// which the kernel would stamp on a change made within the same tick of the file system's clock.
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <climits>

#include "flags.h"
#include "support.h"

using namespace testsupport;

namespace {

struct timespec later(struct timespec t, long long ns) {
    long long total = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec + ns;
    return {static_cast<time_t>(total / 1000000000LL), static_cast<long>(total % 1000000000LL)};
}

bool localStamps(const std::string& dir) {
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) return false;
    for (unsigned long t : {0xEF53ul, 0x58465342ul, 0x9123683Eul, 0x01021994ul, 0xF2F52010ul})
        if (static_cast<unsigned long>(fs.f_type) == t) return true;
    return false;
}

class FlagCache : public ScratchTest {};

// Each case presents an entry's stat as it was before an outside change, as the stat of a change
// stamped with the same ctime looks; the cached flags may answer it only when the look came a
// whole tick of the ctime's granularity after it.
TEST_F(FlagCache, KeepsFlagsOnlyOnceNoChangeCanRepeatTheCtime) {
    if (setxattr(root.c_str(), "user.DOSATTRIB", "0x0", 3, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    const bool local = localStamps(root);
    constexpr long long kMs = 1000000, kS = 1000000000;
    struct Case {
        const char* name;
        long nsec;      // the ctime's nanoseconds; -1 keeps the real ones
        int secParity;  // 0 even, 1 odd, -1 as it is
        long long lookedAfter;
        bool kept;
    } cases[] = {
        {"looked at before the ctime", -1, -1, -1, false},
        {"looked at in the same nanosecond", 123456789, -1, 0, false},
        {"nanosecond stamps, a nanosecond later", 123456789, -1, 1, true},
        {"ten-millisecond stamps, 5 ms later", 120000000, -1, 5 * kMs, false},
        {"ten-millisecond stamps, 10 ms later", 120000000, -1, 10 * kMs, true},
        {"even seconds, 1.5 s later", 0, 0, 3 * kS / 2, false},
        {"even seconds, 2 s later", 0, 0, 2 * kS, true},
        {"odd seconds, 1 s later", 0, 1, kS, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string f = p("f" + std::to_string(n++));
        writeFile(f, "x");
        ASSERT_EQ(setxattr(f.c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0);
        if (c.nsec >= 0) st.st_ctim.tv_nsec = c.nsec;
        if (c.secParity >= 0) st.st_ctim.tv_sec = (st.st_ctim.tv_sec & ~time_t(1)) | c.secParity;
        struct timespec lookedAt = later(st.st_ctim, c.lookedAfter);
        EXPECT_EQ(txfs::flagsOf(f, st, lookedAt), 2u) << c.name;
        ASSERT_EQ(setxattr(f.c_str(), "user.DOSATTRIB", "0x4", 3, 0), 0);
        EXPECT_EQ(txfs::flagsOf(f, st, lookedAt), c.kept && local ? 2u : 4u) << c.name;
        // The kernel moved the real ctime, and with it the entry leaves the cache.
        struct timespec now = txfs::flagClock();
        ASSERT_EQ(lstat(f.c_str(), &st), 0);
        EXPECT_EQ(txfs::flagsOf(f, st, now), 4u) << c.name;
    }
}

TEST_F(FlagCache, NeverKeepsStampsAtTheLatestTimeAFileSystemKeeps) {
    std::string f = p("f");
    writeFile(f, "x");
    if (setxattr(f.c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    st.st_ctim = {INT32_MAX, 0};  // clamped there, every later stamp is this one again
    struct timespec lookedAt = later(st.st_ctim, 10LL * 1000000000LL);
    EXPECT_EQ(txfs::flagsOf(f, st, lookedAt), 2u);
    ASSERT_EQ(setxattr(f.c_str(), "user.DOSATTRIB", "0x4", 3, 0), 0);
    EXPECT_EQ(txfs::flagsOf(f, st, lookedAt), 4u);
}

// Only files and directories carry user attributes; for the rest the answer needs no read.
TEST_F(FlagCache, OtherKindsHaveNoFlags) {
    ASSERT_EQ(symlink("nowhere", p("link").c_str()), 0);
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "fifo"}) {
        struct stat st;
        ASSERT_EQ(lstat(p(name).c_str(), &st), 0);
        EXPECT_EQ(txfs::flagsOf(p(name), st, txfs::flagClock()), 0u) << name;
        char buf[8];
        EXPECT_LT(lgetxattr(p(name).c_str(), "user.DOSATTRIB", buf, sizeof buf), 0) << name;
    }
}

}  // namespace
