// Commit under faults that the engine does not handle yet (ctest label `pending`, disabled unless
// VELLIS_PENDING_TESTS is on): each says what it expects.
#include "faults.h"

using namespace faults;

namespace {

// No success for a change that did not happen: the final mode of a new entry is set just before
// the commit point, and a failure there must fail the commit, which then applies nothing.
TEST_F(Faults, AFailingChmodOfANewEntrysFinalModeFailsTheCommitBeforeItsCommitPoint) {
    setUpThree();
    Tree before = treeOf(root, {});
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx)) return 3;
        seam::start();
        seam::Rule rule;
        rule.fn = "chmod";
        rule.pathHas = "/.~vls.";
        seam::add(rule);
        txfs::Status s = txfs::commit(*tx);
        out.say("commit " + statusText(s));
        out.say(std::string("committed ") + (s.committed ? "yes" : "no"));
        seam::stop();
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Io", std::to_string(EIO)}))
        << "a new file would be committed with its staging mode";
    EXPECT_EQ(r.find("committed"), (std::vector<std::string>{"committed", "no"}));
    ASSERT_EQ(recoverInChild(), 0);
    EXPECT_EQ(treeOf(root, {}), before);
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
}

}  // namespace
