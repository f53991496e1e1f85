// A random transaction of name-space and content changes, generated the same way in the crash
// child and in the test that checks it, with the model of the tree it leaves when it commits.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace randomscript {

// Draws a seeded sequence of writes, folder creations, removals, renames and copies over a fixed
// set of names, keeping a map from relative path to entry as the model of the tree. Each step is
// tested against the model first and dropped if it could not apply; otherwise the model changes
// and, when a transaction is given, the matching call is made on it. setUp puts on disk the same
// starting tree that run gives its model, so it must come before a run with a transaction.
struct Entry {
    char kind;
    std::string content;
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// A top-level name has the parent "", which run's isDir accepts as the root; "a/x/q" gives "a/x".
inline std::string parentOf(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
}

inline Tree initialTree() { return {{"a", {'d', ""}}, {"a/y", {'f', "ay"}}, {"c", {'f', "c0"}}}; }

inline void writePlain(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

inline void setUp(const std::string& root) {
    mkdir(root.c_str(), 0755);
    // The map is sorted, so "a" comes before "a/y" and the folder exists when its file is written.
    for (auto& [rel, e] : initialTree()) {
        if (e.kind == 'd')
            mkdir((root + "/" + rel).c_str(), 0755);
        else
            writePlain(root + "/" + rel, e.content);
    }
}

// Applies the script to the model only (tx null) or to the transaction too.
inline Tree run(unsigned seed, int steps, txfs::Transaction* tx, const std::string& root) {
    static const std::vector<std::string> names = {"a", "b", "c", "a/x", "a/y", "b/x", "c/z", "a/x/q", "b/x/q"};
    std::mt19937 rng(seed);
    Tree m = initialTree();
    auto has = [&](const std::string& p) { return m.count(p) != 0; };
    auto isDir = [&](const std::string& p) { return p.empty() || (has(p) && m.at(p).kind == 'd'); };
    // The slash added to the prefix keeps a name that merely starts alike from counting as a
    // child.
    auto empty = [&](const std::string& p) {
        for (auto& [k, v] : m)
            if (k.compare(0, p.size() + 1, p + "/") == 0) return false;
        return true;
    };
    for (int step = 0; step < steps; ++step) {
        // Both names and the operation are drawn before any check, so a dropped step uses up the
        // same three numbers as one that applies, and a seed gives the same script with or without
        // a transaction.
        const std::string& x = names[rng() % names.size()];
        const std::string& y = names[rng() % names.size()];
        int op = rng() % 6;
        std::string content = "v" + std::to_string(seed) + "." + std::to_string(step);
        std::string px = root + "/" + x, py = root + "/" + y;
        switch (op) {
            case 0:
                if (!isDir(parentOf(x)) || (has(x) && isDir(x))) break;
                m[x] = {'f', content};
                if (tx) {
                    txfs::OpenRequest req;
                    req.write = true;
                    req.disposition = txfs::Disposition::CreateAlways;
                    txfs::OpenResult res;
                    if (txfs::open(*tx, px, req, res).ok()) {
                        if (write(res.fd, content.data(), content.size()) < 0) _exit(5);
                        close(res.fd);
                    }
                }
                break;
            case 1:
                if (!isDir(parentOf(x)) || has(x)) break;
                m[x] = {'d', ""};
                if (tx) txfs::makeDirectory(*tx, px);
                break;
            case 2:
                if (!has(x) || isDir(x)) break;
                m.erase(x);
                if (tx) txfs::removeFile(*tx, px);
                break;
            case 3:
                if (!has(x) || !isDir(x) || !empty(x)) break;
                m.erase(x);
                if (tx) txfs::removeDirectory(*tx, px);
                break;
            case 4: {
                // A folder cannot move below itself: "a" to "a/x" is dropped here, even when "a/x"
                // is free.
                if (!has(x) || has(y) || !isDir(parentOf(y)) || x == y || y.compare(0, x.size() + 1, x + "/") == 0)
                    break;
                // Keys of a map cannot be changed in place, so the renamed tree is built afresh.
                // Renaming "a" to "b" turns "a/y" into "b/y", since the part kept is "/y".
                Tree next;
                for (auto& [k, v] : m) {
                    if (k == x)
                        next[y] = v;
                    else if (k.compare(0, x.size() + 1, x + "/") == 0)
                        next[y + k.substr(x.size())] = v;
                    else
                        next[k] = v;
                }
                m.swap(next);
                if (tx) txfs::rename(*tx, px, py);
                break;
            }
            case 5:
                if (!has(x) || isDir(x) || has(y) || !isDir(parentOf(y))) break;
                m[y] = m[x];
                if (tx) txfs::copy(*tx, px, py, false);
                break;
        }
    }
    return m;
}

}  // namespace randomscript
