// Crash safety: a child process commits a transaction of many changes and dies at each point of
// commit in turn; recovery then finds all of the changes or none, and nothing staged left over.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "points.h"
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
// `logPlaces`: how many places the commit log may use ("0": records go to files of their own).
int runChild(const std::string& root, int crashAt, int seed = -1, const char* logPlaces = nullptr) {
    std::string seedText = std::to_string(seed);
    pid_t pid = fork();
    if (pid == 0) {
        if (logPlaces) setenv("VELLIS_TXFS_LOG_PLACES", logPlaces, 1);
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

std::vector<std::string> journalLeftovers() { return testsupport::journalLeftovers(txfs::journalDirectory()); }

class Crash : public ScratchTest {};

// The crash points a sweep visits (points.h): the first two lie either side of the commit point
// (staged and durable; decided), so quick mode keeps both.
Points commitPoints() {
    Points points(1);
    points.mark(2);
    return points;
}

// With the record in the commit log, and in a file of its own (a record too large for the log).
class CrashEveryPoint : public ScratchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashEveryPoint, OfCommitLeavesAllOrNothing) {
    std::string before = p("before"), after = p("after");
    setUpTree(before);
    Snapshot old = withTimes(before);
    setUpTree(after);
    ASSERT_EQ(runChild(after, 0, -1, GetParam()), 0);
    Snapshot done = withTimes(after);
    ASSERT_NE(old, done);

    int points = 0, sawOld = 0, sawNew = 0;
    PointWalk walk(commitPoints(), 200);
    for (int n = walk.next(); n > 0; n = walk.next()) {
        std::string dir = p("run" + std::to_string(n));
        setUpTree(dir);
        int status = runChild(dir, n, -1, GetParam());
        if (status == 0) {  // past the last point
            if (walk.pastEnd()) break;
            continue;
        }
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
    printf("crash points tried: %d, %s sweep (all-or-nothing held: %d found nothing, %d found everything)\n", points,
           Points::mode(), sawOld, sawNew);
    EXPECT_GE(points, 5);
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

INSTANTIATE_TEST_SUITE_P(Records, CrashEveryPoint, ::testing::Values("64", "0"), [](const auto& info) {
    return std::string(info.param) == "0" ? "InAFile" : "InTheLog";
});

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
        PointWalk walk(commitPoints(), 200);
        for (int n = walk.next(); n > 0; n = walk.next()) {
            std::string dir = p("s" + std::to_string(seed) + "n" + std::to_string(n));
            randomscript::setUp(dir);
            int status = runChild(dir, n, seed);
            if (status == 0) {
                EXPECT_EQ(treeOf(dir), after) << "seed " << seed;
                if (walk.pastEnd()) break;
                continue;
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
    printf("random transactions: %d crash points tried, %s sweep\n", points, Points::mode());
}

// A record is made durable before it is decided, so a decided record that fails its check was
// damaged afterwards: recovery keeps it and what it staged aside, says so, and applies nothing of
// it.
TEST_F(Crash, ADamagedRecordIsKeptAsideWithWhatItStaged) {
    setUpTree(p("t"));
    Snapshot old = withTimes(p("t"));
    txfs::journalDirectory();  // this process's start-up recovery is behind us
    // Die right after the commit point, then damage the record.
    ASSERT_EQ(runChild(p("t"), 2), 77);
    std::string name = damageDecidedRecord(txfs::journalDirectory());
    ASSERT_FALSE(name.empty());
    std::vector<std::string> staged = stagedLeftovers(p("t"));
    ASSERT_FALSE(staged.empty());
    testing::internal::CaptureStderr();
    txfs::recover();
    std::string said = testing::internal::GetCapturedStderr();
    size_t from = name.find('-') + 1;  // commit-P-T or log-P
    std::string process = name.substr(from, name.find('-', from) - from);
    EXPECT_NE(said.find(std::string(getenv("XDG_STATE_HOME")) + "/vellis/" + name + ".damaged"), std::string::npos)
        << said;
    EXPECT_EQ(withTimes(p("t")), old);
    EXPECT_EQ(stagedLeftovers(p("t")), staged);
    std::vector<std::string> left = journalLeftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{name + ".damaged", "stage-" + process + ".damaged"}));
    txfs::recover();  // and the next recovery leaves them alone
    EXPECT_EQ(stagedLeftovers(p("t")), staged);
    std::vector<std::string> still = journalLeftovers();
    std::sort(still.begin(), still.end());
    EXPECT_EQ(still, left);
    for (auto& n : left) unlink((txfs::journalDirectory() + "/" + n).c_str());
}

// A record left at the last point (everything replayed and synced, the record not yet removed) is
// finished by recovery, which changes nothing more, and is never replayed again after that.
TEST_F(Crash, AFinishedRecordIsNeverReplayedAgain) {
    txfs::journalDirectory();
    int last = 0;
    for (int n = 1; n < 200; ++n) {
        std::string dir = p("probe" + std::to_string(n));
        setUpTree(dir);
        if (runChild(dir, n) == 0) break;
        last = n;
        txfs::recover();
    }
    ASSERT_GT(last, 0);
    setUpTree(p("done"));
    ASSERT_EQ(runChild(p("done"), 0), 0);
    setUpTree(p("t"));
    ASSERT_EQ(runChild(p("t"), last), 77);
    txfs::recover();
    EXPECT_EQ(withTimes(p("t")), withTimes(p("done")));
    EXPECT_TRUE(journalLeftovers().empty());
    // Someone has since moved the renamed directory back.
    ASSERT_EQ(rename(p("t/moveddir").c_str(), p("t/olddir").c_str()), 0);
    txfs::recover();
    EXPECT_TRUE(exists(p("t/olddir")));
    EXPECT_FALSE(exists(p("t/moveddir")));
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
