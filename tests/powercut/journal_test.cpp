// Power cuts around the journal itself: the folder a user's first transaction makes, and the
// removal of a finished record, which an outside change that follows must not see undone.
#include "fixture.h"
#include "scenarios.h"

using namespace powercut;

namespace {

// The journal lives outside the scratch tree; each test starts without one.
class PowerCutJournal : public ScratchTree<::testing::Test> {
  protected:
    void TearDown() override {
        ScratchTree::TearDown();
        testsupport::removeAll(journalDir());
    }
};

// The journal folder made by the user's first transaction is durable in its parent before a
// commit relies on a record in it.
TEST_F(PowerCutJournal, TheFirstCommitOfAUserFindsItsJournalAfterAPowerCut) {
    Scenario sc = scenarios::all().back();
    sc.name = "FirstUse";
    sc.journalExists = false;
    SweepOptions opt;
    opt.tolerateUnlistedStaging = true;
    opt.crashes = false;
    opt.recoveryCuts = false;
    report(sweep(sc, root, opt));
}

// A record whose commit finished must be gone durably before anything outside the library can
// change what it names: otherwise a power cut brings it back and recovery replays it over the
// outside change.
TEST_F(PowerCutJournal, AnOutsideChangeAfterACommitIsNotUndoneByRecoveryAfterAPowerCut) {
    Scenario sc =
        scenarios::make("OutsideAfterCommit", [](txfs::Transaction& tx, const std::string& r, std::string& f) {
            // Two entries, so that the commit has a record (a commit of one needs none).
            return scenarios::check(txfs::rename(tx, r + "/olddir", r + "/moveddir"), "rename olddir", f) &&
                   scenarios::put(tx, r + "/new1", "new", f);
        });
    sc.commits.resize(1);
    freshStart(sc, root);
    ChildResult r = inChild([&](const Reporter& out) {
        txfs::journalDirectory();
        seam::start();
        Disk disk({root, stateHome()}, spareFor(root));
        disk.skipRealSyncs(true);
        seam::observe(&disk);
        auto tx = txfs::begin(0, "");
        std::string failed;
        if (!sc.commits[0](*tx, root, failed) || !txfs::commit(*tx).ok()) return 3;
        // Another program, not using the library, moves the directory back and makes that durable.
        if (rename((root + "/moveddir").c_str(), (root + "/olddir").c_str()) != 0) return 4;
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
        fsync(fd);
        close(fd);
        disk.materialise();
        out.say("cut");
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    ASSERT_EQ(recoverInChild(), 0);
    EXPECT_TRUE(testsupport::exists(root + "/olddir/inner/b")) << "recovery undid the outside change";
    EXPECT_FALSE(testsupport::exists(root + "/moveddir"));
    EXPECT_TRUE(journalLeftovers().empty());
}

}  // namespace
