// The journal in use (set up, checked and recovered once, held open) and the stage file of this
// process with its staged names. Finding and trusting the folder is journaldir.cpp's, recovery
// recovery.cpp's; the protocol and its files are written down once, at the top of commit.cpp.
#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "commitlog.h"
#include "diagnostics.h"
#include "engine.h"
#include "invariants.h"
#include "journaldir.h"
#include "journalnames.h"
#include "locktable.h"
#include "paths.h"
#include "recovery.h"
#include "shared.h"
#include "stagedtree.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

namespace {

constexpr const char* kStagedPrefix = ".~vls.";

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

// The journal folder again by its name, after it was removed while in use.
bool reestablish() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return establish(j, false);
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// Whether a path names anything, a link included.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The place and generation a process id of the shape processIdStageHeld makes carries.
struct Place {
    uint32_t place, generation;
};
std::optional<Place> placeOf(std::string_view id) {
    if (id.size() != 16 || id[6] != 'p') return std::nullopt;
    auto hex = [&](size_t from, size_t n, uint32_t& out) {
        out = 0;
        for (size_t i = from; i < from + n; ++i) {
            char c = id[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            out = out << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return true;
    };
    uint32_t ignored;
    Place at{};
    if (!hex(0, 6, ignored) || !hex(7, 3, at.place) || !hex(10, 6, at.generation)) return std::nullopt;
    return at;
}

// Whether the staged name `leaf` is one that a process of this journal, now gone, left and that no
// recovery will remove: its id carries a place and generation whose process no longer lives, and
// its stage file is gone (recovery keeps that file while a record still owed needs the staging).
bool leftByDeadProcess(const std::string& leaf) {
    size_t at = strlen(kStagedPrefix);
    if (leaf.compare(0, at, kStagedPrefix) != 0 || leaf.size() < at + 17 || leaf[at + 16] != '.') return false;
    std::string id = leaf.substr(at, 16);
    std::optional<Place> maker = placeOf(id);
    LockTable* table = lockTable();
    if (!maker || !table || (maker->place == table->place() && maker->generation == table->generation()) ||
        table->placeAlive(maker->place, maker->generation))
        return false;
    return !exists(engine().journal + "/" + stageFileName(id));
}

// The staged names of one process all begin so.
std::string stagedPrefixOf(const std::string& process) { return std::string(kStagedPrefix) + process + "."; }

}  // namespace

bool cleanStageList(int fd, const std::string& process, std::set<std::string>* folders) {
    std::string bytes, chunk(65536, '\0');
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        bytes.append(chunk.data(), static_cast<size_t>(n));
    }
    std::string mine = stagedPrefixOf(process);
    bool all = true;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) break;  // a torn last entry: nothing was staged there yet
        std::string dir = bytes.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        if (folders) folders->insert(dir);
        for (const std::string& name : namesIn(dir))
            if (startsWith(name, mine.c_str()) && !removeTree(dir == "/" ? "/" + name : dir + "/" + name)) all = false;
    }
    return all;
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

bool isStagedName(const std::string& leaf) { return startsWith(leaf, kStagedPrefix); }

const char* stagedPrefix() { return kStagedPrefix; }

void removeIfLeftByDead(int dirFd, const char* leaf) {
    if (!leftByDeadProcess(leaf)) return;
    // Only the user's own: another user's is theirs to clean. A directory goes with what it holds.
    struct stat st;
    if (fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) return;
    if (S_ISDIR(st.st_mode)) {
        int sub = openat(dirFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) removeContents(sub);
        unlinkat(dirFd, leaf, AT_REMOVEDIR);
    } else {
        unlinkat(dirFd, leaf, 0);
    }
}

namespace {

// This process's stage file: the folders it stages in, each listed before the first staged entry
// is made there (durably, unless its staged names say whose they are). It is held under its lock
// while the process lives; recovery removes the staged entries of a process whose lock it can
// take from the folders listed.
struct ProcessStage {
    std::mutex mutex;
    std::string id;  // made once (processIdStageHeld), in every staged name and record name of the process
    int fd = -1;
    pid_t opener = 0;  // a child forked since shares the file, and must not remove it
    std::set<std::string> listed;
    uint64_t transactions = 0;
    int staging = 0;        // transactions that staged and have not ended
    bool leftover = false;  // something staged stays after its transaction
    bool unsynced = false;  // folders listed since the list was last synced
};

ProcessStage& processStage() {
    static ProcessStage* p = new ProcessStage;  // never destroyed: transactions may end during exit
    return *p;
}

// Caller holds the stage's lock. Sixteen characters (the state page holds that many). With a lock
// table, the id says whose it is: six random hex digits, 'p', the place (3) and generation (6) the
// process holds there, so that anyone can tell from a staged name whether its maker lives (an
// id of an earlier build, all hex, never reads so); without one it is sixteen random hex digits.
const std::string& processIdStageHeld(ProcessStage& p) {
    TXFS_ASSERT(heldHere(p.mutex));
    if (p.id.empty()) {
        uint8_t raw[8] = {};
        if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
            uint64_t v = static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(time(nullptr)) << 20;
            memcpy(raw, &v, sizeof raw);
        }
        char hex[17];
        for (size_t i = 0; i < sizeof raw; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
        if (LockTable* t = lockTable()) snprintf(hex + 6, sizeof hex - 6, "p%03x%06x", t->place(), t->generation());
        p.id = hex;
    }
    return p.id;
}

// Whether a commit record of this process in a file of its own is still there: its replay is owed.
bool recordFileOwed(const std::string& id) {
    for (const std::string& n : namesIn(engine().journal))
        if (JournalName parsed = parseJournalName(n); parsed.kind == JournalName::Record && parsed.process == id)
            return true;
    return false;
}

void removeStageFileAtExit() {
    // The log goes before its stage file, which tells recovery that its process is alive; a
    // record still owed keeps both, since its replay needs what the stage file lists.
    bool logNeeded = closeLogAtExit();
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.fd < 0 || p.opener != getpid() || p.staging > 0 || p.leftover || logNeeded || commitPending()) return;
    if (recordFileOwed(p.id)) return;
    unlink((engine().journal + "/" + stageFileName(p.id)).c_str());
}

Status openStageFileStageHeld(ProcessStage& p) {
    if (p.fd >= 0) return {};
    Engine& e = engine();
    std::string path = e.journal + "/" + stageFileName(processIdStageHeld(p));
    // Between the creation and the lock, another process's recovery may take the lock of the
    // still empty file and remove it; a lock on a removed file protects nothing, so the file is
    // made again until the lock is held on the one the journal names.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT && reestablish())  // removed since start-up
            fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return sysError(errno);
        if (flock(fd, LOCK_EX) != 0) {
            int err = errno;
            ::close(fd);
            unlink(path.c_str());
            return sysError(err);
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            p.fd = fd;
            p.opener = getpid();
            p.listed.clear();
            // Its name is durable before any staged name it lists is.
            syncJournal();
            static std::once_flag atExit;
            std::call_once(atExit, [] { atexit(removeStageFileAtExit); });
            return {};
        }
        ::close(fd);
    }
    return {Error::Io, EAGAIN};
}

}  // namespace

std::string newStagedName(Transaction& tx) {
    if (!tx.stagingOpen) {
        ProcessStage& p = processStage();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (tx.stagedTag.empty()) tx.stagedTag = processIdStageHeld(p) + "." + std::to_string(++p.transactions);
        ++p.staging;
        tx.stagingOpen = true;
    }
    return std::string(kStagedPrefix) + tx.stagedTag + "." + std::to_string(++tx.counter);
}

Status noteStaged(Transaction& tx, const std::string& physical) {
    ProcessStage& p = processStage();
    std::string dir = parentOf(physical);
    watchFolder(tx, dir);
    std::lock_guard<std::mutex> lock(p.mutex);
    if (Status s = openStageFileStageHeld(p); !s.ok()) return s;
    if (p.listed.count(dir)) return {};
    std::string entry = dir;
    entry.push_back('\0');
    if (write(p.fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) return sysError(errno);
    // Staged names that say whose they are need the list durable only before a sync makes one of
    // them durable (syncStageList, in step 2 of a commit), which a commit of one rename never
    // needs; what a sync by someone else makes durable before that goes when the folder is next
    // listed or cleaned (removeIfLeftByDead). Others are known to recovery only through the list,
    // so it is durable before the first of them.
    if (!placeOf(p.id) && fdatasync(p.fd) != 0) return sysError(errno);
    p.unsynced = placeOf(p.id).has_value();
    p.listed.insert(dir);
    return {};
}

int syncStageList(bool naming) {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Another transaction of the process may have staged in a folder this commit syncs.
    if (!p.unsynced || (!naming && p.staging <= 1)) return 0;
    if (fdatasync(p.fd) != 0) return errno;
    p.unsynced = false;
    return 0;
}

std::string recordName(const Transaction& tx, bool prepared) {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    return recordFileName(processIdStageHeld(p), tx.hexId, prepared);
}

std::string processId() {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    return processIdStageHeld(p);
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

void stagingEnded(Transaction& tx) {
    if (!tx.stagingOpen) return;
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.staging;
    tx.stagingOpen = false;
}

void stagingLeftBehind() {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.leftover = true;
}

Status holdStageFile() {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    return openStageFileStageHeld(p);
}

}  // namespace txfs
