// Crash safety: a child process commits a transaction of many changes and dies at each point of
// commit in turn; recovery then finds all of the changes or none, and nothing staged left over.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "random_script.h"
#include "snapshot.h"

using namespace testsupport;

namespace {

void setUpTree(const std::string& root) {
    mkdir(root.c_str(), 0755);
    writeFile(root + "/existing", "original");
    writeFile(root + "/doomed", "doomed");
    writeFile(root + "/plain", "plain");
    writeFile(root + "/timed", "timed");
    struct timespec fixed[2] = {{0, UTIME_OMIT}, {500000000, 0}};  // the same in every copy of the tree
    utimensat(AT_FDCWD, (root + "/timed").c_str(), fixed, 0);
    mkdir((root + "/olddir").c_str(), 0755);
    writeFile(root + "/olddir/f", "in old dir");
}

// Runs the child; returns its exit status (77 when it died at the chosen point).
int runChild(const std::string& root, int crashAt, int seed = -1) {
    std::string seedText = std::to_string(seed);
    pid_t pid = fork();
    if (pid == 0) {
        if (crashAt > 0)
            setenv("VELLIS_TXFS_CRASH_AT", std::to_string(crashAt).c_str(), 1);
        else
            unsetenv("VELLIS_TXFS_CRASH_AT");
        if (seed >= 0)
            execl(CRASH_CHILD, CRASH_CHILD, root.c_str(), seedText.c_str(), static_cast<char*>(nullptr));
        else
            execl(CRASH_CHILD, CRASH_CHILD, root.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Snapshot withTimes(const std::string& root) {
    Snapshot s = plainSnapshot(root, false);
    struct stat st;
    if (stat((root + "/timed").c_str(), &st) == 0) s["timed"].mtime = st.st_mtim.tv_sec;
    return s;
}

std::vector<std::string> journalLeftovers() {
    std::vector<std::string> names;
    if (DIR* d = opendir(txfs::journalDirectory().c_str())) {
        while (dirent* e = readdir(d))
            // The lock file and the state page stay: every process of the user shares them.
            if (e->d_name[0] != '.' && strcmp(e->d_name, "locks") != 0 && strcmp(e->d_name, "state") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class Crash : public ScratchTest {};

TEST_F(Crash, EveryPointOfCommitLeavesAllOrNothing) {
    std::string before = p("before"), after = p("after");
    setUpTree(before);
    Snapshot old = withTimes(before);
    setUpTree(after);
    ASSERT_EQ(runChild(after, 0), 0);
    Snapshot done = withTimes(after);
    ASSERT_NE(old, done);

    int points = 0, sawOld = 0, sawNew = 0;
    for (int n = 1; n < 200; ++n) {
        std::string dir = p("run" + std::to_string(n));
        setUpTree(dir);
        int status = runChild(dir, n);
        if (status == 0) break;  // past the last point
        ASSERT_EQ(status, 77) << "point " << n;
        ++points;
        txfs::recover();
        Snapshot now = withTimes(dir);
        if (now == old)
            ++sawOld;
        else if (now == done)
            ++sawNew;
        else
            ADD_FAILURE() << "point " << n << " left a mixture";
        EXPECT_TRUE(stagedLeftovers(dir).empty()) << "point " << n;
        EXPECT_TRUE(journalLeftovers().empty()) << "point " << n;
        // Recovery twice changes nothing more.
        txfs::recover();
        EXPECT_EQ(withTimes(dir), now) << "point " << n;
    }
    printf("crash points tried: %d (all-or-nothing held: %d found nothing, %d found everything)\n", points, sawOld,
           sawNew);
    EXPECT_GE(points, 5);
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

randomscript::Tree treeOf(const std::string& root) {
    randomscript::Tree t;
    for (auto& [rel, f] : plainSnapshot(root, false)) t[rel] = {f.kind, f.content};
    return t;
}

TEST_F(Crash, RandomTransactionsSurviveACrashAtEveryPoint) {
    int points = 0;
    for (int seed = 0; seed < 12; ++seed) {
        randomscript::Tree before = randomscript::initialTree();
        randomscript::Tree after = randomscript::run(seed, 30, nullptr, "");
        for (int n = 1; n < 200; ++n) {
            std::string dir = p("s" + std::to_string(seed) + "n" + std::to_string(n));
            randomscript::setUp(dir);
            int status = runChild(dir, n, seed);
            if (status == 0) {
                EXPECT_EQ(treeOf(dir), after) << "seed " << seed;
                break;
            }
            ASSERT_EQ(status, 77) << "seed " << seed << " point " << n;
            ++points;
            txfs::recover();
            randomscript::Tree now = treeOf(dir);
            EXPECT_TRUE(now == before || now == after) << "seed " << seed << " point " << n;
            EXPECT_TRUE(stagedLeftovers(dir).empty()) << "seed " << seed << " point " << n;
            removeAll(dir);
        }
    }
    printf("random transactions: %d crash points tried\n", points);
}

// A record is made durable under a temporary name and only then given its own, so a record that
// fails its check under its own name was damaged afterwards: recovery keeps it and what it
// staged aside, says so, and applies nothing of it.
TEST_F(Crash, ADamagedRecordIsKeptAsideWithWhatItStaged) {
    setUpTree(p("t"));
    Snapshot old = withTimes(p("t"));
    txfs::journalDirectory();  // this process's start-up recovery is behind us
    // Die right after the commit point, then damage the record.
    ASSERT_EQ(runChild(p("t"), 2), 77);
    std::string record;
    for (auto& n : journalLeftovers())
        if (n.rfind("commit-", 0) == 0) record = txfs::journalDirectory() + "/" + n;
    ASSERT_FALSE(record.empty());
    std::string bytes = readFile(record);
    writeFile(record, bytes.substr(0, bytes.size() - 3));
    std::vector<std::string> staged = stagedLeftovers(p("t"));
    ASSERT_FALSE(staged.empty());
    testing::internal::CaptureStderr();
    txfs::recover();
    std::string said = testing::internal::GetCapturedStderr();
    std::string id = record.substr(record.rfind("commit-") + 7);
    EXPECT_NE(said.find(std::string(getenv("XDG_STATE_HOME")) + "/vellis/commit-" + id + ".damaged"), std::string::npos)
        << said;
    EXPECT_EQ(withTimes(p("t")), old);
    EXPECT_EQ(stagedLeftovers(p("t")), staged);
    std::vector<std::string> left = journalLeftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"commit-" + id + ".damaged", "stage-" + id + ".damaged"}));
    txfs::recover();  // and the next recovery leaves them alone
    EXPECT_EQ(stagedLeftovers(p("t")), staged);
    std::vector<std::string> still = journalLeftovers();
    std::sort(still.begin(), still.end());
    EXPECT_EQ(still, left);
    for (auto& n : left) unlink((txfs::journalDirectory() + "/" + n).c_str());
}

TEST_F(Crash, AFinishedRecordIsNeverReplayedAgain) {
    txfs::journalDirectory();
    // The last point: everything replayed and synced, the record not yet removed.
    int last = 0;
    for (int n = 1; n < 200; ++n) {
        std::string dir = p("probe" + std::to_string(n));
        setUpTree(dir);
        if (runChild(dir, n) == 0) break;
        last = n;
        txfs::recover();
    }
    ASSERT_GT(last, 0);
    setUpTree(p("t"));
    ASSERT_EQ(runChild(p("t"), last), 77);
    // A crash kept the removal of the stage file but not that of the record, and someone has
    // since moved the renamed directory back.
    for (auto& n : journalLeftovers())
        if (n.rfind("stage-", 0) == 0) unlink((txfs::journalDirectory() + "/" + n).c_str());
    ASSERT_EQ(rename(p("t/moveddir").c_str(), p("t/olddir").c_str()), 0);
    txfs::recover();
    EXPECT_TRUE(exists(p("t/olddir")));
    EXPECT_FALSE(exists(p("t/moveddir")));
    EXPECT_TRUE(journalLeftovers().empty());
}

TEST_F(Crash, RecoveryLeavesLiveTransactionsAlone) {
    writeFile(p("f"), "f");
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, p("f"), "mine").ok());
    txfs::recover();
    EXPECT_EQ(stagedLeftovers(root).size(), 1u);
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_EQ(readFile(p("f")), "mine");
}

}  // namespace
