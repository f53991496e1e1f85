// The sweep: a cut after every call from the first commit of a scenario to its last call, each
// followed by recovery in a fresh process and the checks: the tree is one of the states the
// scenario passes through (the one before or after the commit under way, or the one after the
// last commit that returned), nothing staged is left, no stage file or record is left in the
// journal, and a second recovery changes nothing. Cuts during recovery itself come on top, for
// the cuts that leave a commit record to finish. Quick mode (points.h) samples the cuts.
#pragma once

#include "harness.h"
#include "points.h"

namespace powercut {

struct SweepOptions {
    // When set, staged entries that a power cut before the commit point leaves and recovery does
    // not know of are counted apart instead of failing (for an engine that lists its staging
    // late).
    bool tolerateUnlistedStaging = false;
    bool crashes = true;       // also a crash (the process dies; the page cache keeps everything)
    bool recoveryCuts = true;  // also power cuts during the recovery after a cut
};

struct SweepResult {
    int cuts = 0, recoveryCuts = 0;
    std::map<int, int> found;               // how many cuts recovered to each state Sj
    std::vector<uint64_t> unlistedStaging;  // cuts whose leftovers were tolerated
    std::vector<std::string> failures;
    std::string summary;
};

namespace detail {

inline std::string callAt(const Probe& p, uint64_t k) {
    auto it = p.calls.find(k);
    if (it == p.calls.end()) return "the start";
    const ProbeCall& c = it->second;
    auto shorten = [](const std::string& s) {
        if (s == "-") return std::string();
        std::string t = s;
        for (const std::string& base : {stateHome() + "/vellis", stateHome()})
            if (t.rfind(base, 0) == 0) return "<journal>" + t.substr(base.size());
        size_t at = t.find("/tree");
        return at == std::string::npos ? t : t.substr(at);
    };
    std::string out = c.fn + " " + shorten(c.path);
    if (c.path2 != "-") out += " -> " + shorten(c.path2);
    if (c.result < 0) out += " (failed)";
    return out;
}

// The calls of commit j up to the sync that makes its record durable, of the journal folder or of
// the commit log (to its end when there is none): [first, last). Its staged names become durable within it, before the
// stage file that lists them.
inline std::pair<uint64_t, uint64_t> unlistedWindow(const Probe& p, size_t j) {
    uint64_t last = 0;
    bool renamed = false, decided = false;
    std::string journal = stateHome() + "/vellis";
    for (uint64_t i = p.commitStart[j] + 1; i <= p.commitEnd[j] && !last; ++i) {
        auto it = p.calls.find(i);
        if (it == p.calls.end()) continue;
        const ProbeCall& c = it->second;
        // The record is named by its leaf: the engine reaches the journal folder through the
        // descriptor it holds it by, so the path may be one in /proc.
        std::string leaf = c.path2.substr(c.path2.rfind('/') + 1);
        if (c.fn == "rename" && leaf.rfind("commit-", 0) == 0 && leaf.find(".tmp") == std::string::npos) renamed = true;
        if (renamed && c.fn == "fsync" && c.path == journal) last = i;
        // In the commit log: the decided marker (one sector), then the log's sync.
        bool inLog = c.path.rfind(journal + "/log-", 0) == 0;
        if (inLog && c.fn == "pwrite" && c.result == testsupport::kLogMarker) decided = true;
        if (decided && inLog && c.fn == "fdatasync") last = i;
    }
    return {p.commitStart[j], last ? last : p.commitEnd[j]};
}

// The call after which commit j is decided: the sync that makes its record durable or, for a
// commit with no record, the last rename, which places its one entry.
inline uint64_t commitPoint(const Probe& p, size_t j) {
    uint64_t recorded = unlistedWindow(p, j).second;
    if (recorded != p.commitEnd[j]) return recorded;
    for (uint64_t i = p.commitEnd[j]; i > p.commitStart[j]; --i) {
        auto it = p.calls.find(i);
        if (it != p.calls.end() && it->second.fn == "rename") return i;
    }
    return recorded;
}

// The cuts a sweep makes: in quick mode a sample, which keeps each commit's ends and either side
// of its commit point, where the protocol changes what recovery must do.
inline testsupport::Points cutPoints(const Probe& p) {
    testsupport::Points points(p.commitStart[0], p.total);
    for (size_t j = 0; j < p.commitStart.size(); ++j) {
        uint64_t decided = commitPoint(p, j);
        for (uint64_t k : {p.commitStart[j], p.commitStart[j] + 1, decided - 1, decided, decided + 1, p.commitEnd[j]})
            points.mark(k);
    }
    return points;
}

// The states a cut after call k may leave: the index of each in `states`.
inline std::vector<size_t> allowedAt(const Probe& p, uint64_t k) {
    size_t n = p.commitStart.size();
    for (size_t j = 0; j < n; ++j) {
        if (k < p.commitStart[j]) return {j};  // between commits: the last that returned holds
        if (k < p.commitEnd[j]) return {j, j + 1};
    }
    return {n};
}

// Checks what recovery left; the failure text, or "" when all is well.
inline std::string check(const Scenario& sc, const std::string& root, const std::vector<Tree>& states,
                         const std::vector<size_t>& allowed, bool tolerateLeftovers, bool* tolerated, int* found) {
    std::vector<std::string> staged;
    Tree now = treeOf(root, sc.timed, &staged);
    std::vector<std::string> journal = journalLeftovers();
    std::string problems;
    *found = -1;
    for (size_t s : allowed)
        if (now == states[s]) *found = static_cast<int>(s);
    if (*found < 0) {
        problems += " the tree is none of the states allowed here (";
        for (size_t s : allowed) problems += "S" + std::to_string(s) + ":" + differences(now, states[s]) + ";";
        problems += ")";
    }
    if (!journal.empty()) problems += " the journal keeps " + ::testing::PrintToString(journal) + ";";
    if (!staged.empty()) {
        if (tolerateLeftovers && journal.empty())
            *tolerated = true;
        else
            problems += " staged entries are left: " + ::testing::PrintToString(staged) + ";";
    }
    if (recoverInChild() != 0) problems += " a second recovery failed;";
    std::vector<std::string> stagedAgain;
    Tree again = treeOf(root, sc.timed, &stagedAgain);
    if (again != now || stagedAgain != staged) problems += " a second recovery changed the tree;";
    return problems;
}

}  // namespace detail

inline SweepResult sweep(const Scenario& sc, const std::string& root, const SweepOptions& opt) {
    using namespace detail;
    SweepResult res;
    auto fail = [&](const std::string& what) { res.failures.push_back("[" + sc.name + "] " + what); };

    // The states: S0 after the set-up, Sj after the first j commits.
    std::vector<Tree> states;
    freshStart(sc, root);
    states.push_back(treeOf(root, sc.timed));
    for (size_t j = 1; j < sc.commits.size(); ++j) {
        Scenario prefix = sc;
        prefix.commits.resize(j);
        freshStart(sc, root);
        ChildResult r =
            inChild([&](const Reporter& out) { return runScenario(prefix, root, CutKind::None, 0, false, out); });
        if (r.exit != 0) fail("the first " + std::to_string(j) + " commits do not run through");
        states.push_back(treeOf(root, sc.timed));
    }
    Probe p = probe(sc, root);
    if (!p.ok) {
        fail(p.why);
        return res;
    }
    std::vector<std::string> staged;
    states.push_back(treeOf(root, sc.timed, &staged));
    if (!staged.empty() || !journalLeftovers().empty()) fail("an undisturbed run leaves staged entries or records");
    for (size_t j = 0; j + 1 < states.size(); ++j)
        if (states[j] == states[j + 1]) fail("commit " + std::to_string(j) + " changes nothing the test can see");

    if (getenv("VELLIS_POWERCUT_CALLS")) {
        // The calls of the undisturbed run, to read a failure's cut point against.
        for (const auto& [i, c] : p.calls)
            printf("%s %4llu %s\n", sc.name.c_str(), (unsigned long long)i, callAt(p, i).c_str());
        for (size_t j = 0; j < p.commitStart.size(); ++j)
            printf("%s commit %zu: calls %llu to %llu\n", sc.name.c_str(), j, (unsigned long long)p.commitStart[j] + 1,
                   (unsigned long long)p.commitEnd[j]);
    }
    std::vector<std::pair<uint64_t, uint64_t>> windows;
    for (size_t j = 0; j < p.commitStart.size(); ++j) windows.push_back(unlistedWindow(p, j));
    auto inWindow = [&](uint64_t k) {
        for (auto [a, b] : windows)
            if (k >= a && k < b) return true;
        return false;
    };

    testsupport::Points points = cutPoints(p);
    int visited = 0;
    for (uint64_t k = p.commitStart[0]; k <= p.total; ++k) {
        if (!points.visits(k)) continue;
        ++visited;
        for (CutKind kind : {CutKind::Power, CutKind::Crash}) {
            if (kind == CutKind::Crash && !opt.crashes) continue;
            const char* what = kind == CutKind::Power ? "power cut" : "crash";
            std::string where = std::string(what) + " after call " + std::to_string(k) + " (" + callAt(p, k) + "):";
            freshStart(sc, root);
            ChildResult r = inChild([&](const Reporter& out) { return runScenario(sc, root, kind, k, false, out); });
            int expected = kind == CutKind::Power ? kCutExit : kCrashExit;
            for (const std::string& l : r.lines)
                if (l.rfind("anomaly", 0) == 0) fail(where + " the model found " + l);
            if (r.exit != expected) {
                fail(where + " the run did not stop there (exit " + std::to_string(r.exit) + ")");
                continue;
            }
            if (recoverInChild() != 0) {
                fail(where + " recovery did not run through");
                continue;
            }
            ++res.cuts;
            bool tolerated = false;
            int found = -1;
            std::string problems =
                check(sc, root, states, allowedAt(p, k),
                      opt.tolerateUnlistedStaging && kind == CutKind::Power && inWindow(k), &tolerated, &found);
            if (!problems.empty()) fail(where + problems);
            if (tolerated) res.unlistedStaging.push_back(k);
            if (found >= 0) ++res.found[found];
        }
    }

    if (opt.recoveryCuts) {
        // A cut right after each commit point and one halfway through its replay, and then a power
        // cut after every call of the recovery that follows.
        std::vector<uint64_t> outer;
        for (size_t j = 0; j < windows.size(); ++j) {
            outer.push_back(windows[j].second);
            outer.push_back((windows[j].second + p.commitEnd[j]) / 2);
        }
        for (uint64_t k : outer) {
            auto cutThenRecover = [&](uint64_t r, bool log) {
                freshStart(sc, root);
                inChild([&](const Reporter& out) { return runScenario(sc, root, CutKind::Power, k, false, out); });
                return inChild([&](const Reporter& out) {
                    seam::start();
                    Disk disk({root, stateHome()}, spareFor(root));
                    disk.skipRealSyncs(true);
                    seam::observe(&disk);
                    if (r)
                        seam::atCall(r, [&] {
                            disk.materialise();
                            _exit(kCutExit);
                        });
                    txfs::journalDirectory();
                    if (log) out.say("total " + std::to_string(seam::calls()));
                    seam::stop();
                    return 0;
                });
            };
            std::vector<std::string> total = cutThenRecover(0, true).find("total");
            uint64_t calls = total.size() == 2 ? std::stoull(total[1]) : 0;
            testsupport::Points recoveryPoints(1, calls);
            for (uint64_t r = 1; r <= calls; ++r) {
                if (!recoveryPoints.visits(r)) continue;
                std::string where = "power cut after call " + std::to_string(k) + " (" + callAt(p, k) +
                                    ") and again after call " + std::to_string(r) + " of the recovery:";
                if (cutThenRecover(r, false).exit != kCutExit) {
                    fail(where + " the recovery did not stop there");
                    continue;
                }
                if (recoverInChild() != 0) {
                    fail(where + " the second recovery did not run through");
                    continue;
                }
                ++res.recoveryCuts;
                bool tolerated = false;
                int found = -1;
                std::string problems = check(sc, root, states, allowedAt(p, k), false, &tolerated, &found);
                if (!problems.empty()) fail(where + problems);
            }
        }
    }

    std::ostringstream s;
    s << sc.name << ": " << p.total - p.commitStart[0] + 1 << " cut points (" << p.total << " calls, "
      << p.commitStart.size() << " commits), " << visited << " visited (" << testsupport::Points::mode()
      << " sweep), " << res.cuts << " cuts recovered, " << res.recoveryCuts
      << " cuts during recovery; states found after recovery:";
    for (auto [state, times] : res.found) s << " S" << state << " " << times << "x";
    if (!res.unlistedStaging.empty()) {
        s << "; known defect (stage file not durably named) left staged entries at " << res.unlistedStaging.size()
          << " cuts:";
        for (uint64_t k : res.unlistedStaging) s << " " << k;
    }
    res.summary = s.str();
    return res;
}

}  // namespace powercut
