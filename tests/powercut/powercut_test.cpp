// Power cuts and crashes at every call of multi-entry commits: after recovery the tree is wholly
// before or wholly after the commit under way (byte for byte, modes, attribute flags and the times
// that were set included), a commit that returned stays whole, and nothing staged is left behind.
#include <cstdio>

#include "scenarios.h"
#include "sweep.h"

using namespace powercut;

namespace {

class PowerCut : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vellis-powercut-XXXXXX";
        base = mkdtemp(tmpl);
        root = base + "/tree";
        mkdir(root.c_str(), 0755);
    }
    void TearDown() override { testsupport::removeAll(base); }
    std::string base, root;
};

void report(const SweepResult& r) {
    printf("%s\n", r.summary.c_str());
    for (size_t i = 0; i < r.failures.size() && i < 25; ++i) ADD_FAILURE() << r.failures[i];
    if (r.failures.size() > 25) ADD_FAILURE() << "... and " << r.failures.size() - 25 << " more";
}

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
