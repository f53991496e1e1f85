// Test support for what another user on the machine may do: a child process that runs as that
// user, and the engine started afresh in a child process of its own, with the environment given.
#pragma once

#include <grp.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Takes on the user in a child process that is about to act as that user.
inline bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// Runs f in a child process as uid and gid with the given supplementary groups: its result, or
// -1 when the child did not end by itself.
inline int runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& f) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) _exit(become(uid, gid, groups) ? f() : 126);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ChildRun {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs the engine's test child (journal_child.cpp) with args, in an environment of only `env`
// ("NAME=value" entries), as uid (the child stays root for 0): its exit status and output.
inline ChildRun runEngineChild(const std::vector<std::string>& env, const std::vector<std::string>& args, uid_t uid = 0,
                               gid_t gid = 0, const std::vector<gid_t>& groups = {}) {
    int out[2];
    ChildRun run;
    if (pipe(out) != 0) return run;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (uid != 0 && !become(uid, gid, groups)) _exit(126);
        std::vector<char*> argv{const_cast<char*>(JOURNAL_CHILD)}, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(JOURNAL_CHILD, argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A test that needs root, to act as other users too.
class AsRootTest : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
        chmod(root.c_str(), 0755);  // others may pass through to what each test opens to them
    }
};

}  // namespace testsupport
