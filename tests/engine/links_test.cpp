// Paths through symbolic links: folders that are links are followed in the transaction's view, so
// two names of one entry are one entry to the view, the locks and the commit.
#include <functional>

#include "snapshot.h"

using namespace testsupport;

namespace {

#define OK(expr) ASSERT_TRUE((expr).ok()) << #expr

class Links : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        mkdir(p("dir").c_str(), 0755);
        writeFile(p("dir/f"), "committed");
        ASSERT_EQ(symlink("dir", p("dlnk").c_str()), 0);
    }
};

// Every change made below a linked folder lands in the folder it names, in the view and at commit.
TEST_F(Links, ChangesBelowALinkedFolderLandInItsTarget) {
    writeFile(p("moved"), "moved in");
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("dlnk/new"), "fresh"));
    OK(txfs::makeDirectory(*tx, p("dlnk/sub")));
    OK(writeThrough(*tx, p("dlnk/sub/deep"), "deep"));
    OK(txfs::copy(*tx, p("dlnk/f"), p("dlnk/copy"), false));
    OK(txfs::rename(*tx, p("moved"), p("dlnk/moved")));
    OK(writeThrough(*tx, p("dlnk/f"), "changed"));
    EXPECT_EQ(viewContent(*tx, p("dir/new")), "fresh");
    EXPECT_EQ(viewContent(*tx, p("dir/sub/deep")), "deep");
    EXPECT_EQ(viewContent(*tx, p("dlnk/sub/deep")), "deep");
    txfs::Info info;
    OK(txfs::stat(*tx, p("dlnk/copy"), info));
    EXPECT_EQ(info.size, 9u);
    std::vector<ViewEntry> entries;
    OK(listView(*tx, p("dlnk"), entries));
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"copy", "f", "moved", "new", "sub"}));
    EXPECT_FALSE(exists(p("dir/new")));
    OK(txfs::commit(*tx));
    EXPECT_EQ(readFile(p("dir/new")), "fresh");
    EXPECT_EQ(readFile(p("dir/sub/deep")), "deep");
    EXPECT_EQ(readFile(p("dir/copy")), "committed");
    EXPECT_EQ(readFile(p("dir/moved")), "moved in");
    EXPECT_EQ(readFile(p("dir/f")), "changed");
    struct stat st;
    ASSERT_EQ(lstat(p("dlnk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// One entry under two names: a second transaction meets the first one's lock or reservation
// whichever name either of them uses.
TEST_F(Links, TwoNamesOfOneEntryShareItsLockAndItsReservation) {
    auto first = txfs::begin(0, "");
    auto second = txfs::begin(0, "");
    OK(writeThrough(*first, p("dlnk/f"), "first"));
    EXPECT_EQ(writeThrough(*second, p("dir/f"), "second").error, txfs::Error::Locked);
    OK(writeThrough(*first, p("dir/made"), "first"));
    EXPECT_EQ(writeThrough(*second, p("dlnk/made"), "second").error, txfs::Error::NameReserved);
    OK(txfs::commit(*first));
    EXPECT_EQ(readFile(p("dir/f")), "first");
}

// A link the transaction's own copy made leads to what it names, as the view has it.
TEST_F(Links, ALinkTheTransactionCopiedIsFollowedAsAFolder) {
    auto tx = txfs::begin(0, "");
    OK(txfs::copy(*tx, p("dlnk"), p("again"), true));
    OK(writeThrough(*tx, p("again/through"), "through the copy"));
    EXPECT_EQ(viewContent(*tx, p("dir/through")), "through the copy");
    OK(txfs::commit(*tx));
    EXPECT_EQ(readFile(p("dir/through")), "through the copy");
    EXPECT_EQ(readFile(p("again/f")), "committed");
}

// The last component keeps each call's rule: an exclusive create refuses any link, a plain create
// through a dangling one makes its target, and removal and rename act on the link itself.
TEST_F(Links, TheLastComponentKeepsEachCallsRule) {
    ASSERT_EQ(symlink("dir/target", p("dangling").c_str()), 0);
    auto tx = txfs::begin(0, "");
    EXPECT_EQ(writeThrough(*tx, p("dangling"), "x", txfs::Disposition::CreateNew).error, txfs::Error::Exists);
    EXPECT_EQ(writeThrough(*tx, p("dlnk"), "x", txfs::Disposition::CreateNew).error, txfs::Error::Exists);
    OK(writeThrough(*tx, p("dangling"), "made", txfs::Disposition::OpenAlways));
    EXPECT_EQ(viewContent(*tx, p("dir/target")), "made");
    OK(txfs::rename(*tx, p("dlnk"), p("renamed")));
    OK(txfs::removeFile(*tx, p("renamed")));
    OK(txfs::commit(*tx));
    EXPECT_EQ(readFile(p("dir/target")), "made");
    EXPECT_FALSE(exists(p("renamed")));
    EXPECT_EQ(readFile(p("dir/f")), "committed");
}

// Links that lead round in a circle fail as the kernel fails them, in queries and changes alike.
TEST_F(Links, ALoopOfLinksFailsWithTooManyLinks) {
    ASSERT_EQ(symlink("b", p("a").c_str()), 0);
    ASSERT_EQ(symlink("a", p("b").c_str()), 0);
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("dir/staged"), "so the view is not the committed tree"));
    txfs::Status s = writeThrough(*tx, p("a/x"), "x");
    EXPECT_EQ(s.sysErrno, ELOOP);
    EXPECT_EQ(txfs::makeDirectory(*tx, p("b/y")).sysErrno, ELOOP);
    txfs::Info info;
    EXPECT_EQ(txfs::stat(*tx, p("a/x"), info).sysErrno, ELOOP);
}

// A folder renamed in the transaction is what a link to its old name no longer reaches.
TEST_F(Links, ALinkFollowsTheViewNotTheCommittedTree) {
    auto tx = txfs::begin(0, "");
    OK(txfs::rename(*tx, p("dir"), p("gone")));
    EXPECT_EQ(viewContent(*tx, p("dlnk/f")), "<unreadable>");
    EXPECT_FALSE(writeThrough(*tx, p("dlnk/x"), "x").ok());
    OK(txfs::makeDirectory(*tx, p("dir")));
    OK(writeThrough(*tx, p("dlnk/x"), "in the new folder"));
    EXPECT_EQ(viewContent(*tx, p("dir/x")), "in the new folder");
    OK(txfs::commit(*tx));
    EXPECT_EQ(readFile(p("dir/x")), "in the new folder");
    EXPECT_EQ(readFile(p("gone/f")), "committed");
}

// The folder of a new entry swapped from outside before the transaction's next new entry there:
// that entry is made where the kernel finds the path now, never in the folder moved away, and
// the commit fails on the swap; a link left in place of a moved folder above, leading back to the
// same folder, takes the next entry beside the first, and the commit puts both there.
TEST_F(Links, ANewEntryAfterItsFolderWasSwappedGoesWhereThePathLeadsNow) {
    mkdir(p("elsewhere").c_str(), 0755);
    struct Swap {
        const char* what;
        std::function<void()> swap;
        std::string movedTo;  // where the folder of the first entry is then
        bool commits;
    };
    const std::vector<Swap> swaps = {
        {"for a link elsewhere",
         [&] { rename(p("up/d").c_str(), p("up/moved").c_str()), symlink(p("elsewhere").c_str(), p("up/d").c_str()); },
         "up/moved", false},
        {"for another folder",
         [&] { rename(p("up/d").c_str(), p("up/moved").c_str()), mkdir(p("up/d").c_str(), 0755); }, "up/moved", false},
        {"above, for a link back to it",
         [&] { rename(p("up").c_str(), p("up2").c_str()), symlink("up2", p("up").c_str()); }, "up2/d", true},
    };
    for (const Swap& c : swaps) {
        SCOPED_TRACE(c.what);
        removeAll(p("up"));
        removeAll(p("up2"));
        mkdir(p("up").c_str(), 0755);
        mkdir(p("up/d").c_str(), 0755);
        auto tx = txfs::begin(0, "");
        OK(writeThrough(*tx, p("up/d/a"), "a", txfs::Disposition::CreateNew));
        c.swap();
        txfs::Status next = writeThrough(*tx, p("up/d/b"), "b", txfs::Disposition::CreateNew);
        EXPECT_EQ(stagedLeftovers(p(c.movedTo)).size(), c.commits ? 2u : 1u) << next.sysErrno;
        EXPECT_EQ(txfs::commit(*tx).ok(), c.commits);
        if (c.commits) {
            EXPECT_EQ(readFile(p(c.movedTo + "/a")) + readFile(p(c.movedTo + "/b")), "ab");
        } else {
            std::vector<std::string> left;
            walk(root, "", left);
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"dir", "dir/f", "dlnk", "elsewhere", "up", "up/d", "up/moved"}));
        }
    }
}

}  // namespace
