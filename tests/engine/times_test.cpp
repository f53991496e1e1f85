// Last-write times the file system cannot keep are refused, never reported as set.
#include "support.h"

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
