// The seam under the engine's system calls, for tests: every call that changes the file system
// (open, write, fsync, rename, unlink, mkdir, chmod, setxattr, ...) goes through it once a test
// has started it, to be counted, failed on purpose, or cut short by a crash or a power cut.
//
// It works by link-time interposition: an executable that links `vellis_seam` is linked with
// -Wl,--wrap=SYMBOL for each call below, so that every reference to SYMBOL from the objects and
// static libraries linked into it (the engine's among them) reaches __wrap_SYMBOL here, which calls
// __real_SYMBOL, libc's own. The engine's source knows nothing of it. Calls made inside shared
// libraries (libstdc++'s streams, for one) are not seen. The list of wrapped calls is kSeamCalls in
// seam.cpp and the --wrap options in tests/seam/CMakeLists.txt; seam_tests checks the two agree and
// that the engine calls nothing that changes the file system outside them.
//
// Until start() the seam passes every call straight through and sees nothing. It is meant for one
// thread (the engine's tests drive it from one); the calls of hooks and observers pass through.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace seam {

// One intercepted call.
struct Call {
    const char* fn = "";    // libc's name: "rename", "fsync", ...; a raw renameat2 system call is "renameat2"
    uint64_t index = 0;     // 1-based, among the calls since start()
    std::string path;       // what it acts on, absolute: its path, or for a descriptor its path now
    std::string path2;      // a second path (a rename's destination, a symbolic link's name), or ""
    int fd = -1;            // the descriptor it acts on, or -1
    int flags = 0;          // open's flags, renameat2's, unlinkat's
    unsigned mode = 0;      // open's, mkdir's and chmod's mode
    long result = 0;        // once done: what it returned
    int err = 0;            // once done: errno when it failed
    bool injected = false;  // a rule decided the outcome
};

enum class Action {
    Fail,   // return -1 with errno `err`, doing nothing
    Skip,   // do nothing and report success (a write reports every byte written)
    Crash,  // _exit(exitCode) before the call, as a process killed there (the page cache keeps
            // everything written so far)
};

// Picks calls by name and path. A rule counts the calls that match it, and acts on the n-th of
// them and on the `times - 1` after it.
struct Rule {
    std::string fn = "*";  // a Call::fn, or "*" for any intercepted call
    std::string pathHas;   // substring of path or path2; "" for any
    std::string path2Has;  // substring of path2; "" for any
    int nth = 1;
    int times = 1;  // -1: every matching call from the n-th on
    int err = EIO;
    Action action = Action::Fail;
    int exitCode = 77;
    // When set, only calls after the first successful call that matches these count.
    std::string afterFn;
    std::string afterPathHas;
    std::string afterPath2Has;
    long afterResult = -1;  // when 0 or more, what that call must have returned
};

// Sees every call: before it runs (and before rules act) and after it returned. An observer may
// also do a call itself in another way with the same outcome (replace: true, the result in
// `result`, errno set when it is negative), outside the seam.
class Observer {
  public:
    virtual ~Observer() = default;
    virtual void before(const Call&) {}
    virtual bool replace(const Call&, long& /*result*/) { return false; }
    virtual void after(const Call&) {}
};

// Starts seeing calls: counters at zero, no rules, hooks or observers, an empty log.
void start();
// Stops seeing calls; what start() set is dropped.
void stop();
bool started();

void add(const Rule& rule);
void clearRules();

// Calls since start(), all or of one function.
uint64_t calls();
uint64_t calls(const std::string& fn);
std::map<std::string, uint64_t> counts();
// Every call since start(), done, with its result (kept from start(true) on).
void keepLog(bool on);
const std::vector<Call>& log();

// Runs before each call, outside the seam (its own calls pass through unseen).
void onCall(std::function<void(const Call&)> hook);
void observe(Observer* observer);
// After call k has returned, runs `then` outside the seam (it usually ends the process).
void atCall(uint64_t k, std::function<void()> then);

// Lets the calls of this thread pass through unseen while it lives.
class Suspend {
  public:
    Suspend();
    ~Suspend();
    Suspend(const Suspend&) = delete;
    Suspend& operator=(const Suspend&) = delete;

  private:
    bool was_;
};

// The names of every wrapped function, as --wrap names them.
const std::vector<std::string>& wrappedSymbols();
// The path a descriptor stands for now ("" when unknown).
std::string fdPath(int fd);

}  // namespace seam
