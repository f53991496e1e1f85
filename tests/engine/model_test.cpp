// Random sequences of changes, checked against a plain in-memory model of the tree: the view
// matches the model at every step, and after commit the disk matches it too.
#include <random>

#include "snapshot.h"

using namespace testsupport;

namespace {

// Predicts, for a seeded random run of file operations, which ones must succeed and what tree they
// leave. The test works out the expected outcome from the model first, then calls the engine, and
// updates the model only where success was expected. Status and view are compared after each step,
// so a refused operation must also leave the view unchanged. The model's methods do no checking of
// their own and rely on the conditions the test has already evaluated.
struct Model {
    std::map<std::string, EntryFacts> entries;  // relative path -> facts (kind 'f' or 'd')

    static std::string parent(const std::string& p) {
        size_t s = p.rfind('/');
        return s == std::string::npos ? "" : p.substr(0, s);
    }
    // The root is the empty path and has no entry of its own, so it counts as a directory here;
    // parent("a") gives "" and lands on it.
    bool isDir(const std::string& p) const { return p.empty() || (entries.count(p) && entries.at(p).kind == 'd'); }
    bool has(const std::string& p) const { return entries.count(p) != 0; }
    // The added slash limits the match to real descendants: for "a", the key "a/x" counts but a
    // sibling such as "ab" would not.
    bool empty(const std::string& p) const {
        for (auto& [k, v] : entries)
            if (k.size() > p.size() && k.compare(0, p.size() + 1, p + "/") == 0) return false;
        return true;
    }
    // Builds a second map because map keys cannot be changed in place. Moving "a" to "c" turns
    // "a/x" into "c" + "/x". The caller must ensure that the target is absent and not below the
    // source, or entries would overwrite each other.
    void moveTree(const std::string& from, const std::string& to) {
        std::map<std::string, EntryFacts> next;
        for (auto& [k, v] : entries) {
            if (k == from)
                next[to] = v;
            else if (k.compare(0, from.size() + 1, from + "/") == 0)
                next[to + k.substr(from.size())] = v;
            else
                next[k] = v;
        }
        entries.swap(next);
    }
};

class Model_ : public ScratchTest {};

TEST_F(Model_, RandomChangesMatchTheModelInTheViewAndAfterCommit) {
    const std::vector<std::string> names = {"a", "b", "c", "a/x", "a/y", "b/x", "c/z", "a/x/q", "b/x/q"};
    int sequences = 150, checked = 0;
    for (int seq = 0; seq < sequences; ++seq) {
        // The seed is the sequence number, so the one printed on failure replays the same choices.
        std::mt19937 rng(seq);
        removeAll(root);
        mkdir(root.c_str(), 0755);
        Model m;
        // A small committed tree to start from.
        mkdir(p("a").c_str(), 0755);
        writeFile(p("a/y"), "ay");
        writeFile(p("c"), "c0");
        m.entries["a"] = {'d', "", true, 0, 0};
        m.entries["a/y"] = {'f', "ay", true, 0, 0};
        m.entries["c"] = {'f', "c0", true, 0, 0};

        auto tx = txfs::begin(0, "");
        std::string log;
        for (int step = 0; step < 25; ++step) {
            const std::string& x = names[rng() % names.size()];
            const std::string& y = names[rng() % names.size()];
            int op = rng() % 6;
            // Differs for each step, as in "v3.7" for sequence 3, step 7, so content left from an
            // earlier write cannot pass for the latest.
            std::string content = "v" + std::to_string(seq) + "." + std::to_string(step);
            bool expectOk = false;
            txfs::Status s;
            switch (op) {
                case 0:
                    // Overwriting an existing file is expected to work; only a directory at the
                    // name or a missing parent refuses the write.
                    expectOk = m.isDir(Model::parent(x)) && !(m.has(x) && m.isDir(x));
                    s = writeThrough(*tx, p(x), content);
                    if (expectOk) m.entries[x] = {'f', content, true, 0, 0};
                    log += " write " + x;
                    break;
                case 1:
                    expectOk = m.isDir(Model::parent(x)) && !m.has(x);
                    s = txfs::makeDirectory(*tx, p(x));
                    if (expectOk) m.entries[x] = {'d', "", true, 0, 0};
                    log += " mkdir " + x;
                    break;
                case 2:
                    expectOk = m.has(x) && !m.isDir(x);
                    s = txfs::removeFile(*tx, p(x));
                    if (expectOk) m.entries.erase(x);
                    log += " unlink " + x;
                    break;
                case 3:
                    expectOk = m.has(x) && m.isDir(x) && m.empty(x);
                    s = txfs::removeDirectory(*tx, p(x));
                    if (expectOk) m.entries.erase(x);
                    log += " rmdir " + x;
                    break;
                case 4:
                    // The prefix test refuses a move into the source's own subtree, such as "a" to
                    // "a/x/q", where the parent "a/x" may well be a directory.
                    expectOk = m.has(x) && !m.has(y) && m.isDir(Model::parent(y)) &&
                               y.compare(0, x.size() + 1, x + "/") != 0 && x != y;
                    s = txfs::rename(*tx, p(x), p(y));
                    if (expectOk) m.moveTree(x, y);
                    log += " rename " + x + "->" + y;
                    break;
                case 5:
                    expectOk = m.has(x) && !m.isDir(x) && !m.has(y) && m.isDir(Model::parent(y));
                    s = txfs::copy(*tx, p(x), p(y), false);
                    if (expectOk) m.entries[y] = m.entries[x];
                    log += " copy " + x + "->" + y;
                    break;
            }
            // The step is logged before this check, so the last operation in the message is the
            // one that failed. A failed ASSERT leaves the whole test, so no later step runs on a
            // model that has diverged.
            ASSERT_EQ(s.ok(), expectOk) << "seed " << seq << ":" << log << " gave " << txfs::errorName(s.error);
            ASSERT_EQ(viewSnapshot(*tx, root, false), m.entries) << "seed " << seq << ":" << log;
        }
        ASSERT_TRUE(txfs::commit(*tx).ok()) << "seed " << seq << ":" << log;
        ASSERT_EQ(plainSnapshot(root, false), m.entries) << "seed " << seq << ":" << log;
        ASSERT_TRUE(stagedLeftovers(root).empty()) << "seed " << seq << ":" << log;
        ++checked;
    }
    EXPECT_EQ(checked, sequences);
}

}  // namespace
