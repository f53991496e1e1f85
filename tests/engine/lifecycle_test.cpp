// Transaction life cycle: identity, end states, time-out, and rollback of every change.
#include <thread>

#include "support.h"

using namespace testsupport;

namespace {

class Lifecycle : public ScratchTest {};

TEST_F(Lifecycle, FreshTransactionsHaveDistinctRandomIdsAndTheirDescription) {
    auto a = txfs::begin(0, "org.corvane.qel.txf");
    auto b = txfs::begin(0, "other");
    ASSERT_TRUE(a && b);
    EXPECT_NE(txfs::id(*a), txfs::id(*b));
    // A UUID keeps its version in the high half of byte 6, so the mask drops the four random bits
    // beside it: 0x4B gives 0x40.
    EXPECT_EQ((txfs::id(*a)[6] & 0xF0), 0x40);  // version 4
    EXPECT_EQ(txfs::description(*a), "org.corvane.qel.txf");
    EXPECT_EQ(txfs::state(*a), txfs::State::Active);
}

TEST_F(Lifecycle, EndStatesAnswerLikeKtm) {
    auto c = txfs::begin(0, "");
    EXPECT_TRUE(txfs::commit(*c).ok());  // empty commit
    EXPECT_EQ(txfs::state(*c), txfs::State::Committed);
    // The error tells how the transaction ended, not which call came late: commit and rollback
    // both answer AlreadyCommitted here, and both AlreadyAborted after the rollback below.
    EXPECT_EQ(txfs::commit(*c).error, txfs::Error::AlreadyCommitted);
    EXPECT_EQ(txfs::rollback(*c).error, txfs::Error::AlreadyCommitted);

    auto r = txfs::begin(0, "");
    EXPECT_TRUE(txfs::rollback(*r).ok());
    EXPECT_EQ(txfs::state(*r), txfs::State::RolledBack);
    EXPECT_EQ(txfs::commit(*r).error, txfs::Error::AlreadyAborted);
    EXPECT_EQ(txfs::rollback(*r).error, txfs::Error::AlreadyAborted);

    txfs::Info info;
    // Queries are refused as changes are. The root exists, so the error can only come from the
    // ended transaction.
    EXPECT_EQ(txfs::stat(*r, root, info).error, txfs::Error::NotActive);
    EXPECT_EQ(txfs::makeDirectory(*c, p("d")).error, txfs::Error::NotActive);
}

TEST_F(Lifecycle, TimeOutRollsBackLazily) {
    auto tx = txfs::begin(50, "");
    // This has to succeed before the time-out, so that there is a staged change for the late
    // rollback to remove.
    ASSERT_TRUE(txfs::makeDirectory(*tx, p("d")).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The first call after the time-out meets it and is refused; the state is read only
    // afterwards.
    EXPECT_EQ(txfs::makeDirectory(*tx, p("e")).error, txfs::Error::NotActive);
    EXPECT_EQ(txfs::state(*tx), txfs::State::RolledBack);
    EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::AlreadyAborted);
    EXPECT_TRUE(stagedLeftovers(root).empty());
    EXPECT_FALSE(exists(p("d")));
}

TEST_F(Lifecycle, RollbackAndDestructionDiscardEveryChange) {
    writeFile(p("f"), "committed");
    mkdir(p("dir").c_str(), 0755);
    // Round 0 rolls back and then drops the reference, round 1 only drops it. Round 1 reuses the
    // same names, so it also needs round 0 to have left the tree and the locks as they were.
    for (int how = 0; how < 2; ++how) {
        auto tx = txfs::begin(0, "");
        txfs::OpenRequest w;
        w.write = true;
        txfs::OpenResult res;
        ASSERT_TRUE(txfs::open(*tx, p("f"), w, res).ok());
        ASSERT_EQ(write(res.fd, "x", 1), 1);
        close(res.fd);
        ASSERT_TRUE(txfs::makeDirectory(*tx, p("new")).ok());
        ASSERT_TRUE(txfs::rename(*tx, p("dir"), p("dir2")).ok());
        // The source was already changed in this transaction, so the copy depends on a staged file
        // that has to go as well.
        ASSERT_TRUE(txfs::copy(*tx, p("f"), p("g"), false).ok());
        if (how == 0) ASSERT_TRUE(txfs::rollback(*tx).ok());
        tx.reset();  // how == 1: the last reference goes, as at the end of the process
        EXPECT_EQ(readFile(p("f")), "committed");
        EXPECT_TRUE(exists(p("dir")));
        EXPECT_FALSE(exists(p("dir2")) || exists(p("new")) || exists(p("g")));
        EXPECT_TRUE(stagedLeftovers(root).empty());
    }
    // Locks went with them: a new transaction can change the same entries.
    auto again = txfs::begin(0, "");
    EXPECT_TRUE(txfs::rename(*again, p("dir"), p("dir3")).ok());
}

TEST_F(Lifecycle, JournalIsOwnerOnly) {
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(txfs::makeDirectory(*tx, p("d")).ok());
    struct stat st;
    ASSERT_EQ(stat(txfs::journalDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(txfs::journalDirectory(), stateHome() + "/vellis");
}

}  // namespace

namespace {

mode_t modeOf(const std::string& path) {
    // A failed lstat gives 07777, which no expected mode equals (they stay within 0666), so a
    // missing file fails the comparison.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A file made in the transaction is staged owner-only; what commits, and every copy of it, gets
// the mode it was made to have, with the owner write bit the transaction gave it.
TEST_F(Lifecycle, WhatATransactionMadeCommitsWithItsOwnModeAndSoDoItsCopies) {
    // The engine takes the process's umask once, as the kernel would apply it.
    mode_t mask = umask(022);
    // umask can only be read by setting it, so the old value is put back at once, before the
    // engine can see 022.
    umask(mask);
    // With a mask of 022, file is 0644 and readOnlyFile is 0444.
    const mode_t file = 0666 & ~mask, readOnlyFile = file & ~S_IWUSR;
    auto tx = txfs::begin(0, "");
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::CreateNew;
    txfs::OpenResult res;
    for (const char* name : {"new", "readonly"}) {
        ASSERT_TRUE(txfs::open(*tx, p(name), req, res).ok());
        close(res.fd);
    }
    txfs::AttrChange readOnly;
    readOnly.setOwnerWritable = true;
    readOnly.ownerWritable = false;
    // This comes before the copy of the file below, which is expected to take over the cleared
    // write bit.
    ASSERT_TRUE(txfs::setAttributes(*tx, p("readonly"), readOnly).ok());
    ASSERT_TRUE(txfs::makeDirectory(*tx, p("dir")).ok());
    ASSERT_TRUE(txfs::copy(*tx, p("new"), p("copy"), false).ok());
    ASSERT_TRUE(txfs::copy(*tx, p("readonly"), p("copy-of-readonly"), false).ok());
    // Here the target folder is itself still uncommitted.
    ASSERT_TRUE(txfs::copy(*tx, p("new"), p("dir/copy-inside"), false).ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_EQ(modeOf(p("new")), file);
    EXPECT_EQ(modeOf(p("readonly")), readOnlyFile);
    EXPECT_EQ(modeOf(p("copy")), file);
    EXPECT_EQ(modeOf(p("copy-of-readonly")), readOnlyFile);
    EXPECT_EQ(modeOf(p("dir/copy-inside")), file);
}

}  // namespace
