// A transaction far larger than the process's descriptor limit: what it stages must not cost a
// descriptor per entry, at commit nor at rollback.
#include <sys/resource.h>

#include "snapshot.h"

using namespace testsupport;

namespace {

// How many new files the transaction makes; a smaller number may be given for a quick look.
size_t entries() {
    const char* n = getenv("VELLIS_SCALE_ENTRIES");
    return n && *n ? std::strtoul(n, nullptr, 10) : 100000;
}

// Lowers the soft descriptor limit to the default of a C++ program for the test's length.
class AtDefaultDescriptorLimit : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    void TearDown() override {
        setrlimit(RLIMIT_NOFILE, &saved);
        ScratchTest::TearDown();
    }
    struct rlimit saved {};
};

std::string nameOf(size_t i) { return "f" + std::to_string(i); }

// Every name in dir but staged ones, counted, with the first whose content is not its own name.
size_t checkContents(const std::string& dir, std::string& wrong) {
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ++n;
        if (wrong.empty() && readFile(dir + "/" + name) != (name == "old" ? "kept" : name)) wrong = name;
    }
    closedir(d);
    return n;
}

TEST_F(AtDefaultDescriptorLimit, ANewFileForEveryEntryInOneExistingFolderCommitsAndRollsBack) {
    const size_t n = entries();
    ASSERT_GT(n, 1024u) << "fewer entries than descriptors prove nothing";
    std::string dir = p("existing");
    mkdir(dir.c_str(), 0755);
    writeFile(dir + "/old", "kept");

    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        auto tx = txfs::begin(0, "");
        for (size_t i = 0; i < n; ++i) {
            txfs::Status s = writeThrough(*tx, dir + "/" + nameOf(i), nameOf(i), txfs::Disposition::CreateNew);
            ASSERT_TRUE(s.ok()) << "entry " << i << ": " << txfs::errorName(s.error) << " " << strerror(s.sysErrno);
        }
        std::string wrong;
        if (!commit) {
            ASSERT_TRUE(txfs::rollback(*tx).ok());
            EXPECT_EQ(checkContents(dir, wrong), 1u) << "a rollback leaves only what was there";
            EXPECT_EQ(wrong, "");
            continue;
        }
        txfs::Status s = txfs::commit(*tx);
        ASSERT_TRUE(s.ok()) << txfs::errorName(s.error) << " " << strerror(s.sysErrno);
        EXPECT_EQ(checkContents(dir, wrong), n + 1);
        EXPECT_EQ(wrong, "") << "holds something else";
    }
    EXPECT_TRUE(stagedLeftovers(root).empty());
}

// A program that holds nearly all of its descriptors itself still commits a transaction that
// stages in more folders, and makes more files, than it has descriptors left.
TEST_F(AtDefaultDescriptorLimit, AProgramHoldingNearlyEveryDescriptorStillCommitsInManyFolders) {
    constexpr int kFolders = 300, kEach = 10;
    for (int f = 0; f < kFolders; ++f) mkdir(p("d" + std::to_string(f)).c_str(), 0755);
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < static_cast<int>(now.rlim_cur) - 40;)
        taken.push_back(fd);

    auto tx = txfs::begin(0, "");
    txfs::Status s;
    for (int f = 0; f < kFolders && s.ok(); ++f)
        for (int i = 0; i < kEach && s.ok(); ++i)
            s = writeThrough(*tx, p("d" + std::to_string(f) + "/" + nameOf(i)), nameOf(i),
                             txfs::Disposition::CreateNew);
    if (s.ok()) s = txfs::commit(*tx);
    for (int fd : taken) close(fd);
    ASSERT_TRUE(s.ok()) << txfs::errorName(s.error) << " " << strerror(s.sysErrno);
    for (int f = 0; f < kFolders; f += 37) {
        std::string wrong;
        EXPECT_EQ(checkContents(p("d" + std::to_string(f)), wrong), static_cast<size_t>(kEach));
        EXPECT_EQ(wrong, "");
    }
    EXPECT_TRUE(stagedLeftovers(root).empty());
}

}  // namespace
