// The journal's state page against the file system it lives on: a disk that is full before the
// user's first transaction refuses the journal with NoSpace (never a SIGBUS from a page without
// blocks), on ext4 and on tmpfs, and a page cut short under a running process is an error there.
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "users.h"

using namespace testsupport;

namespace {

// Runs a command line; whether it ended well.
bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Fills the file system below dir with one file, to its last byte.
void fill(const std::string& dir) {
    int fd = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 16, 'x');
    for (size_t size = chunk.size(); size > 0; size /= 2)
        while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    close(fd);
    sync();
}

class StatePage : public ScratchTest {
  protected:
    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        ScratchTest::TearDown();
    }
    // A small file system of the kind at p("fs"); empty, with the reason, when none can be made.
    // Small, but big enough for the journal's files once the filler is gone (the lock table alone
    // takes 16 MiB).
    std::string mountSmall(const std::string& kind) {
        std::string at = p("fs");
        mkdir(at.c_str(), 0755);
        if (kind == "tmpfs") {
            if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") != 0) return "";
        } else {
            std::string image = p("fs.img");
            if (!run("mkfs.ext4 -q -F -m 0 " + image + " 64M") || !run("mount -o loop " + image + " " + at)) return "";
        }
        mounted = at;
        return at;
    }
    std::string mounted;
};

TEST_F(StatePage, AFullDiskBeforeTheFirstTransactionRefusesTheJournalWithNoSpaceAndNoSignal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    for (const char* kind : {"tmpfs", "ext4"}) {
        SCOPED_TRACE(kind);
        std::string fs = mountSmall(kind);
        if (fs.empty()) {
            // Loudly: the case is not covered on this machine.
            std::printf("[  SKIPPED ] %s: no %s can be mounted here (%s)\n", kind, kind, strerror(errno));
            continue;
        }
        std::string home = fs + "/state";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/vellis").c_str(), 0700), 0);  // the folder, but not its files yet
        fill(fs);
        ChildRun full = runEngineChild({"XDG_STATE_HOME=" + home}, {"begin"});
        EXPECT_EQ(full.status, 3) << "neither refused nor killed by a signal: " << full.output;
        EXPECT_NE(full.output.find("cause NoSpace"), std::string::npos) << full.output;
        unlink((fs + "/filler").c_str());
        ChildRun room = runEngineChild({"XDG_STATE_HOME=" + home}, {"write", fs + "/f", "content"});
        EXPECT_EQ(room.status, 0) << "with room again the journal is used: " << room.output;
        EXPECT_EQ(readFile(fs + "/f"), "content");
        umount2(fs.c_str(), MNT_DETACH);
        mounted.clear();
    }
}

TEST_F(StatePage, APageCutShortUnderARunningProcessIsAnErrorNotASignal) {
    std::string home = p("state");
    mkdir(home.c_str(), 0700);
    writeFile(p("f"), "f");
    ChildRun cut = runEngineChild({"XDG_STATE_HOME=" + home}, {"cut", p("f")});
    EXPECT_EQ(cut.status, 0) << "killed by a signal, or failed: " << cut.output;
    EXPECT_NE(cut.output.find("read Io"), std::string::npos) << cut.output;
    EXPECT_NE(cut.output.find("change Io"), std::string::npos) << cut.output;
    EXPECT_FALSE(exists(p("f.new"))) << "a change went through without the shared page";
    EXPECT_NE(cut.output.find("state page was cut short"), std::string::npos) << "said once, plainly";
}

TEST_F(StatePage, APageCutShortAfterARunOfQueriesIsAnErrorAtTheNextQuery) {
    std::string home = p("state");
    mkdir(home.c_str(), 0700);
    writeFile(p("f"), "f");
    ChildRun cut = runEngineChild({"XDG_STATE_HOME=" + home}, {"cut-amid-queries", p("f")});
    EXPECT_EQ(cut.status, 0) << "killed by a signal, or failed: " << cut.output;
    EXPECT_NE(cut.output.find("query Io"), std::string::npos) << cut.output;
}

}  // namespace
