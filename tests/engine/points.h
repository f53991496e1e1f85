// Which points a sweep over a commit's points visits: every one, or in quick mode a sample that
// still reaches both ends and the points a sweep marks (either side of the commit point), and a
// walk over points whose last one is found by running past it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

namespace testsupport {

// VELLIS_SWEEP=quick samples, VELLIS_SWEEP=full (or unset) visits every point. scripts/test.sh
// sets quick; scripts/sweep.sh sets full. A value that is neither stops the run: a typo must not
// quietly pick a mode.
inline bool quickSweep() {
    static const bool quick = [] {
        const char* v = getenv("VELLIS_SWEEP");
        std::string mode = v ? v : "";
        if (mode == "quick") return true;
        if (mode.empty() || mode == "full") return false;
        fprintf(stderr, "VELLIS_SWEEP=%s: expected quick or full\n", v);
        abort();
    }();
    return quick;
}

// In quick mode every kQuickStride-th point from the first is visited.
inline constexpr uint64_t kQuickStride = 8;

// The points from `first` to `last` (inclusive; unknown when a sweep learns its end by running
// past it) that a sweep visits.
class Points {
  public:
    explicit Points(uint64_t first, uint64_t last = UINT64_MAX) : first_(first), last_(last) {}

    // A point quick mode visits too.
    void mark(uint64_t k) { marked_.insert(k); }

    bool visits(uint64_t k) const {
        return !quickSweep() || k == first_ || k == last_ || (k - first_) % kQuickStride == 0 || marked_.count(k);
    }

    static const char* mode() { return quickSweep() ? "quick" : "full"; }

  private:
    uint64_t first_, last_;
    std::set<uint64_t> marked_;
};

// Walks points 1, 2, ... of a commit whose number of points is learnt by running past the last
// one. In quick mode it samples as `points` does, and once past the end it steps back and visits
// every point after the last one run, so that the last point is visited too; it never runs the
// point found past the end again.
class PointWalk {
  public:
    PointWalk(Points points, int limit) : points_(std::move(points)), end_(limit) {}

    // The next point to run, or 0 when none is left; the one before it crashed unless pastEnd()
    // said otherwise.
    int next() {
        lastCrashed_ = current_;
        for (int n = current_ + 1; n < end_; ++n)
            if (dense_ || points_.visits(n)) return current_ = n;
        return 0;
    }

    // The point just run was past the last one: true when the walk is over.
    bool pastEnd() {
        if (current_ == lastCrashed_ + 1) return true;
        end_ = current_;
        current_ = lastCrashed_;
        dense_ = true;
        return false;
    }

  private:
    Points points_;
    int end_, current_ = 0, lastCrashed_ = 0;
    bool dense_ = false;
};

}  // namespace testsupport
