// Last-write times the file system cannot keep are refused, never reported as set.
#include "snapshot.h"

using namespace testsupport;

namespace {

class Times : public ScratchTest {
  protected:
    // Sets `t` in a transaction on an untouched file, and on one the transaction made, then
    // commits: each call either fails and leaves the time alone, or succeeds and the committed
    // file has that time.
    void checkKeptOrRefused(const std::string& dir, time_t t) {
        std::string old = dir + "/old", made = dir + "/made";
        writeFile(old, "x");
        struct stat before;
        ASSERT_EQ(lstat(old.c_str(), &before), 0);
        auto tx = txfs::begin(0, "");
        txfs::Status onOld = txfs::setModifiedTime(*tx, old, {t, 0});
        txfs::OpenRequest req;
        req.write = true;
        req.disposition = txfs::Disposition::CreateNew;
        txfs::OpenResult opened;
        ASSERT_TRUE(txfs::open(*tx, made, req, opened).ok());
        ::close(opened.fd);
        txfs::Status onMade = txfs::setModifiedTime(*tx, made, {t, 0});
        ASSERT_TRUE(txfs::commit(*tx).ok());

        struct stat st;
        ASSERT_EQ(lstat(old.c_str(), &st), 0);
        if (onOld.ok())
            EXPECT_EQ(st.st_mtim.tv_sec, t);
        else
            EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        if (onMade.ok()) EXPECT_EQ(st.st_mtim.tv_sec, t);
        EXPECT_EQ(onOld.ok(), onMade.ok());
    }
};

// Far outside what ext4 keeps (1901 to 2446), and inside it.
TEST_F(Times, ATimeIsKeptOrRefusedNeverClamped) {
    for (time_t t : {time_t(-11644473600), time_t(253402300799), time_t(946684800)}) {
        SCOPED_TRACE(t);
        std::string dir = p(std::to_string(t));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        checkKeptOrRefused(dir, t);
    }
}

TEST_F(Times, ATimeInRangeIsAlwaysKept) {
    std::string f = p("f");
    writeFile(f, "x");
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(txfs::setModifiedTime(*tx, f, {946684800, 0}).ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
}

}  // namespace

// A folder's last-write time: a rollback gives back the time it had when nobody else changed the
// folder meanwhile, and leaves it alone when someone did; a commit's changes give it their time.
TEST_F(Times, ARollbackGivesAFolderItsTimeBackUnlessChangedOutside) {
    mkdir(p("d").c_str(), 0755);
    writeFile(p("d/f"), "old");
    mkdir(p("d/sub").c_str(), 0755);
    const struct timespec old[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    auto mtimeOf = [&](const std::string& rel) {
        struct stat st;
        EXPECT_EQ(lstat(p(rel).c_str(), &st), 0);
        return st.st_mtim.tv_sec;
    };
    for (bool outside : {false, true}) {
        ASSERT_EQ(utimensat(AT_FDCWD, p("d").c_str(), old, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, p("d/sub").c_str(), old, 0), 0);
        auto tx = txfs::begin(0, "");
        ASSERT_TRUE(writeThrough(*tx, p("d/f"), "new").ok());
        ASSERT_TRUE(writeThrough(*tx, p("d/g"), "made").ok());
        ASSERT_TRUE(txfs::makeDirectory(*tx, p("d/sub/deeper")).ok());
        ASSERT_TRUE(writeThrough(*tx, p("d/sub/deeper/h"), "inside").ok());
        if (outside) writeFile(p("d/plain"), "written by someone else");
        ASSERT_TRUE(txfs::rollback(*tx).ok());
        EXPECT_EQ(mtimeOf("d") == 1'000'000'000, !outside) << "outside: " << outside;
        EXPECT_EQ(mtimeOf("d/sub"), 1'000'000'000) << "outside: " << outside;
    }
    ASSERT_EQ(utimensat(AT_FDCWD, p("d").c_str(), old, 0), 0);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, p("d/g2"), "made").ok());
    time_t before = time(nullptr);
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_GE(mtimeOf("d"), before);
}
