// Two processes of one user share one engine: a transaction meets the locks of a transaction in
// another process with the codes it would get in one process, and the kernel frees them when that
// process dies.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support.h"

extern char** environ;

using namespace testsupport;

namespace {

class Processes : public ScratchTest {
  protected:
    // Starts the holder and waits until it holds its locks.
    void startHolder() {
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string holder = LOCK_HOLDER;
        char* argv[] = {holder.data(), root.data(), nullptr};
        ASSERT_EQ(posix_spawn(&child, holder.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input = toChild[1];
        char said[16] = {};
        ASSERT_EQ(read(fromChild[0], said, 8), 8);
        close(fromChild[0]);
        ASSERT_EQ(std::string(said), "HOLDING\n");
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (input >= 0) close(input);
        ScratchTest::TearDown();
    }
    pid_t child = -1;
    int input = -1;
};

txfs::Status openForWriting(txfs::Transaction& tx, const std::string& path) {
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::OpenAlways;
    txfs::OpenResult res;
    txfs::Status s = txfs::open(tx, path, req, res);
    if (s.ok()) close(res.fd);
    return s;
}

TEST_F(Processes, LocksOfAnotherProcessAreMetWithTheCodesOfOneProcess) {
    writeFile(p("file"), "committed");
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    startHolder();

    auto tx = txfs::begin(0, "meets");
    EXPECT_EQ(openForWriting(*tx, p("file")).error, txfs::Error::Locked);
    EXPECT_EQ(txfs::makeDirectory(*tx, p("newname")).error, txfs::Error::NameReserved);
    EXPECT_EQ(txfs::rename(*tx, p("dir"), p("moved")).error, txfs::Error::Pinned);
    EXPECT_EQ(txfs::removeFile(*tx, p("file")).error, txfs::Error::Locked);
    // What the holder left alone stays free.
    EXPECT_TRUE(openForWriting(*tx, p("dir/other")).ok());
    EXPECT_TRUE(txfs::rollback(*tx).ok());
}

TEST_F(Processes, TheKernelFreesTheLocksOfAProcessThatDies) {
    writeFile(p("file"), "committed");
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    startHolder();
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    child = -1;

    auto t0 = std::chrono::steady_clock::now();
    auto tx = txfs::begin(0, "after");
    txfs::Status s;
    while (!(s = openForWriting(*tx, p("file"))).ok() &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(s.ok()) << txfs::errorName(s.error);
    EXPECT_TRUE(txfs::makeDirectory(*tx, p("newname")).ok());
    EXPECT_TRUE(txfs::rename(*tx, p("dir"), p("moved")).ok());
    EXPECT_TRUE(txfs::commit(*tx).ok());
    EXPECT_TRUE(exists(p("moved")) && exists(p("newname")));
}

}  // namespace
