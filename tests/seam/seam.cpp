// The seam's wrappers (__wrap_SYMBOL for each call the linker is told to wrap) and its book-keeping:
// counters, rules, hooks, observers and the cut at a chosen call.
#include "seam.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace seam {
namespace {

// A rule together with its progress, which starts anew with every add().
struct ArmedRule {
    Rule rule;
    // Counts the calls that matched, but for a rule with an afterFn only those made once it was
    // triggered.
    int seen = 0;
    // Matters only for a rule with an afterFn; once true it stays true for the life of the rule.
    bool triggered = false;
};

// Everything the seam knows, shared by all threads and guarded by mu. The on/off switch and the
// per-thread guard live outside it, so that a wrapper can decide to stand aside without taking the
// lock.
struct State {
    // Recursive because the hook, the observers and the function given to atCall() run with it
    // held, and may themselves call add(), calls() or stop() on the same thread; a plain mutex
    // would deadlock there.
    std::recursive_mutex mu;
    // The number of the latest call. It is raised before use, so the first call has index 1 and a
    // stopAt of 0 matches none.
    uint64_t n = 0;
    std::map<std::string, uint64_t> counts;
    // In the order they were added, which is also their precedence: the first one due to act on a
    // call wins.
    std::vector<ArmedRule> rules;
    std::function<void(const Call&)> hook;
    std::vector<Observer*> observers;
    uint64_t stopAt = 0;
    std::function<void()> then;
    bool keep = false;
    std::vector<Call> log;
};

State& state() {
    static State* s = new State;  // never destroyed: calls may come during exit
    return *s;
}

// Read without the lock at the head of each wrapper. Relaxed order is enough there, since the
// rules and counters themselves are only touched under the mutex.
std::atomic<bool> g_on{false};
// Set while the seam's own callbacks run, or while a Suspend lives. Being per thread, it hides the
// calls of this thread alone; other threads go on being counted.
thread_local bool t_inside = false;

bool active() { return g_on.load(std::memory_order_relaxed) && !t_inside; }

// Marks the current thread as inside the seam for one scope. The member initialiser takes the old
// value before the constructor body sets the flag, so nested guards, or one within a Suspend,
// restore what they found instead of switching the seam back on too early.
struct Inside {
    bool was = t_inside;
    Inside() { t_inside = true; }
    ~Inside() { t_inside = was; }
};

// An empty part matches any string, even an empty one; that is how a condition left blank in a
// rule is met.
bool has(const std::string& s, const std::string& part) { return part.empty() || s.find(part) != std::string::npos; }

// Tells whether a call fits one set of conditions; it serves both for the calls a rule acts on and
// for the call that triggers it. pathHas may be found in either path, path2Has only in the second.
// For a rename of /d/x to /d/y, a pathHas of "y" fits, while a path2Has of "x" does not.
bool matches(const Call& c, const std::string& fn, const std::string& pathHas, const std::string& path2Has) {
    if (fn != "*" && fn != c.fn) return false;
    if (!pathHas.empty() && !has(c.path, pathHas) && !has(c.path2, pathHas)) return false;
    return has(c.path2, path2Has);
}

// Joins a path to its directory as text, without resolving "..", links or doubled slashes:
// "a/../b" under /d becomes "/d/a/../b". Rules therefore match against the spelling the caller
// used. A null path gives an empty string.
std::string absolute(int dirfd, const char* p) {
    if (!p) return {};
    if (p[0] == '/') return p;
    std::string base;
    // AT_FDCWD is a marker and not an open descriptor, so it has no entry under /proc/self/fd and
    // the working directory must be asked for instead.
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) base = cwd;
    } else {
        base = fdPath(dirfd);
    }
    // An empty name stands for the directory or descriptor itself, as with AT_EMPTY_PATH, so no
    // slash is added.
    if (!*p) return base;
    return base + "/" + p;
}

// Runs one intercepted call: counts it, lets hooks, observers and rules see it, does it (or what a
// rule says instead) and reports it done.
template <typename Real>
long run(Call& c, Real real, long skipValue = 0) {
    // A call passes through in a fixed order: number and count, hook, observers' before(), choice
    // of a rule, the call or its substitute, triggers, observers' after(), log, and last the
    // atCall() function. skipValue is what the caller is told when a rule leaves the call out.
    State& s = state();
    // A unique_lock, because it has to be let go and taken again around the real call.
    std::unique_lock<std::recursive_mutex> lock(s.mu);
    // The callbacks below may change errno. This value is put back before the real call and again
    // after a success, so the program under test does not notice them.
    int callerErrno = errno;
    const Rule* acting = nullptr;
    {
        // Wrapped calls made by the hook or an observer on this thread now go straight to the real
        // functions; without this they would be counted and would enter run() again.
        Inside in;
        c.index = ++s.n;
        ++s.counts[c.fn];
        // The hook comes before the rules are looked at, so a rule it adds can already act on this
        // very call.
        if (s.hook) s.hook(c);
        for (Observer* o : s.observers) o->before(c);
        // The whole list is walked even after a rule is chosen, so that every matching rule keeps
        // its own count right. acting points into s.rules and is read only while the lock is still
        // held.
        for (ArmedRule& a : s.rules) {
            const Rule& r = a.rule;
            // A rule still waiting for its trigger does not count the call either: nth is reckoned
            // from the trigger on.
            if (!r.afterFn.empty() && !a.triggered) continue;
            if (!matches(c, r.fn, r.pathHas, r.path2Has)) continue;
            ++a.seen;
            // The rule acts from its nth match for times matches: with nth 3 and times 2 it acts
            // when seen is 3 and 4, and no longer at 5. A negative times means from the nth on
            // without end.
            if (a.seen >= r.nth && (r.times < 0 || a.seen < r.nth + r.times) && !acting) acting = &r;
        }
    }
    long result;
    // The process ends before the call is done, and no observer hears after() for it. _exit runs
    // no exit handlers and does not flush stdio, hence the fflush, without which buffered test
    // output would be lost.
    if (acting && acting->action == Action::Crash) {
        fflush(nullptr);
        _exit(acting->exitCode);
    }
    // The real call is not made. The observers still get after(), with a result of -1 and the
    // rule's errno.
    if (acting && acting->action == Action::Fail) {
        result = -1;
        errno = acting->err;
        c.injected = true;
    } else if (acting) {
        // Any other action leaves the call out and claims success. The write family passes its
        // byte count as skipValue, so the caller believes in a full write although nothing was
        // written.
        result = skipValue;
        c.injected = true;
    } else {
        // Observers may answer in place of the system only when no rule acts. The first to return
        // true has set the result, and the ones after it are not asked.
        bool replaced = false;
        {
            Inside in;
            for (Observer* o : s.observers)
                if (!replaced && o->replace(c, result)) replaced = true;
        }
        if (!replaced) {
            lock.unlock();  // the call itself may block (a lock wait); the seam is not held meanwhile
            // Between unlock and lock other threads may start and finish calls of their own, so
            // indexes follow the order in which calls began and not the order in which they ended.
            errno = callerErrno;
            result = real();
            lock.lock();
        }
    }
    // Saved at once, before the callbacks below can overwrite errno.
    int e = result < 0 ? errno : 0;
    c.result = result;
    c.err = e;
    {
        Inside in;
        // Triggers are looked at only now, with the result known: a failed call triggers nothing,
        // while one a rule skipped with success does. The triggering call itself is not counted by
        // its rule, so with afterFn "rename", fn "fsync" and nth 1 the rule acts on the first
        // fsync to begin after the rename was done. A negative afterResult accepts any success.
        for (ArmedRule& a : s.rules)
            if (!a.rule.afterFn.empty() && !a.triggered && result >= 0 &&
                (a.rule.afterResult < 0 || result == a.rule.afterResult) &&
                matches(c, a.rule.afterFn, a.rule.afterPathHas, a.rule.afterPath2Has))
                a.triggered = true;
        // Observers see the call with result, err and injected filled in, so they can tell a
        // change that happened from one that was refused or only claimed.
        for (Observer* o : s.observers) o->after(c);
        // Entries are added as calls end, so with several threads the indexes in the log need not
        // rise steadily.
        if (s.keep) s.log.push_back(c);
        // Runs behind the call with this index, after its effect and after the observers have
        // noted it: a cut at k finds calls 1 to k done. Its own file calls on this thread are not
        // seen.
        if (s.stopAt == c.index && s.then) {
            // Copied because the function may call stop(), start() or atCall(), each of which
            // replaces s.then; running the member itself would destroy it in the middle of its
            // work.
            std::function<void()> then = s.then;
            then();
        }
    }
    // A success leaves errno as it was when run() was entered; a failure hands over the error of
    // the call or of the rule.
    errno = result < 0 ? e : callerErrno;
    return result;
}

// Describes a call that names its file by path. The path is made absolute before the call runs,
// while the working directory and dirfd are those the call will use.
Call pathCall(const char* fn, int dirfd, const char* p, int flags = 0, unsigned mode = 0) {
    Call c;
    c.fn = fn;
    c.path = absolute(dirfd, p);
    c.flags = flags;
    c.mode = mode;
    return c;
}

// Describes a call on a descriptor. The name is looked up beforehand, which close needs above all,
// since afterwards the descriptor no longer leads to the file.
Call fdCall(const char* fn, int fd) {
    Call c;
    c.fn = fn;
    c.fd = fd;
    c.path = fdPath(fd);
    return c;
}

// Describes a call with two names, each resolved against its own directory; path is the old or
// existing name and path2 the new one.
Call twoPaths(const char* fn, int d1, const char* p1, int d2, const char* p2, int flags = 0) {
    Call c;
    c.fn = fn;
    c.path = absolute(d1, p1);
    c.path2 = absolute(d2, p2);
    c.flags = flags;
    return c;
}

}  // namespace

// Asks /proc for the name the kernel now gives an open descriptor, so a file renamed since it was
// opened shows its new name. The result is empty when the descriptor is not open. readlink is not
// among the wrapped calls, so this cannot enter the seam again.
std::string fdPath(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink does not end its output with a zero byte, so the string is built from the returned
    // length.
    return std::string(target, static_cast<size_t>(n));
}

// Begins a run from nothing. Rules, hook, observers, atCall() and keepLog() are all reset here, so
// they must be set after start() and not before it.
void start() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.n = 0;
    s.counts.clear();
    s.rules.clear();
    s.hook = nullptr;
    s.observers.clear();
    s.stopAt = 0;
    s.then = nullptr;
    s.log.clear();
    s.keep = false;
    // Switched on last, so that no call is counted against state that is still being cleared.
    g_on.store(true);
}

// Switches off first, so new calls bypass the seam while the rest is taken down. Counters and log
// are left as they are, so a test can still read them after stopping; the next start() clears
// them.
void stop() {
    g_on.store(false);
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.rules.clear();
    s.hook = nullptr;
    s.observers.clear();
    s.stopAt = 0;
    s.then = nullptr;
}

// Tells the state of the switch for the whole process; it stays true on a thread that is
// suspended.
bool started() { return g_on.load(); }

// The rule is copied and its count begins here: matching calls made earlier do not count towards
// nth.
void add(const Rule& rule) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.rules.push_back({rule, 0, false});
}

// Drops the rules with their progress, while the counters, the hook and the observers stay.
void clearRules() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.rules.clear();
}

uint64_t calls() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    return s.n;
}

// Takes the name a call is reported under, not the symbol that was called: open64 and creat count
// as "open", pwrite64 as "pwrite".
uint64_t calls(const std::string& fn) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    auto it = s.counts.find(fn);
    // Looked up with find, since operator[] would add a zero entry that counts() would then show.
    return it == s.counts.end() ? 0 : it->second;
}

std::map<std::string, uint64_t> counts() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    return s.counts;
}

// Off after each start(). Switching it off in mid-run stops the recording but keeps the entries
// made so far.
void keepLog(bool on) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.keep = on;
}

// Hands out the log itself and not a copy: later calls add to it, which may move its entries, and
// start() empties it.
const std::vector<Call>& log() { return state().log; }

// There is one hook at a time: a new one replaces the old, and an empty function removes it.
void onCall(std::function<void(const Call&)> hook) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.hook = std::move(hook);
}

// Only the pointer is kept. The observer must live until stop() or start() has emptied the list;
// observers are called in the order they were added.
void observe(Observer* observer) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.observers.push_back(observer);
}

// k is compared with the index of each call, counted from 1 since start(). A k already passed does
// not fire, and a second atCall() replaces the first.
void atCall(uint64_t k, std::function<void()> then) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    s.stopAt = k;
    s.then = std::move(then);
}

// Takes the calls of the current thread out of the seam while the object lives. The flag belongs
// to the thread, so the object must be destroyed on the thread that made it, and nested ones in
// reverse order.
Suspend::Suspend() : was_(t_inside) { t_inside = true; }
Suspend::~Suspend() { t_inside = was_; }

// Kept in step with the --wrap list of tests/seam/CMakeLists.txt (seam_tests compares them).
const std::vector<std::string>& wrappedSymbols() {
    // clang-format off
    static const std::vector<std::string> names = {
        "open", "open64", "openat", "openat64", "creat", "creat64",
        "write", "pwrite", "pwrite64", "writev", "pwritev", "ftruncate", "ftruncate64", "truncate", "truncate64",
        "fallocate", "fallocate64", "posix_fallocate", "posix_fallocate64",
        "fsync", "fdatasync", "sync", "syncfs", "sync_file_range",
        "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "mknod", "mknodat",
        "chmod", "fchmod", "fchmodat", "chown", "lchown", "fchown", "fchownat",
        "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
        "copy_file_range", "utimensat", "futimens", "utimes", "utime", "symlink", "symlinkat", "link", "linkat",
        "close", "ioctl", "syscall",
    };
    // clang-format on
    return names;
}

}  // namespace seam

using seam::Call;
using seam::fdCall;
using seam::pathCall;
using seam::run;
using seam::twoPaths;

namespace {

// Callers pass a mode only when a file may be created, and reading an argument that was not passed
// is undefined; without one the result is 0. O_TMPFILE includes the O_DIRECTORY bit, so all its
// bits are compared; a plain bit test would take an open with O_DIRECTORY for one that carries a
// mode.
mode_t modeArg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

// ---- Opening and closing ----------------------------------------------------------------------
int __real_open(const char*, int, ...);
int __real_open64(const char*, int, ...);
int __real_openat(int, const char*, int, ...);
int __real_openat64(int, const char*, int, ...);
int __real_creat(const char*, mode_t);
int __real_creat64(const char*, mode_t);
int __real_close(int);

// With the linker's --wrap, calls to open arrive here and __real_open leads to the library's own.
// All the wrappers have this shape: go straight through when the seam is off or this thread is
// inside it, else describe the call and let run() decide whether the lambda is reached.
int __wrap_open(const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    if (!seam::active()) return __real_open(p, flags, mode);
    Call c = pathCall("open", AT_FDCWD, p, flags, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_open(p, flags, mode)); }));
}

// Reported as "open", so a rule need not know which variant the program was built to call.
int __wrap_open64(const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    if (!seam::active()) return __real_open64(p, flags, mode);
    Call c = pathCall("open", AT_FDCWD, p, flags, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_open64(p, flags, mode)); }));
}

// Reported under its own name: a rule for "open" does not catch an openat. The path is made
// absolute through dirfd.
int __wrap_openat(int dirfd, const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    if (!seam::active()) return __real_openat(dirfd, p, flags, mode);
    Call c = pathCall("openat", dirfd, p, flags, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_openat(dirfd, p, flags, mode)); }));
}

int __wrap_openat64(int dirfd, const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    if (!seam::active()) return __real_openat64(dirfd, p, flags, mode);
    Call c = pathCall("openat", dirfd, p, flags, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_openat64(dirfd, p, flags, mode)); }));
}

// Reported as an open with the flags creat stands for, so that an observer can see from the flags
// that the file may be made or emptied.
int __wrap_creat(const char* p, mode_t mode) {
    if (!seam::active()) return __real_creat(p, mode);
    Call c = pathCall("open", AT_FDCWD, p, O_CREAT | O_WRONLY | O_TRUNC, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_creat(p, mode)); }));
}

int __wrap_creat64(const char* p, mode_t mode) {
    if (!seam::active()) return __real_creat64(p, mode);
    Call c = pathCall("open", AT_FDCWD, p, O_CREAT | O_WRONLY | O_TRUNC, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_creat64(p, mode)); }));
}

int __wrap_close(int fd) {
    if (!seam::active()) return __real_close(fd);
    Call c = fdCall("close", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_close(fd)); }));
}

// ---- Content ------------------------------------------------------------------------------------
ssize_t __real_write(int, const void*, size_t);
ssize_t __real_pwrite(int, const void*, size_t, off_t);
ssize_t __real_pwrite64(int, const void*, size_t, off64_t);
ssize_t __real_writev(int, const struct iovec*, int);
ssize_t __real_pwritev(int, const struct iovec*, int, off_t);
int __real_ftruncate(int, off_t);
int __real_ftruncate64(int, off64_t);
int __real_truncate(const char*, off_t);
int __real_truncate64(const char*, off64_t);
int __real_fallocate(int, int, off_t, off_t);
int __real_fallocate64(int, int, off64_t, off64_t);
int __real_posix_fallocate(int, off_t, off_t);
int __real_posix_fallocate64(int, off64_t, off64_t);
ssize_t __real_copy_file_range(int, off64_t*, int, off64_t*, size_t, unsigned int);

// A skipped write reports all n bytes as written, which keeps callers that loop over short writes
// from trying again.
ssize_t __wrap_write(int fd, const void* b, size_t n) {
    if (!seam::active()) return __real_write(fd, b, n);
    Call c = fdCall("write", fd);
    return run(
        c, [&] { return static_cast<long>(__real_write(fd, b, n)); }, static_cast<long>(n));
}

ssize_t __wrap_pwrite(int fd, const void* b, size_t n, off_t at) {
    if (!seam::active()) return __real_pwrite(fd, b, n, at);
    Call c = fdCall("pwrite", fd);
    return run(
        c, [&] { return static_cast<long>(__real_pwrite(fd, b, n, at)); }, static_cast<long>(n));
}

ssize_t __wrap_pwrite64(int fd, const void* b, size_t n, off64_t at) {
    if (!seam::active()) return __real_pwrite64(fd, b, n, at);
    Call c = fdCall("pwrite", fd);
    return run(
        c, [&] { return static_cast<long>(__real_pwrite64(fd, b, n, at)); }, static_cast<long>(n));
}

// The lengths are added up beforehand for a skipped call: two pieces of 10 and 5 bytes report 15.
// The contents of the pieces are not looked at.
ssize_t __wrap_writev(int fd, const struct iovec* v, int cnt) {
    if (!seam::active()) return __real_writev(fd, v, cnt);
    long total = 0;
    for (int i = 0; i < cnt; ++i) total += static_cast<long>(v[i].iov_len);
    Call c = fdCall("writev", fd);
    return run(
        c, [&] { return static_cast<long>(__real_writev(fd, v, cnt)); }, total);
}

ssize_t __wrap_pwritev(int fd, const struct iovec* v, int cnt, off_t at) {
    if (!seam::active()) return __real_pwritev(fd, v, cnt, at);
    long total = 0;
    for (int i = 0; i < cnt; ++i) total += static_cast<long>(v[i].iov_len);
    Call c = fdCall("pwritev", fd);
    return run(
        c, [&] { return static_cast<long>(__real_pwritev(fd, v, cnt, at)); }, total);
}

// The new length is not part of the Call; an observer that needs it has to look at the file in
// after().
int __wrap_ftruncate(int fd, off_t len) {
    if (!seam::active()) return __real_ftruncate(fd, len);
    Call c = fdCall("ftruncate", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_ftruncate(fd, len)); }));
}

int __wrap_ftruncate64(int fd, off64_t len) {
    if (!seam::active()) return __real_ftruncate64(fd, len);
    Call c = fdCall("ftruncate", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_ftruncate64(fd, len)); }));
}

int __wrap_truncate(const char* p, off_t len) {
    if (!seam::active()) return __real_truncate(p, len);
    Call c = pathCall("truncate", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_truncate(p, len)); }));
}

int __wrap_truncate64(const char* p, off64_t len) {
    if (!seam::active()) return __real_truncate64(p, len);
    Call c = pathCall("truncate", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_truncate64(p, len)); }));
}

int __wrap_fallocate(int fd, int m, off_t at, off_t len) {
    if (!seam::active()) return __real_fallocate(fd, m, at, len);
    Call c = fdCall("fallocate", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fallocate(fd, m, at, len)); }));
}

int __wrap_fallocate64(int fd, int m, off64_t at, off64_t len) {
    if (!seam::active()) return __real_fallocate64(fd, m, at, len);
    Call c = fdCall("fallocate", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fallocate64(fd, m, at, len)); }));
}

// posix_fallocate reports its failure as its result, not in errno.
int __wrap_posix_fallocate(int fd, off_t at, off_t len) {
    // run() expects -1 with errno, so the lambda turns the error number into that form and the
    // last line turns it back. A real ENOSPC, or one a Fail rule sets, thus reaches the caller as
    // the return value ENOSPC.
    if (!seam::active()) return __real_posix_fallocate(fd, at, len);
    Call c = fdCall("posix_fallocate", fd);
    long r = run(c, [&] {
        int e = __real_posix_fallocate(fd, at, len);
        if (e) errno = e;
        return e ? -1L : 0L;
    });
    return r < 0 ? errno : 0;
}

int __wrap_posix_fallocate64(int fd, off64_t at, off64_t len) {
    if (!seam::active()) return __real_posix_fallocate64(fd, at, len);
    Call c = fdCall("posix_fallocate", fd);
    long r = run(c, [&] {
        int e = __real_posix_fallocate64(fd, at, len);
        if (e) errno = e;
        return e ? -1L : 0L;
    });
    return r < 0 ? errno : 0;
}

// The file being changed is the output, so it is the call's fd and path; the source goes into
// path2. No skipValue is given, so a skipped copy reports 0 bytes.
ssize_t __wrap_copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n, unsigned int flags) {
    if (!seam::active()) return __real_copy_file_range(in, inAt, out, outAt, n, flags);
    Call c = fdCall("copy_file_range", out);
    c.path2 = seam::fdPath(in);
    return run(c, [&] { return static_cast<long>(__real_copy_file_range(in, inAt, out, outAt, n, flags)); });
}

// ---- Durability -----------------------------------------------------------------------------------
int __real_fsync(int);
int __real_fdatasync(int);
void __real_sync(void);
int __real_syncfs(int);
int __real_sync_file_range(int, off64_t, off64_t, unsigned int);

// An observer's replace() can answer this call without the disk being asked.
int __wrap_fsync(int fd) {
    if (!seam::active()) return __real_fsync(fd);
    Call c = fdCall("fsync", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fsync(fd)); }));
}

int __wrap_fdatasync(int fd) {
    if (!seam::active()) return __real_fdatasync(fd);
    Call c = fdCall("fdatasync", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fdatasync(fd)); }));
}

// Has neither descriptor nor path, so a rule with a pathHas or path2Has does not match it. The
// lambda returns 0 only because run() needs a result, which is dropped here.
void __wrap_sync(void) {
    if (!seam::active()) return __real_sync();
    Call c;
    c.fn = "sync";
    run(c, [&] {
        __real_sync();
        return 0L;
    });
}

int __wrap_syncfs(int fd) {
    if (!seam::active()) return __real_syncfs(fd);
    Call c = fdCall("syncfs", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_syncfs(fd)); }));
}

int __wrap_sync_file_range(int fd, off64_t at, off64_t n, unsigned int flags) {
    if (!seam::active()) return __real_sync_file_range(fd, at, n, flags);
    Call c = fdCall("sync_file_range", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_sync_file_range(fd, at, n, flags)); }));
}

// ---- Names ------------------------------------------------------------------------------------------
int __real_rename(const char*, const char*);
int __real_renameat(int, const char*, int, const char*);
int __real_renameat2(int, const char*, int, const char*, unsigned int);
int __real_unlink(const char*);
int __real_unlinkat(int, const char*, int);
int __real_rmdir(const char*);
int __real_mkdir(const char*, mode_t);
int __real_mkdirat(int, const char*, mode_t);
int __real_mknod(const char*, mode_t, dev_t);
int __real_mknodat(int, const char*, mode_t, dev_t);
int __real_symlink(const char*, const char*);
int __real_symlinkat(const char*, int, const char*);
int __real_link(const char*, const char*);
int __real_linkat(int, const char*, int, const char*, int);

int __wrap_rename(const char* a, const char* b) {
    if (!seam::active()) return __real_rename(a, b);
    Call c = twoPaths("rename", AT_FDCWD, a, AT_FDCWD, b);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_rename(a, b)); }));
}

int __wrap_renameat(int da, const char* a, int db, const char* b) {
    if (!seam::active()) return __real_renameat(da, a, db, b);
    Call c = twoPaths("renameat", da, a, db, b);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_renameat(da, a, db, b)); }));
}

// The flags are recorded because they change the meaning: with RENAME_EXCHANGE both names survive,
// with RENAME_NOREPLACE an existing target makes the call fail.
int __wrap_renameat2(int da, const char* a, int db, const char* b, unsigned int flags) {
    if (!seam::active()) return __real_renameat2(da, a, db, b, flags);
    Call c = twoPaths("renameat2", da, a, db, b, static_cast<int>(flags));
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_renameat2(da, a, db, b, flags)); }));
}

int __wrap_unlink(const char* p) {
    if (!seam::active()) return __real_unlink(p);
    Call c = pathCall("unlink", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_unlink(p)); }));
}

// The flags let an observer tell the removal of a directory (AT_REMOVEDIR) from that of a file.
int __wrap_unlinkat(int d, const char* p, int flags) {
    if (!seam::active()) return __real_unlinkat(d, p, flags);
    Call c = pathCall("unlinkat", d, p, flags);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_unlinkat(d, p, flags)); }));
}

int __wrap_rmdir(const char* p) {
    if (!seam::active()) return __real_rmdir(p);
    Call c = pathCall("rmdir", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_rmdir(p)); }));
}

int __wrap_mkdir(const char* p, mode_t mode) {
    if (!seam::active()) return __real_mkdir(p, mode);
    Call c = pathCall("mkdir", AT_FDCWD, p, 0, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_mkdir(p, mode)); }));
}

int __wrap_mkdirat(int d, const char* p, mode_t mode) {
    if (!seam::active()) return __real_mkdirat(d, p, mode);
    Call c = pathCall("mkdirat", d, p, 0, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_mkdirat(d, p, mode)); }));
}

int __wrap_mknod(const char* p, mode_t mode, dev_t dev) {
    if (!seam::active()) return __real_mknod(p, mode, dev);
    Call c = pathCall("mknod", AT_FDCWD, p, 0, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_mknod(p, mode, dev)); }));
}

int __wrap_mknodat(int d, const char* p, mode_t mode, dev_t dev) {
    if (!seam::active()) return __real_mknodat(d, p, mode, dev);
    Call c = pathCall("mknodat", d, p, 0, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_mknodat(d, p, mode, dev)); }));
}

// path is the link being made; the text it points to is not recorded.
int __wrap_symlink(const char* target, const char* p) {
    if (!seam::active()) return __real_symlink(target, p);
    Call c = pathCall("symlink", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_symlink(target, p)); }));
}

int __wrap_symlinkat(const char* target, int d, const char* p) {
    if (!seam::active()) return __real_symlinkat(target, d, p);
    Call c = pathCall("symlinkat", d, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_symlinkat(target, d, p)); }));
}

int __wrap_link(const char* a, const char* b) {
    if (!seam::active()) return __real_link(a, b);
    Call c = twoPaths("link", AT_FDCWD, a, AT_FDCWD, b);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_link(a, b)); }));
}

// As with link, path is the existing file and path2 the name being added.
int __wrap_linkat(int da, const char* a, int db, const char* b, int flags) {
    if (!seam::active()) return __real_linkat(da, a, db, b, flags);
    Call c = twoPaths("linkat", da, a, db, b, flags);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_linkat(da, a, db, b, flags)); }));
}

// ---- Metadata -------------------------------------------------------------------------------------
int __real_chmod(const char*, mode_t);
int __real_fchmod(int, mode_t);
int __real_fchmodat(int, const char*, mode_t, int);
int __real_chown(const char*, uid_t, gid_t);
int __real_lchown(const char*, uid_t, gid_t);
int __real_fchown(int, uid_t, gid_t);
int __real_fchownat(int, const char*, uid_t, gid_t, int);
int __real_setxattr(const char*, const char*, const void*, size_t, int);
int __real_lsetxattr(const char*, const char*, const void*, size_t, int);
int __real_fsetxattr(int, const char*, const void*, size_t, int);
int __real_removexattr(const char*, const char*);
int __real_lremovexattr(const char*, const char*);
int __real_fremovexattr(int, const char*);
int __real_utimensat(int, const char*, const struct timespec*, int);
int __real_futimens(int, const struct timespec*);
int __real_utimes(const char*, const struct timeval*);
int __real_utime(const char*, const void*);

int __wrap_chmod(const char* p, mode_t mode) {
    if (!seam::active()) return __real_chmod(p, mode);
    Call c = pathCall("chmod", AT_FDCWD, p, 0, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_chmod(p, mode)); }));
}

// fdCall() takes no mode, so it is filled in afterwards; chmod and fchmodat hand theirs to
// pathCall().
int __wrap_fchmod(int fd, mode_t mode) {
    if (!seam::active()) return __real_fchmod(fd, mode);
    Call c = fdCall("fchmod", fd);
    c.mode = mode;
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fchmod(fd, mode)); }));
}

int __wrap_fchmodat(int d, const char* p, mode_t mode, int flags) {
    if (!seam::active()) return __real_fchmodat(d, p, mode, flags);
    Call c = pathCall("fchmodat", d, p, flags, mode);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fchmodat(d, p, mode, flags)); }));
}

// Neither owner nor group is recorded, here or in the other chown variants.
int __wrap_chown(const char* p, uid_t u, gid_t g) {
    if (!seam::active()) return __real_chown(p, u, g);
    Call c = pathCall("chown", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_chown(p, u, g)); }));
}

int __wrap_lchown(const char* p, uid_t u, gid_t g) {
    if (!seam::active()) return __real_lchown(p, u, g);
    Call c = pathCall("lchown", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_lchown(p, u, g)); }));
}

int __wrap_fchown(int fd, uid_t u, gid_t g) {
    if (!seam::active()) return __real_fchown(fd, u, g);
    Call c = fdCall("fchown", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fchown(fd, u, g)); }));
}

int __wrap_fchownat(int d, const char* p, uid_t u, gid_t g, int flags) {
    if (!seam::active()) return __real_fchownat(d, p, u, g, flags);
    Call c = pathCall("fchownat", d, p, flags);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fchownat(d, p, u, g, flags)); }));
}

// The flags tell whether the attribute must be new or must exist already. Its name and value are
// not recorded, so an observer has to read them from the file.
int __wrap_setxattr(const char* p, const char* name, const void* v, size_t n, int flags) {
    if (!seam::active()) return __real_setxattr(p, name, v, n, flags);
    Call c = pathCall("setxattr", AT_FDCWD, p, flags);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_setxattr(p, name, v, n, flags)); }));
}

int __wrap_lsetxattr(const char* p, const char* name, const void* v, size_t n, int flags) {
    if (!seam::active()) return __real_lsetxattr(p, name, v, n, flags);
    Call c = pathCall("lsetxattr", AT_FDCWD, p, flags);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_lsetxattr(p, name, v, n, flags)); }));
}

int __wrap_fsetxattr(int fd, const char* name, const void* v, size_t n, int flags) {
    if (!seam::active()) return __real_fsetxattr(fd, name, v, n, flags);
    Call c = fdCall("fsetxattr", fd);
    c.flags = flags;
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fsetxattr(fd, name, v, n, flags)); }));
}

int __wrap_removexattr(const char* p, const char* name) {
    if (!seam::active()) return __real_removexattr(p, name);
    Call c = pathCall("removexattr", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_removexattr(p, name)); }));
}

int __wrap_lremovexattr(const char* p, const char* name) {
    if (!seam::active()) return __real_lremovexattr(p, name);
    Call c = pathCall("lremovexattr", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_lremovexattr(p, name)); }));
}

int __wrap_fremovexattr(int fd, const char* name) {
    if (!seam::active()) return __real_fremovexattr(fd, name);
    Call c = fdCall("fremovexattr", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_fremovexattr(fd, name)); }));
}

// On Linux a null path means the file open as d itself, so the call is then described by its
// descriptor; pathCall() would give it an empty path.
int __wrap_utimensat(int d, const char* p, const struct timespec* t, int flags) {
    if (!seam::active()) return __real_utimensat(d, p, t, flags);
    Call c = p ? pathCall("utimensat", d, p, flags) : fdCall("utimensat", d);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_utimensat(d, p, t, flags)); }));
}

int __wrap_futimens(int fd, const struct timespec* t) {
    if (!seam::active()) return __real_futimens(fd, t);
    Call c = fdCall("futimens", fd);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_futimens(fd, t)); }));
}

int __wrap_utimes(const char* p, const struct timeval* t) {
    if (!seam::active()) return __real_utimes(p, t);
    Call c = pathCall("utimes", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_utimes(p, t)); }));
}

int __wrap_utime(const char* p, const void* t) {
    if (!seam::active()) return __real_utime(p, t);
    Call c = pathCall("utime", AT_FDCWD, p);
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_utime(p, t)); }));
}

// ---- Calls that arrive by other doors -------------------------------------------------------------
int __real_ioctl(int, unsigned long, ...);
long __real_syscall(long, ...);

// Only the clone requests change a file; every other request passes unseen.
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!seam::active() || (request != FICLONE && request != FICLONERANGE)) return __real_ioctl(fd, request, arg);
    Call c = fdCall("ioctl", fd);
    c.flags = static_cast<int>(request);
    // FICLONE passes the source descriptor itself as the argument, so its name can be looked up.
    // FICLONERANGE passes a pointer to a structure instead, and path2 stays empty.
    if (request == FICLONE) c.path2 = seam::fdPath(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return static_cast<int>(run(c, [&] { return static_cast<long>(__real_ioctl(fd, request, arg)); }));
}

// A raw renameat2 (glibc before 2.28 had no wrapper for it) is seen as renameat2; every other system
// call passes unseen. The six argument words are passed on as they came.
long __wrap_syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    // Six words are the most a Linux system call takes. The number of those really passed is not
    // known here, so all six are fetched and handed on.
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (!seam::active() || number != SYS_renameat2) return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    // The words are those of renameat2 in order: old directory, old name, new directory, new name,
    // flags. The call is thus described just as by __wrap_renameat2, and one rule covers both ways
    // in.
    Call c = twoPaths("renameat2", static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), static_cast<int>(a[2]),
                      reinterpret_cast<const char*>(a[3]), static_cast<int>(a[4]));
    return run(c, [&] { return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]); });
}

}  // extern "C"
