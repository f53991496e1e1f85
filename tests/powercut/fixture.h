// What both power-cut test programs stand on: a scratch tree of their own for each test, and the
// report of a sweep, its first failures each a failure of the test.
#pragma once

#include <cstdio>

#include "sweep.h"

namespace powercut {

// Base is ::testing::Test or a TestWithParam, so that a table of scenarios can share it.
template <class Base>
class ScratchTree : public Base {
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

// A sweep can fail at hundreds of cuts alike; the first 25 show the fault.
inline void report(const SweepResult& r) {
    printf("%s\n", r.summary.c_str());
    for (size_t i = 0; i < r.failures.size() && i < 25; ++i) ADD_FAILURE() << r.failures[i];
    if (r.failures.size() > 25) ADD_FAILURE() << "... and " << r.failures.size() - 25 << " more";
}

}  // namespace powercut
