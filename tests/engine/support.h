// Test support for the engine tests: a private journal directory for the whole process, and a
// scratch directory per test on the real file system.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace testsupport {

inline void removeAll(const std::string& path);

// Points XDG_STATE_HOME at a fresh directory before any engine call of the process; it goes
// when the process ends.
inline const std::string& stateHome() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vellis-state-XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("XDG_STATE_HOME", d.c_str(), 1);
        return d;
    }();
    static const bool cleanup = [] {
        static pid_t owner = getpid();
        atexit([] {
            if (getpid() == owner) removeAll(dir);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}
[[maybe_unused]] static const std::string& kStateHomeInit = stateHome();

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void removeAll(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
            for (auto& n : names) removeAll(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Every name below dir, recursively, as paths relative to it.
inline void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    for (auto& n : names) {
        out.push_back(rel + n);
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(dir + "/" + n, rel + n + "/", out);
    }
}

// Names under dir that carry the staged prefix.
inline std::vector<std::string> stagedLeftovers(const std::string& dir) {
    std::vector<std::string> all, staged;
    walk(dir, "", all);
    for (auto& p : all) {
        std::string leaf = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
        if (txfs::isStagedName(leaf)) staged.push_back(p);
    }
    return staged;
}

inline int openDescriptorCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stateHome();
        char tmpl[] = "/tmp/vellis-engine-XXXXXX";
        root = mkdtemp(tmpl);
    }
    void TearDown() override { removeAll(root); }
    std::string p(const std::string& rel) const { return root + "/" + rel; }
    std::string root;
};

}  // namespace testsupport
