// Power cuts and crashes at every call of multi-entry commits: after recovery the tree is wholly
// before or wholly after the commit under way (byte for byte, modes, attribute flags and the times
// that were set included), a commit that returned stays whole, and nothing staged is left behind.
#include "fixture.h"
#include "scenarios.h"

using namespace powercut;

namespace {

class PowerCut : public ScratchTree<::testing::TestWithParam<Scenario>> {};

// Nothing staged is left that recovery does not know of, at any cut: the stage file and the
// folders it lists are durable before a staged name is.
TEST_P(PowerCut, EveryCallOfTheCommitsLeavesAllOrNothing) {
    SweepResult r = sweep(GetParam(), root, SweepOptions{});
    report(r);
    EXPECT_GT(r.cuts, 20);
    EXPECT_GT(r.recoveryCuts, 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCut, ::testing::ValuesIn(scenarios::all()),
                         [](const auto& info) { return info.param.name; });

// A record too large for the commit log goes to a file of its own, which the same cuts must find
// as whole: the log is taken down to no place here.
class PowerCutRecordFile : public PowerCut {
  protected:
    void SetUp() override {
        PowerCut::SetUp();
        setenv("VELLIS_TXFS_LOG_PLACES", "0", 1);  // read by the children, which start the engine
    }
    void TearDown() override {
        unsetenv("VELLIS_TXFS_LOG_PLACES");
        PowerCut::TearDown();
    }
};

TEST_P(PowerCutRecordFile, EveryCallOfTheCommitsLeavesAllOrNothing) {
    SweepResult r = sweep(GetParam(), root, SweepOptions{});
    report(r);
    EXPECT_GT(r.cuts, 20);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutRecordFile, ::testing::Values(scenarios::all().back()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
