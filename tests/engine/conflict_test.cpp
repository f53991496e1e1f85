// Conflicts between transactions (the first wins, the second is refused at once and goes on),
// and outside changes found at commit (nothing applied, the transaction rolled back).
#include "snapshot.h"

using namespace testsupport;

namespace {

using Step = txfs::Status (*)(txfs::Transaction& tx, const std::string& root);

// One ordered pair: the first step must succeed in transaction a, then the second must fail in b
// with exactly this error. Steps are plain function pointers, so the root argument is all they
// know of the tree, and the test has to create each entry they touch.
struct ConflictCase {
    const char* name;
    Step first, second;
    // Depends on the order within the pair: a write followed by a delete of f gives Locked, a
    // delete followed by a write gives NameReserved.
    txfs::Error expected;
};

txfs::Status writeF(txfs::Transaction& tx, const std::string& r) { return writeThrough(tx, r + "/f", "w"); }
// Leaves the content alone, yet contends with a writer of the same file: the table expects Locked.
txfs::Status attrF(txfs::Transaction& tx, const std::string& r) {
    return txfs::setAttributes(tx, r + "/f", {true, false, false, 0});
}
txfs::Status timeF(txfs::Transaction& tx, const std::string& r) { return txfs::setModifiedTime(tx, r + "/f", {5, 0}); }
txfs::Status deleteF(txfs::Transaction& tx, const std::string& r) { return txfs::removeFile(tx, r + "/f"); }
// Nothing named n exists in the trees the tests build, so when this is refused before commit, the
// cause is the other transaction's claim on the name and not a file on disk.
txfs::Status createN(txfs::Transaction& tx, const std::string& r) {
    return writeThrough(tx, r + "/n", "n", txfs::Disposition::CreateNew);
}
txfs::Status mkdirN(txfs::Transaction& tx, const std::string& r) { return txfs::makeDirectory(tx, r + "/n"); }
// Needs g to exist and n to be free. It claims n as a rename target, which must block a later
// create just as a create would.
txfs::Status renameToN(txfs::Transaction& tx, const std::string& r) { return txfs::rename(tx, r + "/g", r + "/n"); }
txfs::Status writeInside(txfs::Transaction& tx, const std::string& r) { return writeThrough(tx, r + "/d/x", "x"); }
// Creates two levels below d, so one step serves two pairs: it must hold off a rename of d itself
// as well as the removal of d/sub.
txfs::Status createInside(txfs::Transaction& tx, const std::string& r) {
    return writeThrough(tx, r + "/d/sub/new", "x", txfs::Disposition::CreateNew);
}
txfs::Status renameD(txfs::Transaction& tx, const std::string& r) { return txfs::rename(tx, r + "/d", r + "/d2"); }
// The order matters: removing a directory that still has entries fails with NotEmpty, so e/gone
// goes first, and the second call relies on the transaction already seeing it gone. The early
// return keeps the status of whichever call failed.
txfs::Status removeE(txfs::Transaction& tx, const std::string& r) {
    if (txfs::Status s = txfs::removeFile(tx, r + "/e/gone"); !s.ok()) return s;
    return txfs::removeDirectory(tx, r + "/e");
}
// d/sub is empty on disk, so the expected Pinned can come only from the entry the other
// transaction has created inside it.
txfs::Status removeSub(txfs::Transaction& tx, const std::string& r) { return txfs::removeDirectory(tx, r + "/d/sub"); }

// Locked is expected where the first step changed an existing file in place, NameReserved where it
// created, removed or renamed a name the second needs, and Pinned where the second would move or
// remove a directory with a change below it.
const ConflictCase kCases[] = {
    {"write vs write", writeF, writeF, txfs::Error::Locked},
    {"write vs attributes", writeF, attrF, txfs::Error::Locked},
    {"time vs write", timeF, writeF, txfs::Error::Locked},
    {"write vs delete", writeF, deleteF, txfs::Error::Locked},
    {"delete vs write", deleteF, writeF, txfs::Error::NameReserved},
    {"create vs create", createN, createN, txfs::Error::NameReserved},
    {"create vs mkdir", createN, mkdirN, txfs::Error::NameReserved},
    {"rename vs create", renameToN, createN, txfs::Error::NameReserved},
    {"change inside vs rename dir", writeInside, renameD, txfs::Error::Pinned},
    {"create deep inside vs rename dir", createInside, renameD, txfs::Error::Pinned},
    {"create inside vs remove dir", createInside, removeSub, txfs::Error::Pinned},
    {"rename dir vs change inside", renameD, writeInside, txfs::Error::NameReserved},
};

class Conflicts : public ScratchTest, public ::testing::WithParamInterface<ConflictCase> {};

// Both transactions are open on one thread, and a commits only after b's step has returned. A
// second step that waited for the first to finish would therefore hang here instead of failing
// with an error.
TEST_P(Conflicts, FirstWinsSecondIsRefusedAtOnceAndGoesOn) {
    const ConflictCase& c = GetParam();
    writeFile(p("f"), "f");
    writeFile(p("g"), "g");
    mkdir(p("d").c_str(), 0755);
    mkdir(p("d/sub").c_str(), 0755);
    writeFile(p("d/x"), "x");
    auto a = txfs::begin(0, "a"), b = txfs::begin(0, "b");
    ASSERT_TRUE(c.first(*a, root).ok()) << c.name;
    EXPECT_EQ(c.second(*b, root).error, c.expected) << c.name;
    // The refusal must cost b only that one step: b still accepts an unrelated change, and its
    // commit below must apply it.
    EXPECT_TRUE(txfs::makeDirectory(*b, p("b-only")).ok()) << c.name;
    EXPECT_TRUE(txfs::commit(*a).ok()) << c.name;
    EXPECT_TRUE(txfs::commit(*b).ok()) << c.name;
    EXPECT_TRUE(exists(p("b-only")));
    EXPECT_TRUE(stagedLeftovers(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Pairs, Conflicts, ::testing::ValuesIn(kCases));

TEST(ConflictsEnd, LocksAreFreeAgainOnceTheHolderEnds) {
    stateHome();
    // A writable array, because mkdtemp puts the generated name in place of the X's.
    char tmpl[] = "/tmp/vellis-engine-XXXXXX";
    std::string root = mkdtemp(tmpl);
    writeFile(root + "/f", "f");
    // One round for each way the holder can end: 0 commits, 1 rolls back, 2 outlives its time
    // limit.
    for (int end = 0; end < 3; ++end) {
        // Only the third round sets a limit. It must run out within the 60 ms sleep below, yet
        // last long enough for the write and b's refused attempt before it.
        auto a = txfs::begin(end == 2 ? 30 : 0, "a");
        ASSERT_TRUE(writeF(*a, root).ok());
        auto b = txfs::begin(0, "b");
        ASSERT_EQ(writeF(*b, root).error, txfs::Error::Locked);
        if (end == 0) txfs::commit(*a);
        if (end == 1) txfs::rollback(*a);
        if (end == 2) usleep(60000);  // a lapsed holder loses its locks to whoever meets them
        // The same b that was refused tries again, so an earlier refusal must leave nothing behind
        // that blocks a retry in the same transaction.
        EXPECT_TRUE(writeF(*b, root).ok()) << end;
        EXPECT_TRUE(txfs::commit(*b).ok()) << end;
        // A late commit by the former holder reports how it ended and changes nothing. A lapsed
        // transaction answers like one that was rolled back.
        EXPECT_EQ(txfs::commit(*a).error, end == 0 ? txfs::Error::AlreadyCommitted : txfs::Error::AlreadyAborted);
    }
    EXPECT_TRUE(stagedLeftovers(root).empty());
    removeAll(root);
}

class OutsideChange : public ScratchTest {};

TEST_F(OutsideChange, FoundAtCommitAppliesNothingAndRollsBack) {
    // The outside functions bypass the engine with plain system calls, so no lock stops them and
    // only the check at commit can notice. The rows differ in what gives the change away: "same
    // size" swaps one byte for another, so comparing sizes would miss it.
    struct Case {
        const char* name;
        Step change;
        void (*outside)(const std::string& root);
    } cases[] = {
        {"rewritten", writeF, [](const std::string& r) { writeFile(r + "/f", "outside!"); }},
        {"same size", writeF, [](const std::string& r) { writeFile(r + "/f", "F"); }},
        {"replaced", attrF,
         [](const std::string& r) {
             // Ends with the same name and the same content but a different file behind them, so
             // comparing content would miss it.
             writeFile(r + "/f.new", "f");
             rename((r + "/f.new").c_str(), (r + "/f").c_str());
         }},
        {"deleted", timeF, [](const std::string& r) { unlink((r + "/f").c_str()); }},
        {"name taken", createN, [](const std::string& r) { writeFile(r + "/n", "outside"); }},
        {"renamed away", renameToN, [](const std::string& r) { unlink((r + "/g").c_str()); }},
        {"filled while removed", removeE, [](const std::string& r) { writeFile(r + "/e/late", "outside"); }},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh tree, since the outside change of the previous one is still
        // there.
        removeAll(root);
        mkdir(root.c_str(), 0755);
        writeFile(p("f"), "f");
        writeFile(p("g"), "g");
        mkdir(p("e").c_str(), 0755);
        writeFile(p("e/gone"), "x");
        auto tx = txfs::begin(0, "");
        ASSERT_TRUE(c.change(*tx, root).ok()) << c.name;
        // A second change that conflicts with nothing. Its absence after the failed commit shows
        // that the whole transaction was dropped, not just the entry that clashed.
        ASSERT_TRUE(txfs::makeDirectory(*tx, p("also")).ok());
        c.outside(root);
        // Taken after the outside change and before commit, so the comparison below proves that
        // the rollback also preserves what the outsider did. Staged files still exist at this
        // moment, so equality relies on the snapshot passing over them.
        Snapshot outside = plainSnapshot(root, false);
        EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::Conflict) << c.name;
        // The failed commit ends the transaction by itself; no call to rollback is needed.
        EXPECT_EQ(txfs::state(*tx), txfs::State::RolledBack) << c.name;
        EXPECT_EQ(plainSnapshot(root, false), outside) << c.name;
        EXPECT_FALSE(exists(p("also"))) << c.name;
        EXPECT_TRUE(stagedLeftovers(root).empty()) << c.name;
    }
}

// A failure names the entry it is about, as users name it; a success names nothing.
class NamedFailures : public ScratchTest {};

// A refusal names the entry another transaction holds, or the directory above it that another
// renamed, or the directory below which another changed something.
TEST_F(NamedFailures, ARefusalNamesWhatTheOtherTransactionHolds) {
    struct Case {
        const char* name;
        Step first, second;
        // Relative to the root. It may differ from the path the second step asked for: writing d/x
        // after d was renamed must name d.
        const char* held;
    } cases[] = {
        {"write vs write", writeF, writeF, "f"},
        {"create vs create", createN, createN, "n"},
        {"rename dir vs change inside", renameD, writeInside, "d"},
        {"change inside vs rename dir", writeInside, renameD, "d"},
        {"create inside vs remove dir", createInside, removeSub, "d/sub"},
    };
    for (const Case& c : cases) {
        removeAll(root);
        mkdir(root.c_str(), 0755);
        writeFile(p("f"), "f");
        mkdir(p("d").c_str(), 0755);
        mkdir(p("d/sub").c_str(), 0755);
        writeFile(p("d/x"), "x");
        auto a = txfs::begin(0, "a"), b = txfs::begin(0, "b");
        txfs::Status first = c.first(*a, root);
        ASSERT_TRUE(first.ok()) << c.name;
        EXPECT_TRUE(first.path.empty()) << c.name;
        txfs::Status refused = c.second(*b, root);
        EXPECT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.path, p(c.held)) << c.name;
        // Both must end before the next round deletes and rebuilds the same paths, or their claims
        // would still be held.
        txfs::rollback(*a);
        txfs::rollback(*b);
    }
}

TEST_F(NamedFailures, ACommitNamesWhatChangedOutside) {
    struct Case {
        const char* name;
        Step change;
        void (*outside)(const std::string& root);
        // Relative to the root; an empty string stands for the root directory itself.
        const char* changed;
    } cases[] = {
        {"rewritten", writeF, [](const std::string& r) { writeFile(r + "/f", "outside!"); }, "f"},
        {"name taken", createN, [](const std::string& r) { writeFile(r + "/n", "outside"); }, "n"},
        {"filled while removed", removeE, [](const std::string& r) { writeFile(r + "/e/late", "outside"); }, "e"},
        {"folder replaced", deleteF,
         [](const std::string& r) {
             // Builds the substitute inside the root, moves the root aside, then moves the
             // substitute to the old path. The path still leads to a directory, but another one,
             // so the folder is expected to be named and not the deleted f.
             mkdir((r + "/other").c_str(), 0755);
             rename(r.c_str(), (r + ".old").c_str());
             rename((r + ".old/other").c_str(), r.c_str());
         },
         ""},
        // A staged name that no longer holds what the engine made: the entry the view shows there.
        {"staged name swapped", createN,
         [](const std::string& r) {
             // Renames a foreign file over the staged one. The transaction has staged just the new
             // file n, so the first leftover is the one to hit, and at() throws if nothing was
             // staged.
             writeFile(r + "/swap", "outside");
             rename((r + "/swap").c_str(), (r + "/" + stagedLeftovers(r).at(0)).c_str());
         },
         "n"},
        {"staged name swapped after a rename",
         [](txfs::Transaction& tx, const std::string& r) {
             // The file is created as n and then renamed within the transaction, so the failure
             // must name m, the name it would have had after commit.
             if (txfs::Status s = createN(tx, r); !s.ok()) return s;
             return txfs::rename(tx, r + "/n", r + "/m");
         },
         [](const std::string& r) {
             writeFile(r + "/swap", "outside");
             rename((r + "/swap").c_str(), (r + "/" + stagedLeftovers(r).at(0)).c_str());
         },
         "m"},
    };
    for (const Case& c : cases) {
        removeAll(root);
        // The "folder replaced" case leaves this directory beside the root, where clearing the
        // root does not reach it.
        removeAll(root + ".old");
        mkdir(root.c_str(), 0755);
        writeFile(p("f"), "f");
        mkdir(p("e").c_str(), 0755);
        writeFile(p("e/gone"), "x");
        auto tx = txfs::begin(0, "");
        ASSERT_TRUE(c.change(*tx, root).ok()) << c.name;
        c.outside(root);
        txfs::Status s = txfs::commit(*tx);
        EXPECT_EQ(s.error, txfs::Error::Conflict) << c.name;
        EXPECT_EQ(s.path, *c.changed ? p(c.changed) : root) << c.name;
    }
    removeAll(root + ".old");
}

TEST_F(NamedFailures, ChangesOfTheNameSpaceNameTheEntryOrTheMissingFolder) {
    writeFile(p("f"), "f");
    writeFile(p("g"), "g");
    mkdir(p("d").c_str(), 0755);
    writeFile(p("d/x"), "x");
    auto tx = txfs::begin(0, "");
    // The calls run in row order while the array is being built, all in one transaction, before
    // anything is checked. Later rows use f and g again, so each refused call must leave the
    // transaction's view as it was.
    struct Case {
        const char* name;
        txfs::Status got;
        txfs::Error error;
        // The full path expected in the status. For a missing folder it is the direct parent of
        // the target: nodir/a for nodir/a/b, not the topmost missing nodir.
        std::string path;
    } cases[] = {
        {"rename a missing source", txfs::rename(*tx, p("missing"), p("x")), txfs::Error::NotFound, p("missing")},
        {"rename into a missing folder", txfs::rename(*tx, p("f"), p("nodir/x")), txfs::Error::PathNotFound,
         p("nodir")},
        {"rename onto an entry", txfs::rename(*tx, p("f"), p("g")), txfs::Error::Exists, p("g")},
        {"copy a missing source", txfs::copy(*tx, p("missing"), p("x"), false), txfs::Error::NotFound, p("missing")},
        {"copy onto an entry", txfs::copy(*tx, p("f"), p("g"), false), txfs::Error::Exists, p("g")},
        {"copy into a missing folder", txfs::copy(*tx, p("f"), p("nodir/x"), false), txfs::Error::PathNotFound,
         p("nodir")},
        {"make a directory deep in a missing one", txfs::makeDirectory(*tx, p("nodir/a/b")), txfs::Error::PathNotFound,
         p("nodir/a")},
        {"remove a directory with entries", txfs::removeDirectory(*tx, p("d")), txfs::Error::NotEmpty, p("d")},
        {"remove a missing file", txfs::removeFile(*tx, p("missing")), txfs::Error::NotFound, p("missing")},
        {"create a file that exists", writeThrough(*tx, p("f"), "x", txfs::Disposition::CreateNew), txfs::Error::Exists,
         p("f")},
        {"a success", txfs::makeDirectory(*tx, p("new")), txfs::Error::None, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.error, c.error) << c.name;
        EXPECT_EQ(c.got.path, c.path) << c.name;
    }
    txfs::rollback(*tx);
}

}  // namespace
