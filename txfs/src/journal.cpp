// The journal in use: set up, checked and recovered once, held open, synced. The stage file is
// stagefile.cpp's, finding and trusting the folder journaldir.cpp's, recovery recovery.cpp's; the
// protocol and its files are written down once, at the top of commit.cpp.
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "commitlog.h"
#include "diagnostics.h"
#include "engine.h"
#include "invariants.h"
#include "journaldir.h"
#include "locktable.h"
#include "recovery.h"
#include "shared.h"
#include "sysio.h"

namespace txfs {

namespace {

bool sharedStarted = false;  // the lock file and state page are opened once, with the first trusted folder

// The journal in use: its folder as named, and, once trusted, held open. Everything else reaches
// it through the held descriptor, so swapping the folder's name afterwards changes nothing.
struct Journal {
    std::mutex mutex;
    std::atomic<bool> ready{false};
    std::string name;
    std::string problem;  // why no journal is in use; empty when one is
    Status cause;         // the same as a failure
    std::string told;     // the last problem printed
    int fd = -1;
};

Journal& journal() {
    static Journal* j = new Journal;  // never destroyed: transactions may end during exit
    return *j;
}

}  // namespace

// A text about the journal's files with the folder's own name, as people know it, in place of
// the held descriptor's path.
std::string byName(std::string text) {
    const std::string& held = engine().journal;
    const std::string& name = journal().name;
    if (held.empty() || held == name) return text;
    for (size_t at = text.find(held); at != std::string::npos; at = text.find(held, at + 1)) {
        if (at + held.size() < text.size() && isdigit(static_cast<unsigned char>(text[at + held.size()]))) continue;
        text.replace(at, held.size(), name);
    }
    return text;
}

namespace {

// Sets up (or again) the journal folder and checks it; on success recovery follows when asked.
// Says once why no transaction can begin; false.
bool refuseJournal(Journal& j, std::string problem, Status cause) {
    problem = byName(std::move(problem));
    j.ready = false;
    j.problem = j.name.empty() ? problem : "the journal folder " + j.name + " is not used: " + problem;
    j.cause = cause;
    if (j.problem != j.told) {
        report(Level::Warning, j.problem + "; no transaction can begin");
        j.told = j.problem;
    }
    return false;
}

// What a refusal of the journal gives the caller: a full disk as such, since it may pass, and
// anything else as access denied.
Status refusalCause(int err) {
    return err == ENOSPC || err == EDQUOT ? sysError(err) : Status{Error::AccessDenied, EACCES};
}

// Caller holds the journal's lock.
bool establish(Journal& j, bool recovering) {
    TXFS_ASSERT(heldHere(j.mutex));
    std::string problem;
    if (j.name.empty()) j.name = computeJournalDir(problem);
    int fd = -1;
    errno = 0;
    if (problem.empty() && makeJournalDir(j.name, problem)) fd = openTrusted(j.name, problem);
    if (fd < 0) return refuseJournal(j, problem, refusalCause(errno));
    Engine& e = engine();
    if (j.fd < 0) {
        j.fd = fd;
        std::string held = "/proc/self/fd/" + std::to_string(fd);
        struct stat a, b;
        bool reachable =
            stat(held.c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        e.journal = reachable ? held : j.name;
    } else {
        dup2(fd, j.fd);  // the number stays, and with it every path through it
        ::close(fd);
    }
    // Before anything in it is read or made: files of another format mean something else.
    int err = 0;
    if (problem = formatProblem(j.fd, err); !problem.empty()) return refuseJournal(j, problem, refusalCause(err));
    if (!sharedStarted) {
        // Locks that cannot be shared with the other processes would not exclude them.
        if (!lockTable()) {
            errno = 0;
            if (problem = startLockTable(e.journal); !problem.empty())
                return refuseJournal(j, problem, refusalCause(errno));
        }
        // Tried again at the next begin: the disk may have room by then.
        if (Status s = startShared(e.journal, problem); !s.ok())
            return refuseJournal(
                j, problem.empty() ? "its state page cannot be made: " + std::string(strerror(s.sysErrno)) : problem,
                s);
        sharedStarted = true;
    }
    j.problem.clear();
    j.ready = true;
    if (recovering) recoverWhenLockFree(e.journal);
    return true;
}

}  // namespace

bool reestablish() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return establish(j, false);
}

void startJournal() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    establish(j, true);
}

bool journalReady() {
    Journal& j = journal();
    if (j.ready) return true;
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.ready || establish(j, true);
}

namespace {

// What f makes of the journal in use, once it is started, under its lock.
template <typename F>
auto withJournal(F&& f) {
    ensureStarted();
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return f(j);
}

}  // namespace

std::string journalProblem() {
    return withJournal([](Journal& j) { return j.problem; });
}

Status journalFailure() {
    return withJournal([](Journal& j) { return j.problem.empty() ? Status{} : j.cause; });
}

std::string journalDirectory() {
    return withJournal([](Journal& j) { return j.name; });
}

void recover() {
    // As a start-up does: the folder is checked again first.
    withJournal([](Journal& j) { return establish(j, true); });
}

int syncUndurable() {
    Undurable u = undurable();
    if (!u.token) return 0;
    if (u.folder)
        if (int err = syncJournal()) return err;
    if (!u.logOf.empty())
        if (int err = syncLogOf(u.logOf)) return err;
    madeDurable(u.token);
    return 0;
}

int syncJournal() {
    // Through the descriptor the folder is held by: its path in /proc is a link, which a sync by
    // path without following links would skip.
    Journal& j = journal();
    if (j.fd < 0) return EBADF;
    if (fsync(j.fd) == 0) return 0;
    return errno == EINVAL ? 0 : errno;
}

}  // namespace txfs
