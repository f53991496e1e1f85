// A committer stopped (SIGSTOP: a debugger, Ctrl-Z) at each point of its commit: other processes
// of the user still begin and read what it does not touch, a reader of what it touches fails
// with TimedOut rather than wait for ever, and once it goes on its commit ends whole.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support.h"

using namespace testsupport;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start(const std::vector<std::string>& args, const std::string& stopAt) {
    int fds[2];
    Child r;
    if (pipe(fds) != 0) return r;
    fflush(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        // A group of its own, whose parent (this test) is in another group of the session: the
        // group is never orphaned, so the kernel never hangs up on the stopped child, however
        // the test was started.
        setpgid(0, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (!stopAt.empty()) setenv("VELLIS_TXFS_STOP_AT", stopAt.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(STOP_CHILD)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(STOP_CHILD, argv.data());
        _exit(127);
    }
    close(fds[1]);
    r.out = fds[0];
    return r;
}

// What a child said, once it ended; a child that has not ended within `limit` hangs: it is
// killed and "hung" is all it says.
std::string finish(Child& r, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(r.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, &status, 0);
        close(r.out);
        return "hung";
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(r.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(r.out);
    return text;
}

std::string lineOf(const std::string& text, const std::string& word) {
    size_t at = text.find(word + " ");
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at + word.size() + 1, end == std::string::npos ? std::string::npos : end - at - word.size() - 1);
}

class StoppedCommitter : public ScratchTest {};

TEST_F(StoppedCommitter, HoldsUpNoBeginAndNoReaderForEverAndEndsWholeOnceItGoesOn) {
    // Well beyond the engine's patience (a begin and a touched read may each wait it out once),
    // well below a hang.
    constexpr std::chrono::seconds kHang{15};
    std::string dir = p("work"), apart = p("apart");
    int stops = 0;
    // Under the commit lock before its commit point, then at each point of its commit in turn.
    for (int n = 0; n < 20; ++n) {
        std::string at = n == 0 ? "held" : std::to_string(n);
        SCOPED_TRACE("stopped at point " + at);
        removeAll(dir);
        mkdir(dir.c_str(), 0755);
        writeFile(dir + "/a", "old a");
        writeFile(dir + "/b", "old b");
        writeFile(apart, "apart");
        Child committer = start({"commit", dir}, at);
        int status = 0;
        ASSERT_EQ(waitpid(committer.pid, &status, WUNTRACED), committer.pid);
        if (!WIFSTOPPED(status)) {  // past the last point: it ran through
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            close(committer.out);
            break;
        }
        ++stops;
        Child first = start({"read", dir, apart}, ""), second = start({"read", dir, apart}, "");
        for (Child* reader : {&first, &second}) {
            std::string said = finish(*reader, kHang);
            ASSERT_NE(said, "hung") << "a reader waited without bound for the stopped committer";
            EXPECT_NE(said.find("began\n"), std::string::npos) << said;
            EXPECT_EQ(lineOf(said, "apart"), "=apart") << "what the commit does not touch reads at once";
            std::string touched = lineOf(said, "touched");
            EXPECT_TRUE(touched == "=old a =old b" || touched == "=new a =new b" ||
                        touched.rfind("!TimedOut@" + dir + "/a", 0) == 0)
                << "neither one state nor a clear failure: " << touched;
        }
        kill(committer.pid, SIGCONT);
        std::string said = finish(committer, kHang);
        EXPECT_EQ(lineOf(said, "commit"), "None");
        EXPECT_EQ(readFile(dir + "/a"), "new a");
        EXPECT_EQ(readFile(dir + "/b"), "new b");
        EXPECT_TRUE(stagedLeftovers(dir).empty()) << ::testing::PrintToString(stagedLeftovers(dir));
    }
    EXPECT_GE(stops, 5) << "the commit has points before, at and after its commit point and in its replay";
}

}  // namespace
