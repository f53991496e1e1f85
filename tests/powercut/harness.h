// The power-cut harness: runs a scenario's transactions in a child process with the seam and the
// power-cut model behind it, cuts at a chosen call (a power cut: the durable image replaces the
// tree and the journal; or a crash: the process dies and the page cache keeps everything), runs
// recovery in a fresh process, and compares the tree with the states the scenario passes through.
//
// The test process itself never starts the engine: each child forked from it starts its own, as
// a new process of the user would, and never shares the parent's descriptors or locks.
#pragma once

#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "powercut.h"
#include "seam.h"
#include "support.h"

namespace powercut {

using testsupport::stateHome;

// ---- What a tree holds ------------------------------------------------------------------------
struct Facts {
    char kind = '?';   // f, d, l
    std::string data;  // content or link target
    unsigned mode = 0;
    std::map<std::string, std::string> xattrs;
    long long mtimeNs = -1;  // only for the scenario's timed files
    bool operator==(const Facts&) const = default;
};
using Tree = std::map<std::string, Facts>;

inline bool isStaged(const std::string& leaf) { return leaf.rfind(".~vls.", 0) == 0; }

inline std::map<std::string, std::string> xattrsOf(const std::string& path) {
    std::map<std::string, std::string> out;
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
        if (strncmp(names + i, "user.", 5) != 0) continue;
        char v[4096];
        ssize_t len = lgetxattr(path.c_str(), names + i, v, sizeof v);
        if (len >= 0) out[names + i] = std::string(v, static_cast<size_t>(len));
    }
    return out;
}

// The tree below root without staged entries (and what is inside them); those go to `staged`.
inline void walkTree(const std::string& root, const std::string& rel, const std::set<std::string>& timed, Tree& out,
                     std::vector<std::string>* staged) {
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string r = rel + "/" + n, full = root + r;
        if (isStaged(n)) {
            if (staged) staged->push_back(r.substr(1));
            continue;
        }
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        Facts f;
        f.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        f.mode = st.st_mode & 07777;
        if (f.kind == 'f') f.data = testsupport::readFile(full);
        if (f.kind == 'l') {
            char t[4096];
            ssize_t len = readlink(full.c_str(), t, sizeof t);
            if (len > 0) f.data.assign(t, static_cast<size_t>(len));
            f.mode = 0;
        } else {
            f.xattrs = xattrsOf(full);
        }
        if (timed.count(r.substr(1))) f.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        out[r.substr(1)] = f;
        if (f.kind == 'd') walkTree(root, r, timed, out, staged);
    }
}

inline Tree treeOf(const std::string& root, const std::set<std::string>& timed,
                   std::vector<std::string>* staged = nullptr) {
    Tree t;
    walkTree(root, "", timed, t, staged);
    return t;
}

inline std::string describe(const Facts& f) {
    std::ostringstream o;
    o << f.kind << " " << std::oct << f.mode << std::dec;
    if (f.kind != 'd') o << " [" << (f.data.size() > 40 ? f.data.substr(0, 40) + "..." : f.data) << "]";
    for (const auto& [k, v] : f.xattrs) o << " " << k << "=" << v;
    if (f.mtimeNs >= 0) o << " @" << f.mtimeNs;
    return o.str();
}

inline void PrintTo(const Facts& f, std::ostream* os) { *os << describe(f); }

// How `found` differs from `want`, a few paths at most.
inline std::string differences(const Tree& found, const Tree& want) {
    std::ostringstream o;
    int shown = 0;
    std::set<std::string> paths;
    for (const auto& [p, f] : found) paths.insert(p);
    for (const auto& [p, f] : want) paths.insert(p);
    for (const std::string& p : paths) {
        auto a = found.find(p), b = want.find(p);
        if (a != found.end() && b != want.end() && a->second == b->second) continue;
        if (shown++ == 4) {
            o << " ...";
            break;
        }
        o << " " << p << ": " << (a == found.end() ? "missing" : describe(a->second)) << " (want "
          << (b == want.end() ? "none" : describe(b->second)) << ")";
    }
    return o.str();
}

inline std::string journalDir() { return stateHome() + "/vellis"; }

// The stage files and logs of processes that are gone, logs holding decided records, and the
// commit records in the journal.
inline std::vector<std::string> journalLeftovers() { return testsupport::journalLeftovers(journalDir()); }

inline void removeBelow(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        chmod((dir + "/" + n).c_str(), 0700);
        testsupport::removeAll(dir + "/" + n);
    }
}

// ---- Children -----------------------------------------------------------------------------------
// Lines a child sends to the test, outside the seam (they are no call of the engine's).
class Reporter {
  public:
    explicit Reporter(int fd) : fd_(fd) {}
    void say(const std::string& line) const {
        seam::Suspend quiet;
        std::string l = line + "\n";
        for (size_t done = 0; done < l.size();) {
            ssize_t n = write(fd_, l.data() + done, l.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
};

struct ChildResult {
    int exit = -1;  // the exit code, or -1 when it did not exit
    std::vector<std::string> lines;
    // The words of the first line that starts with `word`, or none.
    std::vector<std::string> find(const std::string& word) const {
        for (const std::string& l : lines) {
            std::istringstream in(l);
            std::vector<std::string> w;
            for (std::string x; in >> x;) w.push_back(x);
            if (!w.empty() && w[0] == word) return w;
        }
        return {};
    }
};

// Runs body in a forked child; its return value is the child's exit code.
inline ChildResult inChild(const std::function<int(const Reporter&)>& body) {
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0) return r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Reporter out(fds[1]);
        int code = body(out);
        seam::stop();
        fflush(nullptr);
        exit(code);  // a normal end, as a program's: the engine tidies up what it may
    }
    close(fds[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) r.lines.push_back(l);
    return r;
}

// The power-cut model's graveyard, beside the tree on the same file system.
inline std::string spareFor(const std::string& root) { return root + "-spare"; }

// ---- Scenarios ----------------------------------------------------------------------------------
using Step = std::function<bool(txfs::Transaction&, const std::string& root, std::string& failed)>;

struct Scenario {
    std::string name;
    std::function<void(const std::string& root)> setUp;
    std::vector<Step> commits;    // each one transaction, committed in turn
    std::set<std::string> timed;  // relative paths whose modification time counts
    // The journal exists, durably, before the run (an installation in use), or the first commit of
    // the run makes it.
    bool journalExists = true;
};

inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr int kCutExit = 99;
constexpr int kCrashExit = 98;

enum class CutKind { None, Power, Crash };

// The calls of the last probe, as the child logged them.
struct ProbeCall {
    std::string fn, path, path2;
    long result = 0;
};

// What a probe (a run without a cut) tells about the calls of the scenario.
struct Probe {
    bool ok = false;
    std::string why;
    uint64_t total = 0;
    std::vector<uint64_t> commitStart, commitEnd;  // calls done before and after each commit()
    std::map<uint64_t, ProbeCall> calls;           // 1-based
};

// The child's side: starts the engine (an installation whose journal exists), then watches the
// tree and the journal and runs the scenario's transactions; cuts after call `cutAt` when asked.
inline int runScenario(const Scenario& sc, const std::string& root, CutKind cut, uint64_t cutAt, bool logCalls,
                       const Reporter& out) {
    if (sc.journalExists) txfs::journalDirectory();
    seam::start();
    Disk disk({root, stateHome()}, spareFor(root));
    disk.skipRealSyncs(true);
    seam::observe(&disk);
    if (logCalls) seam::keepLog(true);
    if (cut != CutKind::None)
        seam::atCall(cutAt, [&, cut] {
            if (cut == CutKind::Power) {
                disk.materialise();
                for (const std::string& a : disk.anomalies()) out.say("anomaly " + a);
            }
            _exit(cut == CutKind::Power ? kCutExit : kCrashExit);
        });
    for (size_t j = 0; j < sc.commits.size(); ++j) {
        std::string failed;
        auto tx = txfs::begin(0, sc.name);
        if (!tx || !sc.commits[j](*tx, root, failed)) {
            out.say("failed " + std::to_string(j) + " " + failed);
            return 3;
        }
        uint64_t start = seam::calls();
        txfs::Status s = txfs::commit(*tx);
        uint64_t end = seam::calls();
        out.say("commit " + std::to_string(j) + " " + std::to_string(start) + " " + std::to_string(end) + " " +
                txfs::errorName(s.error));
        if (!s.ok()) return 4;
    }
    uint64_t total = seam::calls();
    if (logCalls) {
        auto word = [](std::string s) {
            if (s.empty()) return std::string("-");
            std::replace(s.begin(), s.end(), ' ', '_');  // a removed file's path ends in " (deleted)"
            return s;
        };
        for (const seam::Call& c : seam::log())
            out.say("call " + std::to_string(c.index) + " " + c.fn + " " + std::to_string(c.result) + " " +
                    word(c.path) + " " + word(c.path2));
    }
    out.say("total " + std::to_string(total));
    seam::stop();
    return 0;
}

// Starts from nothing: no journal, the scenario's tree.
inline void freshStart(const Scenario& sc, const std::string& root) {
    removeBelow(root);
    testsupport::removeAll(journalDir());
    sc.setUp(root);
}

inline Probe probe(const Scenario& sc, const std::string& root) {
    Probe p;
    freshStart(sc, root);
    ChildResult r = inChild([&](const Reporter& out) { return runScenario(sc, root, CutKind::None, 0, true, out); });
    if (r.exit != 0) {
        p.why = "the scenario did not run through (exit " + std::to_string(r.exit) + ")";
        for (const std::string& l : r.lines)
            if (l.rfind("failed", 0) == 0 || l.rfind("commit", 0) == 0) p.why += "; " + l;
        return p;
    }
    for (const std::string& l : r.lines) {
        std::istringstream in(l);
        std::string word;
        in >> word;
        if (word == "commit") {
            size_t j;
            uint64_t s, e;
            in >> j >> s >> e;
            p.commitStart.push_back(s);
            p.commitEnd.push_back(e);
        } else if (word == "call") {
            uint64_t i;
            ProbeCall c;
            in >> i >> c.fn >> c.result >> c.path >> c.path2;
            p.calls[i] = c;
        } else if (word == "total") {
            in >> p.total;
        }
    }
    p.ok = p.total > 0 && p.commitStart.size() == sc.commits.size();
    if (!p.ok) p.why = "the probe said too little";
    return p;
}

// A fresh process's recovery: what the user's next program does first.
inline int recoverInChild() {
    return inChild([](const Reporter&) {
               // What recovery makes durable is not what these checks look at, and real syncs are slow.
               seam::start();
               for (const char* fn : {"fsync", "fdatasync"}) {
                   seam::Rule quick;
                   quick.fn = fn;
                   quick.times = -1;
                   quick.action = seam::Action::Skip;
                   seam::add(quick);
               }
               txfs::journalDirectory();
               return 0;
           })
        .exit;
}

}  // namespace powercut
