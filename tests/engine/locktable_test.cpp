// The lock table shared by the user's processes: holds meet as shared and exclusive locks do, a dead
// process's slots are taken over, a full bucket and a table of another format fail clearly, and a
// process that dies at any step of taking or freeing a slot neither blocks others nor lets two in.
#include "locktable.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>

#include "locks.h"
#include "shared.h"
#include "users.h"

using namespace testsupport;
using Take = txfs::LockTable::Take;

namespace {

constexpr uint32_t kSmall = 2;  // four buckets: the tests' keys meet in them

// A key in bucket 0 with its own tag.
uint64_t key(uint64_t n) { return (n + 1) << 40; }

// Another process with a place of its own in the table at `path`: runs f there and stays until
// it is told to go or killed. `said` is what f answered ('!' when the table would not open).
struct Other {
    Other(const std::string& path, const std::function<char(txfs::LockTable&)>& f, uint32_t log2 = kSmall) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(to[1]);
            close(from[0]);
            std::string problem;
            auto t = txfs::LockTable::open(path, problem, log2);
            char c = t ? f(*t) : '!';
            if (write(from[1], &c, 1) != 1) _exit(1);
            while (read(to[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        input = to[1];
        if (read(from[0], &said, 1) != 1) said = '?';
        close(from[0]);
    }
    ~Other() { kill(); }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(input);
        pid = -1;
    }
    pid_t pid = -1;
    int input = -1;
    char said = 0;
};

class LockTableTest : public ScratchTest {
  protected:
    std::unique_ptr<txfs::LockTable> open(uint32_t log2 = kSmall) {
        std::string problem;
        auto t = txfs::LockTable::open(p("locktable"), problem, log2);
        EXPECT_TRUE(t) << problem;
        return t;
    }
};

char taken(Take t) { return t == Take::Taken ? 't' : t == Take::Held ? 'h' : 'f'; }

TEST_F(LockTableTest, HoldsMeetAsSharedAndExclusiveLocksDo) {
    struct Case {
        bool otherExclusive, mineExclusive;
        Take expected;
    } cases[] = {
        {false, false, Take::Taken}, {false, true, Take::Held}, {true, false, Take::Held}, {true, true, Take::Held}};
    auto mine = open();
    ASSERT_TRUE(mine);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.otherExclusive) + std::to_string(c.mineExclusive));
        Other other(p("locktable"), [&](txfs::LockTable& t) { return taken(t.take(key(1), c.otherExclusive)); });
        ASSERT_EQ(other.said, 't');
        EXPECT_EQ(mine->take(key(1), c.mineExclusive), c.expected);
        EXPECT_TRUE(mine->heldElsewhere(key(1)));
        EXPECT_EQ(mine->take(key(2), true), Take::Taken);  // the same bucket, another key
        EXPECT_FALSE(mine->heldElsewhere(key(2)));
        if (c.expected == Take::Taken) mine->drop(key(1));
        // Once the other is dead its slot is anybody's.
        other.kill();
        EXPECT_FALSE(mine->heldElsewhere(key(1)));
        EXPECT_EQ(mine->take(key(1), true), Take::Taken);
        mine->drop(key(1));
        mine->drop(key(2));
    }
}

// A place goes to the next process once its last one is gone; the slots that one left are dead at
// once, although the place is alive again.
TEST_F(LockTableTest, AReusedPlaceLeavesTheSlotsOfItsLastProcessDead) {
    auto mine = open();
    ASSERT_TRUE(mine);
    auto placeAfter = [](Take t, const txfs::LockTable& table) {
        return t == Take::Taken ? char('0' + table.place()) : 'h';
    };
    Other first(p("locktable"), [&](txfs::LockTable& t) { return placeAfter(t.take(key(1), true), t); });
    ASSERT_NE(first.said, 'h');
    first.kill();
    Other second(p("locktable"), [&](txfs::LockTable& t) { return placeAfter(t.take(key(2), true), t); });
    ASSERT_EQ(second.said, first.said);
    EXPECT_EQ(mine->take(key(1), true), Take::Taken);
    EXPECT_EQ(mine->take(key(2), true), Take::Held);
}

TEST_F(LockTableTest, AFullBucketFailsAndTheSlotsOfTheDeadMakeRoom) {
    auto mine = open(0);  // one bucket
    ASSERT_TRUE(mine);
    const uint64_t n = txfs::LockTable::kBucketSlots;
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(mine->take(key(i), true), Take::Taken) << i;
    EXPECT_EQ(mine->take(key(n), true), Take::Full);
    EXPECT_EQ(mine->take(key(n), false), Take::Full);
    EXPECT_EQ(mine->take(key(3), true), Take::Taken);  // what it holds already takes no room
    mine->drop(key(5));
    EXPECT_EQ(mine->take(key(n), true), Take::Taken);
    for (uint64_t i = 0; i <= n; ++i) mine->drop(key(i));

    Other filler(
        p("locktable"),
        [&](txfs::LockTable& t) {
            for (uint64_t i = 0; i < n; ++i)
                if (t.take(key(100 + i), false) != Take::Taken) return 'f';
            return 't';
        },
        0);
    ASSERT_EQ(filler.said, 't');
    EXPECT_EQ(mine->take(key(n), true), Take::Full);
    filler.kill();
    EXPECT_EQ(mine->take(key(n), true), Take::Taken);
    EXPECT_EQ(mine->take(key(100), true), Take::Taken);
}

// Processes that take and free one key as fast as they can: never two inside at once.
TEST_F(LockTableTest, RacingProcessesNeverBothHoldOneKey) {
    struct Counts {
        std::atomic<int> ready, inside, overlaps, entries;
    };
    void* mem = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    Counts* counts = new (mem) Counts{};
    ASSERT_TRUE(open());  // the file exists before the racers start
    std::vector<pid_t> racers;
    for (int r = 0; r < 4; ++r) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string problem;
            auto t = txfs::LockTable::open(p("locktable"), problem, kSmall);
            if (!t) _exit(1);
            counts->ready.fetch_add(1);
            while (counts->ready.load() < 4) {
            }
            for (int i = 0; i < 50000; ++i) {
                if (t->take(key(7), true) != Take::Taken) continue;
                if (counts->inside.fetch_add(1) != 0) counts->overlaps.fetch_add(1);
                counts->entries.fetch_add(1);
                counts->inside.fetch_sub(1);
                t->drop(key(7));
            }
            _exit(0);
        }
        racers.push_back(pid);
    }
    for (pid_t pid : racers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(counts->overlaps.load(), 0);
    EXPECT_GT(counts->entries.load(), 0);
    munmap(mem, sizeof(Counts));
}

// A table of another format is neither used nor changed, and the journal that holds it is refused
// with both versions named.
TEST_F(LockTableTest, ATableOfAnotherVersionIsRefusedAndLeftAsItIs) {
    auto makeTable = [](const std::string& path, uint64_t header) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &header, sizeof header, 0), 8);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        close(fd);
    };
    const uint64_t otherVersion = uint64_t(txfs::LockTable::kMagic) << 32 | uint64_t(9) << 16 | kSmall;
    makeTable(p("locktable"), otherVersion);
    std::string problem;
    EXPECT_FALSE(txfs::LockTable::open(p("locktable"), problem, kSmall));
    EXPECT_NE(problem.find("of version 9, and this library shares only version 1"), std::string::npos) << problem;
    struct stat st;
    ASSERT_EQ(stat(p("locktable").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);

    makeTable(p("locktable"), 0x1234);
    EXPECT_FALSE(txfs::LockTable::open(p("locktable"), problem, kSmall));
    EXPECT_NE(problem.find("is not a lock table"), std::string::npos) << problem;

    std::string state = p("state"), journal = state + "/vellis";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
    makeTable(journal + "/locktable", otherVersion);
    ChildRun run = runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"});
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("refused: the journal folder " + journal + " is not used: the lock table"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("of version 9, and this library shares only version 1"), std::string::npos) << run.output;
}

// engine_lock_holder under the scratch root: holding its locks, or the exit status of one that
// could not take them.
struct Holder {
    explicit Holder(const std::string& root) {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);
            close(from[0]);
            execl(LOCK_HOLDER, LOCK_HOLDER, root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        input = to[1];
        char said[9] = {};
        holding = read(from[0], said, 8) == 8 && std::string(said) == "HOLDING\n";
        close(from[0]);
        if (!holding) {
            close(input);
            int status = 0;
            waitpid(pid, &status, 0);
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid = -1;
        }
    }
    ~Holder() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(input);
    }
    pid_t pid = -1;
    int input = -1;
    bool holding = false;
    int exitStatus = -1;
};

class LockTableProcesses : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        writeFile(p("file"), "committed");
        mkdir(p("dir").c_str(), 0755);
    }
    // The holder's three locks, in a transaction of this process.
    txfs::Status takeTheHoldersLocks(txfs::Transaction& tx) {
        txfs::OpenRequest req;
        req.write = true;
        req.disposition = txfs::Disposition::OpenAlways;
        txfs::OpenResult res;
        txfs::Status s = txfs::open(tx, p("file"), req, res);
        if (s.ok()) close(res.fd);
        if (s.ok()) s = txfs::makeDirectory(tx, p("newname"));
        if (s.ok() && (s = txfs::open(tx, p("dir/inner"), req, res)).ok()) close(res.fd);
        return s;
    }
};

// Through the engine: the lock that finds its bucket full fails as a lack of resources (ENOLCK),
// not as a conflict, and takes nothing.
TEST_F(LockTableProcesses, ALockWhoseBucketIsFullFailsAsALackOfResources) {
    const uint64_t buckets = uint64_t(1) << txfs::LockTable::kLog2Buckets;
    auto bucketOf = [&](const std::string& path) { return uint64_t(txfs::lockSlot('E', path)) & (buckets - 1); };
    std::vector<std::string> paths;
    uint64_t wanted = bucketOf(p("f0"));
    for (int i = 0; paths.size() <= txfs::LockTable::kBucketSlots; ++i)
        if (std::string path = p("f" + std::to_string(i)); bucketOf(path) == wanted) paths.push_back(path);
    auto tx = txfs::begin(0, "fills a bucket");
    for (size_t i = 0; i + 1 < paths.size(); ++i)
        ASSERT_TRUE(txfs::acquire(*tx, paths[i], txfs::LockKind::Write, false).ok()) << i;
    txfs::Status s = txfs::acquire(*tx, paths.back(), txfs::LockKind::Write, false);
    EXPECT_EQ(s.error, txfs::Error::Io);
    EXPECT_EQ(s.sysErrno, ENOLCK);
    EXPECT_EQ(s.path, paths.back());
    EXPECT_TRUE(txfs::acquire(*tx, p("dir/elsewhere"), txfs::LockKind::Write, false).ok());
    ASSERT_TRUE(txfs::rollback(*tx).ok());
    auto next = txfs::begin(0, "after it");
    EXPECT_TRUE(txfs::acquire(*next, paths.back(), txfs::LockKind::Write, false).ok());
    EXPECT_TRUE(txfs::rollback(*next).ok());
}

// A stopped holder keeps its locks, and whoever meets them is told so at once.
TEST_F(LockTableProcesses, AStoppedHolderMakesNobodyWait) {
    Holder holder(root);
    ASSERT_TRUE(holder.holding);
    ASSERT_EQ(kill(holder.pid, SIGSTOP), 0);
    auto tx = txfs::begin(0, "beside a stopped one");
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::OpenAlways;
    txfs::OpenResult res;
    EXPECT_EQ(txfs::open(*tx, p("file"), req, res).error, txfs::Error::Locked);
    EXPECT_EQ(txfs::makeDirectory(*tx, p("newname")).error, txfs::Error::NameReserved);
    EXPECT_EQ(txfs::rename(*tx, p("dir"), p("moved")).error, txfs::Error::Pinned);
    ASSERT_TRUE(txfs::open(*tx, p("dir/other"), req, res).ok());
    close(res.fd);
    EXPECT_TRUE(txfs::commit(*tx).ok());
    kill(holder.pid, SIGCONT);
}

// The child takes and frees the holder's locks twice and dies at each step of it in turn (its
// place, each slot's compare-and-swap in and out). After each death its locks are free to one
// owner: this process gets all of them, and then the holder, a third process, gets none.
TEST_F(LockTableProcesses, ADeathAtAnyStepOfTakingOrFreeingBlocksNobodyAndLetsInOne) {
    int points = 0;
    for (int n = 1; n < 1000; ++n) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("VELLIS_TXFS_LOCK_CRASH_AT", std::to_string(n).c_str(), 1);
            execl(LOCK_CRASH_CHILD, LOCK_CRASH_CHILD, root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "step " << n;
        if (WEXITSTATUS(status) == 0) break;  // past the last step
        ASSERT_EQ(WEXITSTATUS(status), 78) << "step " << n;
        ++points;
        auto tx = txfs::begin(0, "after a death");
        ASSERT_TRUE(takeTheHoldersLocks(*tx).ok()) << "step " << n;
        {
            Holder third(root);
            EXPECT_FALSE(third.holding) << "step " << n;
            EXPECT_EQ(third.exitStatus, 3) << "step " << n;
        }
        ASSERT_TRUE(txfs::rollback(*tx).ok());
        Holder alone(root);
        EXPECT_TRUE(alone.holding) << "step " << n;
    }
    printf("lock steps tried: %d\n", points);
    EXPECT_GE(points, 20);
}

}  // namespace
