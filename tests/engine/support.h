// Test support for the engine tests: a private journal directory for the whole process, and a
// scratch directory per test on the real file system.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// A process's commit log as a reader outside the engine sees it: places of 16 KiB, each opening
// with a marker of one sector, "VLSLOG01" and its state (1: decided, not done), and the record
// right after the marker.
constexpr long kLogMarker = 512;
constexpr off_t kLogPlace = 16384;

// Where the markers of decided records lie in a log.
inline std::vector<off_t> decidedInLog(const std::string& path) {
    std::vector<off_t> found;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return found;
    char m[12];
    for (off_t at = 0; pread(fd, m, sizeof m, at) == static_cast<ssize_t>(sizeof m); at += kLogPlace)
        if (memcmp(m, "VLSLOG01", 8) == 0 && m[8] == 1 && m[9] == 0 && m[10] == 0 && m[11] == 0) found.push_back(at);
    close(fd);
    return found;
}

// Damages the one decided record in the journal folder: a byte of it in a commit log, or the
// tail of a record file. The name of the file damaged, "" when there is none.
inline std::string damageDecidedRecord(const std::string& journal) {
    std::vector<std::string> names;
    walk(journal, "", names);
    for (const std::string& n : names) {
        std::string path = journal + "/" + n;
        if (n.rfind("log-", 0) == 0 && n.find('.') == std::string::npos) {
            std::vector<off_t> decided = decidedInLog(path);
            if (decided.empty()) continue;
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            char c = 0;
            off_t at = decided[0] + kLogMarker + 12;  // inside the first operation
            bool done = pread(fd, &c, 1, at) == 1 && (c ^= 0x5a, pwrite(fd, &c, 1, at) == 1);
            close(fd);
            if (done) return n;
        } else if (n.rfind("commit-", 0) == 0 && n.find('.') == std::string::npos) {
            std::string bytes = readFile(path);
            writeFile(path, bytes.substr(0, bytes.size() - 3));
            return n;
        }
    }
    return "";
}

// Whether a stage file is held by a process that still lives (this one, say).
inline bool heldByALiveProcess(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

// The stage files and logs of processes that are gone, logs holding decided records, and the
// commit records in the journal (its lock file and state page stay, and so do the stage file and
// the log of a live process while nothing is owed).
inline std::vector<std::string> journalLeftovers(const std::string& journal) {
    std::vector<std::string> names;
    if (DIR* d = opendir(journal.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("stage-", 0) == 0 && heldByALiveProcess(journal + "/" + n)) continue;
            if (n.rfind("log-", 0) == 0 && n.find('.') == std::string::npos &&
                heldByALiveProcess(journal + "/stage-" + n.substr(4)) && decidedInLog(journal + "/" + n).empty())
                continue;
            if (n.rfind("stage-", 0) == 0 || n.rfind("commit-", 0) == 0 || n.rfind("log-", 0) == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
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
