// Two processes of one user share one engine: a transaction meets the locks of a transaction in
// another process with the codes it would get in one process, and the kernel frees them when that
// process dies.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "shared.h"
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

// The commit lock as another process holds it: on an open file description of its own, which this
// process's takes meet as they meet another process's. A take returns only once the holder let go,
// whether it unlocked or its description went, as at its death.
TEST_F(Processes, ATakeOfTheCommitLockWaitsUntilAnotherHolderLetsGo) {
    auto tx = txfs::begin(0, "journal");  // the journal and its lock file made
    ASSERT_TRUE(tx && txfs::rollback(*tx).ok());
    struct Case {
        const char* name;
        std::chrono::microseconds held;
        bool dies;
    } cases[] = {{"let go at once", std::chrono::microseconds(0), false},
                 {"let go after a while", std::chrono::microseconds(20000), false},
                 {"dies holding it", std::chrono::microseconds(20000), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int other = open((txfs::journalDirectory() + "/locks").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        ASSERT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);
        std::atomic<bool> letGo{false}, tookEarly{false};
        std::thread taker([&] {
            txfs::CommitLock lock;
            tookEarly = !letGo.load();
        });
        std::this_thread::sleep_for(c.held);
        letGo = true;
        if (!c.dies) {
            fl.l_type = F_UNLCK;
            EXPECT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);
        }
        close(other);  // the holder's description gone, as its death takes it
        taker.join();
        EXPECT_FALSE(tookEarly);
    }
}

// A child forked from a process that uses the engine shares its stage file and commit log: the
// child's commits must not write into the parent's log places, and its exit must not remove the
// files the parent still depends on.
TEST_F(Processes, AForkedChildLeavesTheParentsStageFileAndLogAlone) {
    auto commitTwo = [&](const std::string& tag) {
        auto tx = txfs::begin(0, "");
        for (const char* n : {"a", "b"}) {
            txfs::OpenRequest req;
            req.write = true;
            req.disposition = txfs::Disposition::CreateAlways;
            txfs::OpenResult res;
            if (!txfs::open(*tx, p(tag + n), req, res).ok()) return false;
            bool wrote = write(res.fd, tag.data(), tag.size()) == static_cast<ssize_t>(tag.size());
            close(res.fd);
            if (!wrote) return false;
        }
        return txfs::commit(*tx).ok();
    };
    ASSERT_TRUE(commitTwo("parent1"));  // a record: the parent holds its log from here on
    auto journalFiles = [] {
        std::vector<std::string> names;
        walk(txfs::journalDirectory(), "", names);
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> before = journalFiles();
    pid_t pid = fork();
    if (pid == 0) exit(commitTwo("child") ? 0 : 3);  // exit(), so that the exit handlers run
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(p("childa")), "child");
    for (const std::string& n : before)
        if (n.rfind("stage-", 0) == 0 || n.rfind("log-", 0) == 0)
            EXPECT_TRUE(exists(txfs::journalDirectory() + "/" + n)) << n;
    ASSERT_TRUE(commitTwo("parent2"));
    EXPECT_EQ(readFile(p("parent2b")), "parent2");
}

// A forked child draws its own key for transaction identities: with the parent's, its next
// transaction would have the same GUID as the parent's next one, and so the same record names.
TEST_F(Processes, AForkedChildsTransactionsHaveIdentitiesOfTheirOwn) {
    auto first = txfs::begin(0, "");
    ASSERT_TRUE(first);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto tx = txfs::begin(0, "");
        if (!tx) _exit(3);
        txfs::Guid g = txfs::id(*tx);
        _exit(write(fds[1], g.data(), g.size()) == static_cast<ssize_t>(g.size()) ? 0 : 4);
    }
    close(fds[1]);
    txfs::Guid child{};
    EXPECT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto next = txfs::begin(0, "");
    ASSERT_TRUE(next);
    EXPECT_NE(txfs::id(*next), child);
    EXPECT_NE(txfs::id(*first), child);
    EXPECT_NE(txfs::id(*next), txfs::id(*first));
    EXPECT_EQ(child[6] & 0xF0, 0x40);  // version 4
    txfs::rollback(*first);
    txfs::rollback(*next);
}

}  // namespace
