// Staged copies keep a sparse file's holes: a first write to a large file that is mostly holes
// copies only its data, and the committed file takes no more room than the original did.
#include "support.h"

using namespace testsupport;

namespace {

constexpr off_t kMiB = 1 << 20;
constexpr off_t kLength = 64 * kMiB;  // mostly holes; a copy that filled them would show at once

off_t allocated(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

std::string bytesAt(const std::string& path, off_t at, size_t n) {
    std::string out(n, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? pread(fd, out.data(), n, at) : -1;
    if (fd >= 0) close(fd);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

class Sparse : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        int fd = open(p("big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "middle", 6, kLength / 2), 6);
        ASSERT_EQ(ftruncate(fd, kLength), 0);  // a hole to the end
        close(fd);
        if (allocated(p("big")) >= kLength / 2) GTEST_SKIP() << "this file system keeps no holes";
    }
    // What holding the original's data takes, with room for the file system's own blocks.
    off_t roomOfTheOriginal() const { return allocated(p("big")) + 2 * kMiB; }
    void expectContent(const std::string& path, off_t length, const std::string& tail) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, length);
        EXPECT_EQ(bytesAt(path, 0, 4), "head");
        EXPECT_EQ(bytesAt(path, kLength / 2, 6), "middle");
        EXPECT_EQ(bytesAt(path, kLength / 4, 4), std::string(4, '\0')) << "a hole reads as zeros";
        EXPECT_EQ(bytesAt(path, kLength, tail.size()), tail);
    }
};

TEST_F(Sparse, AnAppendToALargeSparseFileKeepsItsHoles) {
    off_t room = roomOfTheOriginal();
    auto tx = txfs::begin(0, "");
    txfs::OpenRequest req;
    req.append = true;
    req.disposition = txfs::Disposition::OpenExisting;
    txfs::OpenResult res;
    ASSERT_TRUE(txfs::open(*tx, p("big"), req, res).ok());
    ASSERT_EQ(write(res.fd, "++", 2), 2);
    struct stat staged;
    ASSERT_EQ(fstat(res.fd, &staged), 0);
    close(res.fd);
    EXPECT_LT(staged.st_blocks * 512, room) << "the staged copy filled the holes";
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_LT(allocated(p("big")), room) << "the committed file takes the room of its holes";
    expectContent(p("big"), kLength + 2, "++");
}

TEST_F(Sparse, ACopyKeepsTheHolesOfItsSource) {
    off_t room = roomOfTheOriginal();
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(txfs::copy(*tx, p("big"), p("copy"), false).ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_LT(allocated(p("copy")), room);
    expectContent(p("copy"), kLength, "");
}

}  // namespace
