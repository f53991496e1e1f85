// What the fault tests share: a scratch tree beside the per-process journal, the three-file commit
// most of them make, and helpers to run the engine in a child and read what it says.
//
// Every engine call runs in a child forked from the test, which never starts the engine itself:
// each child is a fresh process of the user, and one that ends is gone as a crashed one would be.
#pragma once

#include <cstdio>

#include "harness.h"
#include "winapi/windows.h"

namespace faults {

using namespace powercut;
using testsupport::exists;

inline std::string statusText(const txfs::Status& s) {
    return std::string(txfs::errorName(s.error)) + " " + std::to_string(s.sysErrno);
}

inline bool put(txfs::Transaction& tx, const std::string& path, const std::string& data) {
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::CreateAlways;
    txfs::OpenResult res;
    if (!txfs::open(tx, path, req, res).ok()) return false;
    bool good = write(res.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(res.fd);
    return good;
}

// What a transaction reads at a path: "=content", or "!" and the engine's error.
inline std::string readThrough(txfs::Transaction& tx, const std::string& path) {
    txfs::OpenRequest req;
    req.read = true;
    txfs::OpenResult res;
    txfs::Status s = txfs::open(tx, path, req, res);
    if (!s.ok()) return std::string("!") + txfs::errorName(s.error);
    std::string out = "=";
    char buf[4096];
    for (ssize_t n; (n = read(res.fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(res.fd);
    return out;
}

inline seam::Rule failRename(const std::string& destination, int err, int times) {
    seam::Rule r;
    r.fn = "rename";
    r.path2Has = destination;
    r.err = err;
    r.times = times;
    // Only after the commit point: the decided marker written into the commit log.
    r.afterFn = "pwrite";
    r.afterPathHas = "/log-";
    r.afterResult = testsupport::kLogMarker;
    return r;
}

class Faults : public ::testing::Test {
  public:
    void SetUp() override {
        stateHome();
        char tmpl[] = "/tmp/vellis-faults-XXXXXX";
        base = mkdtemp(tmpl);
        root = base + "/tree";
        mkdir(root.c_str(), 0755);
        removeAll(journalDir());
    }
    void TearDown() override {
        testsupport::removeAll(base);
        testsupport::removeAll(journalDir());
    }
    static void removeAll(const std::string& p) { testsupport::removeAll(p); }
    std::string p(const std::string& rel) const { return root + "/" + rel; }
    std::vector<std::string> staged() const {
        std::vector<std::string> s;
        treeOf(root, {}, &s);
        return s;
    }
    // Staged names, but for those under `moved`: staging that someone else moved away with its
    // directory is out of the engine's reach.
    std::vector<std::string> stagedOutside(const std::string& moved) const {
        std::vector<std::string> out;
        for (const std::string& s : staged())
            if (s.rfind(moved + "/", 0) != 0) out.push_back(s);
        return out;
    }
    // The three-file commit most tests use: two new files and an overwrite.
    void setUpThree() const { testsupport::writeFile(p("charlie"), "old charlie"); }
    bool changeThree(txfs::Transaction& tx) const {
        return put(tx, p("alpha"), "new alpha") && put(tx, p("bravo"), "new bravo") &&
               put(tx, p("charlie"), "new charlie");
    }
    void expectThreeCommitted() const {
        EXPECT_EQ(testsupport::readFile(p("alpha")), "new alpha");
        EXPECT_EQ(testsupport::readFile(p("bravo")), "new bravo");
        EXPECT_EQ(testsupport::readFile(p("charlie")), "new charlie");
        EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
        EXPECT_TRUE(journalLeftovers().empty()) << ::testing::PrintToString(journalLeftovers());
    }
    std::string base, root;
};

}  // namespace faults
