// A folder's permissions or attributes changed by a plain program while a transaction is open:
// before the commit point the commit fails and applies nothing; in the instant after it, the
// commit is kept and completed once the folder takes changes again, by this process or the next.
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "faults.h"

using namespace faults;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Sets or clears FS_IOC_SETFLAGS bits of a directory; the errno of a failure.
int setDirFlags(const std::string& dir, int bits, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (r == 0) {
        flags = on ? flags | bits : flags & ~bits;
        r = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    int e = r == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

// Two folders, each with a committed file the transaction replaces.
struct Refusal;

class Folders : public Faults {
  protected:
    bool takes(const Refusal& c);
    ChildResult commitWithD2Closed(const Refusal& c, const std::function<bool(txfs::Transaction&)>& change);
    void reopenD2AndRecover(const Refusal& c);
    void SetUp() override {
        Faults::SetUp();
        mkdir(p("d1").c_str(), 0755);
        mkdir(p("d2").c_str(), 0755);
        testsupport::writeFile(p("d1/y"), "old y");
        testsupport::writeFile(p("d2/x"), "old x");
        journal = journalDir();
    }
    void TearDown() override {
        chmod(p("d2").c_str(), 0755);
        setDirFlags(p("d2"), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
        Faults::TearDown();
    }
    // Permission bits bind every user but root: as root, the tree and a journal of its own go to
    // nobody, and every child that commits becomes nobody before its first engine call.
    void asNobodyFromNowOn() {
        if (geteuid() != 0) return;
        unprivileged = true;
        chmod(base.c_str(), 0755);
        std::string home = base + "/state";
        mkdir(home.c_str(), 0700);
        for (const std::string& path : {home, root, p("d1"), p("d2"), p("d1/y"), p("d2/x")})
            ASSERT_EQ(lchown(path.c_str(), kNobody, kNogroup), 0) << path;
        journal = home + "/vellis";
    }
    // In a child: takes on the committer's user and journal.
    bool becomeCommitter() const {
        if (!unprivileged) return true;
        setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
        return setgroups(0, nullptr) == 0 && setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
               setresuid(kNobody, kNobody, kNobody) == 0;
    }
    bool changeBoth(txfs::Transaction& tx) const { return put(tx, p("d1/y"), "new y") && put(tx, p("d2/x"), "new x"); }
    std::vector<std::string> leftovers(bool ofNobody) const {
        return testsupport::journalLeftovers(ofNobody && unprivileged ? journal : journalDir());
    }
    // What the user's next program does first: recovery, which removes what a rollback could not.
    int recoverAs(bool nobody) const {
        return inChild([&](const Reporter&) {
                   if (nobody && !becomeCommitter()) return 10;
                   txfs::journalDirectory();
                   return 0;
               })
            .exit;
    }

    bool unprivileged = false;
    std::string journal;
};

struct Refusal {
    const char* name;
    bool needsUnprivileged;  // permission bits do not bind root
    std::function<int(const std::string& dir)> change;
    int err;
};

// The ways a plain program closes a folder to changes, and the errno each gives.
const Refusal kRefusals[] = {
    {"chmod 555", true, [](const std::string& d) { return chmod(d.c_str(), 0555) == 0 ? 0 : errno; }, EACCES},
    {"chattr +i", false, [](const std::string& d) { return setDirFlags(d, FS_IMMUTABLE_FL, true); }, EPERM},
    {"chattr +a", false, [](const std::string& d) { return setDirFlags(d, FS_APPEND_FL, true); }, EPERM},
};

// Whether this machine can show refusal `c` on d2: an attribute needs root and a file system that
// takes it (tried once, then taken off again); permission bits need a process they bind, so the
// test goes on as nobody.
bool Folders::takes(const Refusal& c) {
    if (c.needsUnprivileged) {
        asNobodyFromNowOn();
        return true;
    }
    if (geteuid() != 0) {
        std::printf("[  SKIPPED ] %s: setting it needs root\n", c.name);
        return false;
    }
    if (int e = c.change(p("d2")); e != 0) {
        std::printf("[  SKIPPED ] %s: this file system does not take it here (%s)\n", c.name, strerror(e));
        return false;
    }
    setDirFlags(p("d2"), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    return true;
}

// Makes `change` in a transaction, closes d2 by `c` as a plain program may between the changes and
// the commit, and commits, in a child that says what came of it.
ChildResult Folders::commitWithD2Closed(const Refusal& c, const std::function<bool(txfs::Transaction&)>& change) {
    return inChild([&](const Reporter& out) {
        if (c.needsUnprivileged && !becomeCommitter()) return 10;  // the others stay root
        auto tx = txfs::begin(0, "");
        if (!tx || !change(*tx)) return 3;
        if (c.change(p("d2")) != 0) return 4;
        txfs::Status s = txfs::commit(*tx);
        out.say("commit " + statusText(s) + (s.committed ? " committed" : " rolled-back"));
        out.say("about " + s.path);
        return 0;
    });
}

// Opens d2 again and recovers: the staging the rollback could not take out of the closed folder
// stayed listed, and goes now.
void Folders::reopenD2AndRecover(const Refusal& c) {
    chmod(p("d2").c_str(), 0755);
    setDirFlags(p("d2"), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    ASSERT_EQ(recoverAs(c.needsUnprivileged), 0);
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
    EXPECT_TRUE(leftovers(c.needsUnprivileged).empty()) << ::testing::PrintToString(leftovers(c.needsUnprivileged));
}

TEST_F(Folders, AFolderThatNoLongerTakesChangesFailsTheCommitBeforeItsCommitPoint) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        if (!takes(c)) continue;
        ChildResult r = commitWithD2Closed(c, [&](txfs::Transaction& tx) { return changeBoth(tx); });
        ASSERT_EQ(r.exit, 0);
        EXPECT_EQ(r.find("commit"),
                  (std::vector<std::string>{"commit", "AccessDenied", std::to_string(c.err), "rolled-back"}));
        EXPECT_EQ(r.find("about"), (std::vector<std::string>{"about", p("d2")})) << "the failure names the folder";
        EXPECT_EQ(testsupport::readFile(p("d1/y")), "old y") << "nothing is applied";
        EXPECT_EQ(testsupport::readFile(p("d2/x")), "old x");
        reopenD2AndRecover(c);
    }
}

// A commit of one file has no record: its one rename is its commit point, which the closed
// folder refuses. It fails as a commit of several does, naming the folder, and changes nothing.
TEST_F(Folders, AOneFileCommitIntoAFolderThatNoLongerTakesChangesFailsAndChangesNothing) {
    for (const Refusal& c : kRefusals) {
        if (!takes(c)) continue;
        for (const char* leaf : {"x", "new"}) {  // the file replaced, and a new one
            SCOPED_TRACE(std::string(c.name) + ", d2/" + leaf);
            ChildResult r =
                commitWithD2Closed(c, [&](txfs::Transaction& tx) { return put(tx, p("d2/") + leaf, "new"); });
            ASSERT_EQ(r.exit, 0);
            EXPECT_EQ(r.find("commit"),
                      (std::vector<std::string>{"commit", "AccessDenied", std::to_string(c.err), "rolled-back"}));
            EXPECT_EQ(r.find("about"), (std::vector<std::string>{"about", p("d2")}));
            EXPECT_EQ(testsupport::readFile(p("d2/x")), "old x");
            EXPECT_FALSE(exists(p("d2/new")));
            reopenD2AndRecover(c);
        }
    }
}

// The check finds a folder where it is before the replay, also when the transaction renamed it.
TEST_F(Folders, AFolderTheTransactionRenamedIsCheckedUnderItsCommittedName) {
    asNobodyFromNowOn();
    ChildResult r = inChild([&](const Reporter& out) {
        if (!becomeCommitter()) return 10;
        auto tx = txfs::begin(0, "");
        if (!tx || !txfs::rename(*tx, p("d2"), p("e")).ok() || !put(*tx, p("e/x"), "new x") ||
            !put(*tx, p("d1/y"), "new y"))
            return 3;
        if (chmod(p("d2").c_str(), 0555) != 0) return 4;
        txfs::Status s = txfs::commit(*tx);
        out.say("commit " + statusText(s) + (s.committed ? " committed" : " rolled-back"));
        out.say("about " + s.path);
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"),
              (std::vector<std::string>{"commit", "AccessDenied", std::to_string(EACCES), "rolled-back"}));
    EXPECT_EQ(r.find("about"), (std::vector<std::string>{"about", p("d2")}));
    EXPECT_EQ(testsupport::readFile(p("d2/x")), "old x");
    EXPECT_EQ(testsupport::readFile(p("d1/y")), "old y");
    EXPECT_FALSE(exists(p("e")));
}

// The folder closes between the last check and the replay: the commit is decided, so it stays,
// owed, through the committer's exit, and the next process completes it once the folder is open.
TEST_F(Folders, AFolderClosedAfterTheCommitPointKeepsTheCommitWhichIsCompletedOnceItOpens) {
    asNobodyFromNowOn();
    ChildResult r = inChild([&](const Reporter& out) {
        if (!becomeCommitter()) return 10;
        auto tx = txfs::begin(0, "");
        if (!tx || !changeBoth(*tx)) return 3;
        seam::start();
        bool closed = false;
        seam::onCall([&](const seam::Call& call) {
            // The replay's first step: d1/y is placed; d2 closes just before.
            if (!closed && std::string(call.fn) == "rename" && call.path2 == p("d1/y")) {
                closed = true;
                chmod(p("d2").c_str(), 0555);
            }
        });
        txfs::Status s = txfs::commit(*tx);
        seam::stop();
        out.say("commit " + statusText(s) + (s.committed ? " committed" : " rolled-back") +
                (s.finished ? " finished" : " owed"));
        auto reader = txfs::begin(0, "");
        out.say("x " + readThrough(*reader, p("d2/x")));
        out.say("y " + readThrough(*reader, p("d1/y")));
        return 0;  // and the process ends with the folder still closed
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"),
              (std::vector<std::string>{"commit", "AccessDenied", std::to_string(EACCES), "committed", "owed"}));
    EXPECT_EQ(r.find("x"), (std::vector<std::string>{"x", "!AccessDenied"})) << "a reader of x gets the cause";
    std::vector<std::string> y = r.find("y");
    EXPECT_TRUE(y == (std::vector<std::string>{"y", "=new", "y"}) ||
                y == (std::vector<std::string>{"y", "!AccessDenied"}))
        << ::testing::PrintToString(y) << ": neither the commit nor its cause";
    EXPECT_EQ(staged().size(), 1u) << "the new x waits in its staging";
    EXPECT_FALSE(leftovers(true).empty()) << "the record and the stage file outlive the committer";

    ChildResult still = inChild([&](const Reporter& out) {
        if (!becomeCommitter()) return 10;
        auto tx = txfs::begin(0, "");
        out.say("x " + readThrough(*tx, p("d2/x")));
        return 0;
    });
    ASSERT_EQ(still.exit, 0);
    EXPECT_EQ(still.find("x"), (std::vector<std::string>{"x", "!AccessDenied"})) << "still closed: still owed";
    EXPECT_EQ(staged().size(), 1u);

    ASSERT_EQ(chmod(p("d2").c_str(), 0755), 0);
    ChildResult next = inChild([&](const Reporter& out) {
        if (!becomeCommitter()) return 10;
        auto tx = txfs::begin(0, "");
        out.say("x " + readThrough(*tx, p("d2/x")));
        return 0;
    });
    ASSERT_EQ(next.exit, 0);
    EXPECT_EQ(next.find("x"), (std::vector<std::string>{"x", "=new", "x"}));
    EXPECT_EQ(testsupport::readFile(p("d2/x")), "new x");
    EXPECT_EQ(testsupport::readFile(p("d1/y")), "new y");
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
    EXPECT_TRUE(leftovers(true).empty()) << ::testing::PrintToString(leftovers(true));
}

}  // namespace
