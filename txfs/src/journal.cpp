// The journal folder: which one is trusted, the stage file of this process, commit records, and
// recovery (finish interrupted commits, clean the staging of processes that are gone). The
// protocol, its files and the recovery table are written down once, at the top of commit.cpp.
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

#include "diagnostics.h"
#include "engine.h"
#include "invariants.h"
#include "locktable.h"

namespace txfs {

namespace {

constexpr const char* kStagedPrefix = ".~vls.";

Status recoverLocked(const std::string& dir);
bool sharedStarted = false;  // the lock file and state page are opened once, with the first trusted folder

// A home is usable when it names a directory.
bool usableHome(const char* path) {
    struct stat st;
    return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string uidText(uid_t uid) { return "uid " + std::to_string(uid); }

std::string modeText(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Where the journal is: $XDG_STATE_HOME/vellis, else below the home directory; with no usable
// home, in $XDG_RUNTIME_DIR when that is the user's own and private. Never a shared place: with
// none of them, empty, and `problem` says why.
std::string computeJournalDir(std::string& problem) {
    const char* state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/vellis";
    const char* home = getenv("HOME");
    struct passwd entry, *found = nullptr;
    std::string buf(16384, '\0');
    if (!usableHome(home)) {
        home = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && usableHome(found->pw_dir)
                   ? found->pw_dir
                   : nullptr;
    }
    if (home) return std::string(home) + "/.local/state/vellis";
    const char* run = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    std::string why;
    if (!run || run[0] != '/')
        why = "XDG_RUNTIME_DIR is not set";
    else if (stat(run, &st) != 0 || !S_ISDIR(st.st_mode))
        why = std::string("XDG_RUNTIME_DIR (") + run + ") is no directory";
    else if (st.st_uid != geteuid())
        why = std::string("XDG_RUNTIME_DIR (") + run + ") belongs to " + uidText(st.st_uid) + ", not to you (" +
              uidText(geteuid()) + ")";
    else if (st.st_mode & 077)
        why = std::string("XDG_RUNTIME_DIR (") + run + ") is open to others (mode " + modeText(st.st_mode) + ")";
    else
        return std::string(run) + "/vellis";
    problem = "no journal folder: there is no home directory (HOME, the password entry, XDG_STATE_HOME), and " + why;
    return "";
}

// mkdir -p; the last component owner-only.
bool makeJournalDir(const std::string& dir, std::string& problem) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        bool last = pos == std::string::npos;
        if (mkdir(part.c_str(), last ? 0700 : 0755) == 0) {
            // A folder made here is named durably before anything in it counts on it.
            if (int pfd = ::open(parentOf(part).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); pfd >= 0) {
                fsync(pfd);
                ::close(pfd);
            }
        } else if (errno != EEXIST) {
            problem = "cannot make " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Why an entry (the folder, or a file in it) may not be trusted: someone else owns it or may
// write it. Empty when it is the user's own.
std::string distrust(const struct stat& st, const std::string& what) {
    if (st.st_uid != geteuid())
        return what + " belongs to " + uidText(st.st_uid) + ", not to you (" + uidText(geteuid()) + ")";
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022))
        return what + " can be written by its group or others (mode " + modeText(st.st_mode) + ")";
    return "";
}

// Opens the journal folder, following a symbolic link to it, when it and every file in it are the
// user's own and nobody else may write them: recovery replays what the folder holds with the
// user's rights, so a folder someone else made or can write is never used. A folder that others
// may only read is made private.
int openTrusted(const std::string& dir, std::string& problem) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        problem = strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    problem = distrust(st, "it");
    if (problem.empty() && (st.st_mode & 077) && fchmod(fd, 0700) != 0) problem = strerror(errno);
    int listed = problem.empty() ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (DIR* d = listed >= 0 ? fdopendir(listed) : nullptr) {
        while (struct dirent* de = readdir(d)) {
            if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
            struct stat entry;
            if (fstatat(fd, de->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            problem = distrust(entry, std::string("its entry ") + de->d_name);
            if (!problem.empty()) break;
        }
        closedir(d);
    } else if (listed >= 0) {
        ::close(listed);
    }
    if (!problem.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The format of the journal's files and of how processes share them (the names of its files,
// the state page, the lock table, the protocol), in its `format` file: "vellis journal format N"
// and a newline. A journal of the builds before the file was written has none; its format is 1.
constexpr uint32_t kJournalFormat = 1;
constexpr const char* kFormatFile = "format";
constexpr const char* kFormatText = "vellis journal format ";

std::string formatLine(uint32_t version) { return kFormatText + std::to_string(version) + "\n"; }

// Whether this build can share a journal of the format `found` with the processes using it.
bool sharesFormat(uint32_t found) { return found == kJournalFormat; }

// Writes this build's format file where there is none, whole or not at all: it is made under a
// name of its own and linked into place, so that a reader finds either no file or the whole line,
// and the first of two processes that race wins.
int writeFormat(int dirFd) {
    uint8_t raw[8] = {};
    if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
        pid_t pid = getpid();
        memcpy(raw, &pid, sizeof pid);
    }
    char tmp[40];
    snprintf(tmp, sizeof tmp, "format.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", raw[0], raw[1], raw[2], raw[3], raw[4],
             raw[5], raw[6], raw[7]);
    int fd = openat(dirFd, tmp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    std::string line = formatLine(kJournalFormat);
    ssize_t n = write(fd, line.data(), line.size());
    int err = n == static_cast<ssize_t>(line.size()) ? 0 : n < 0 ? errno : ENOSPC;
    if (!err && fsync(fd) != 0) err = errno;
    ::close(fd);
    if (!err && linkat(dirFd, tmp, dirFd, kFormatFile, 0) != 0 && errno != EEXIST) err = errno;
    unlinkat(dirFd, tmp, 0);
    if (!err && fsync(dirFd) != 0 && errno != EINVAL) err = errno;
    return err;
}

// Why the journal held by dirFd cannot be shared by this build; empty when it can. `err` gets the
// errno of a failed call (a full disk), else 0.
std::string formatProblem(int dirFd, int& err) {
    int fd = openat(dirFd, kFormatFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    err = fd < 0 ? errno : 0;
    if (err == ENOENT) {
        if ((err = writeFormat(dirFd))) return std::string("its format file cannot be written: ") + strerror(err);
        fd = openat(dirFd, kFormatFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        err = fd < 0 ? errno : 0;
    }
    if (fd < 0) return std::string("its format file cannot be read: ") + strerror(err);
    char text[64] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    ::close(fd);
    size_t prefix = strlen(kFormatText), at = prefix;
    uint32_t found = 0;
    if (n > static_cast<ssize_t>(prefix) && strncmp(text, kFormatText, prefix) == 0)
        for (; at < prefix + 9 && text[at] >= '0' && text[at] <= '9'; ++at) found = found * 10 + (text[at] - '0');
    if (at == prefix || text[at] != '\n' || found == 0) return "its format file names no journal format";
    if (!sharesFormat(found))
        return "it is of journal format version " + std::to_string(found) + ", and this library shares only version " +
               std::to_string(kJournalFormat);
    return "";
}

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
    if (recovering) recoverLocked(e.journal);
    return true;
}

// The journal folder again by its name, after it was removed while in use.
bool reestablish() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return establish(j, false);
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The staged names of one process all begin so.
std::string stagedPrefixOf(const std::string& process) { return std::string(kStagedPrefix) + process + "."; }

// Removes the staged entries of a dead process from every folder its stage file lists; only its
// own staged names are ever removed. False when one could not be: the list then stays for a later
// recovery.
bool cleanStageList(int fd, const std::string& process) {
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
        for (const std::string& name : namesIn(dir))
            if (startsWith(name, mine.c_str()) && !removeTree(dir == "/" ? "/" + name : dir + "/" + name)) all = false;
    }
    return all;
}

Status committedFailure(int err) {
    Status s = sysError(err);
    s.committed = true;
    return s;
}

// The process a journal file belongs to: "stage-P", "log-P", "commit-P-T", "commit-P-T.tmp".
std::string processOf(const std::string& name) {
    size_t from = name.find('-') + 1;
    size_t to = name.find_first_of("-.", from);
    return name.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The commit records the journal folder holds: files of their own, and the decided places of
// every process's log.
struct Found {
    std::string file;  // commit-P-T or log-P
    int slot = -1;     // its place in a log
    bool damaged = false;
    uint32_t newer = 0;  // the version of a later format than this build reads
    std::vector<Op> ops;
};

std::vector<Found> foundRecords(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<Found> found;
    for (const std::string& n : names) {
        if (n.find('.') != std::string::npos) continue;
        if (startsWith(n, "commit-")) {
            Found f;
            f.file = n;
            std::string bytes;
            if (!readWhole(dir + "/" + n, bytes)) continue;
            uint32_t version = 0;
            Decoded d = decodeRecord(bytes, f.ops, &version);
            f.damaged = d == Decoded::Damaged;
            if (d == Decoded::Newer) f.newer = version;
            found.push_back(std::move(f));
        } else if (startsWith(n, "log-")) {
            int fd = ::open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            for (LoggedRecord& r : decidedInLog(fd)) found.push_back({n, r.slot, r.damaged, r.newer, std::move(r.ops)});
            ::close(fd);
        }
    }
    return found;
}

// The journal file kept aside, said once on standard error.
void tellKeptAside(const std::string& kept, const std::string& what) {
    report(Level::Warning, what + " " + byName(kept) + "; what it staged is left in place");
}

// A record of a later format, said once a process for each file that holds one.
void tellNewer(const std::string& path, uint32_t version) {
    static std::mutex mutex;
    static std::set<std::string>* told = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    if (!told->insert(path).second) return;
    report(Level::Warning, "the commit record in " + byName(path) + " is of format version " + std::to_string(version) +
                               ", later than this library reads; it is left, with what it staged, for a later "
                               "version of the library to finish");
}

// Runs under the commit lock, so no commit of the user is under way: every decided record found
// is one whose committer died after its commit point, or whose replay failed, or one whose
// removal (or done marker) a crash did not keep (replaying it again is harmless: no later commit
// changed anything before it made that durable). Then the staging and logs of processes that are
// gone are cleaned, except what a record that is still owed, or damaged, may need. Returns the
// failure of the first record that still cannot be finished, if any.
Status recoverJournal(const std::string& dir) {
    std::vector<std::string> names = namesIn(dir);
    if (names.empty() && errno != 0) return committedFailure(errno);
    if (int err = settleJournal()) return committedFailure(err);

    Status owed;
    std::set<std::string> keepStaging;  // processes whose staging a record may still need
    std::set<std::string> damagedLogs;
    for (Found& f : foundRecords(dir, names)) {
        std::string path = dir + "/" + f.file;
        std::string process = processOf(f.file);
        if (f.newer) {
            // Decided by a later version of the library: what it does cannot be read here, so
            // it is neither replayed nor set aside, and it stays owed (no commit passes it) until
            // that version finishes it.
            tellNewer(path, f.newer);
            keepStaging.insert(process);
            if (owed.ok()) owed = committedFailure(ENOTSUP);
            continue;
        }
        if (f.damaged) {
            // A record that fails its check once decided was damaged after it was written (a torn
            // one is never decided). It is kept aside, not removed, and so is its process's stage
            // file, so that what it staged, which may be all that is left of the commit's new
            // content, stays.
            keepStaging.insert(process);
            if (f.slot >= 0) {
                damagedLogs.insert(f.file);  // set aside once its process is gone
                continue;
            }
            ::rename(path.c_str(), (path + ".damaged").c_str());
            ::rename((dir + "/stage-" + process).c_str(), (dir + "/stage-" + process + ".damaged").c_str());
            tellKeptAside(path + ".damaged", "damaged commit record kept as");
            continue;
        }
        replayStarts();
        int refused = 0;
        int err = replay(f.ops, replayProgressed, &refused);
        if (refused)
            report(Level::Warning, "finishing a commit of " + f.file + ", a change the file system refuses for good (" +
                                       strerror(refused) + ") was left out");
        if (!err) err = syncPaths(touchedPaths(f.ops));
        if (!err && f.slot >= 0) err = markDoneInLog(path, f.slot);
        if (err) {
            // Decided but not yet applied: the record stays for the next try.
            if (owed.ok()) owed = committedFailure(err);
            keepStaging.insert(process);
            continue;
        }
        if (f.slot < 0) unlink(path.c_str());
    }

    // A stage file whose lock can be taken is that of a process that is gone; its half-written
    // records and its log go with its staging. Files kept aside (".damaged") are left alone.
    std::set<std::string> gone;
    for (const std::string& n : names) {
        if (!startsWith(n, "stage-") || n.find('.') != std::string::npos) continue;
        std::string process = processOf(n);
        int sfd = ::open((dir + "/" + n).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (sfd < 0) continue;
        if (flock(sfd, LOCK_EX | LOCK_NB) != 0) {
            ::close(sfd);  // a live process
            continue;
        }
        gone.insert(process);
        if (!keepStaging.count(process) && cleanStageList(sfd, process)) unlink((dir + "/" + n).c_str());
        ::close(sfd);
    }
    for (const std::string& n : names) {
        bool tmp = startsWith(n, "commit-") && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0;
        bool log = startsWith(n, "log-") && n.find('.') == std::string::npos;
        // A process writes its stage file before any record; one without is gone too.
        std::string process = processOf(n);
        if ((!tmp && !log) || !(gone.count(process) || !exists(dir + "/stage-" + process))) continue;
        if (tmp || (!keepStaging.count(process))) {
            unlink((dir + "/" + n).c_str());
        } else if (damagedLogs.count(n)) {
            std::string path = dir + "/" + n;
            ::rename(path.c_str(), (path + ".damaged").c_str());
            ::rename((dir + "/stage-" + process).c_str(), (dir + "/stage-" + process + ".damaged").c_str());
            tellKeptAside(path + ".damaged", "damaged commit log kept as");
        }
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    if (!owed.ok()) return owed;  // readers keep off what is still owed
    replayEnds();                 // a sequence a dead committer left odd
    setPending(false);
    return {};
}

// Only a dead committer's work needs recovery; a live one that holds the commit lock finishes its
// own, and an earlier one's before it (commitGroup), so a start-up does not wait on it.
Status recoverLocked(const std::string& dir) {
    CommitLock serialised(kPatience);
    if (!serialised.held()) return {};
    return recoverJournal(dir);
}

}  // namespace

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

Status finishCommitsLocked() {
    // Whoever held the lock before may have finished it meanwhile.
    if (!commitPending() && !replayUnfinished()) return {};
    return recoverJournal(engine().journal);
}

std::vector<std::string> owedPaths() {
    std::vector<std::string> paths;
    const std::string& dir = engine().journal;
    for (const Found& f : foundRecords(dir, namesIn(dir))) {
        if (f.newer) paths.push_back("/");  // what a record of a later format changes is unknown
        for (const Op& op : f.ops) {
            paths.push_back(op.src);
            if (!op.dst.empty()) paths.push_back(op.dst);
        }
    }
    return paths;
}

Status finishInterruptedCommits() {
    CommitLock serialised(kPatience);
    if (!serialised.held()) return {Error::TimedOut, ETIMEDOUT};
    return finishCommitsLocked();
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

namespace {

// This process's stage file: the folders it stages in, each listed, durably, before the first
// staged entry is made there. It is held under its lock while the process lives; recovery
// removes the staged entries of a process whose lock it can take from the folders listed.
struct ProcessStage {
    std::mutex mutex;
    std::string id;  // random, in every staged name and record name of the process
    int fd = -1;
    pid_t opener = 0;  // a child forked since shares the file, and must not remove it
    std::set<std::string> listed;
    uint64_t transactions = 0;
    int staging = 0;        // transactions that staged and have not ended
    bool leftover = false;  // something staged stays after its transaction
};

ProcessStage& processStage() {
    static ProcessStage* p = new ProcessStage;  // never destroyed: transactions may end during exit
    return *p;
}

// Caller holds the stage's lock.
const std::string& processIdLocked(ProcessStage& p) {
    TXFS_ASSERT(heldHere(p.mutex));
    if (p.id.empty()) {
        uint8_t raw[8] = {};
        if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
            uint64_t v = static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(time(nullptr)) << 20;
            memcpy(raw, &v, sizeof raw);
        }
        char hex[17];
        for (size_t i = 0; i < sizeof raw; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
        p.id = hex;
    }
    return p.id;
}

// Whether a commit record of this process in a file of its own is still there: its replay is owed.
bool recordFileOwed(const std::string& id) {
    std::string mine = "commit-" + id + "-";
    for (const std::string& n : namesIn(engine().journal))
        if (startsWith(n, mine.c_str()) && n.find('.') == std::string::npos) return true;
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
    unlink((engine().journal + "/stage-" + p.id).c_str());
}

Status openStageFileLocked(ProcessStage& p) {
    if (p.fd >= 0) return {};
    Engine& e = engine();
    std::string path = e.journal + "/stage-" + processIdLocked(p);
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
        if (tx.stagedTag.empty()) tx.stagedTag = processIdLocked(p) + "." + std::to_string(++p.transactions);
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
    if (Status s = openStageFileLocked(p); !s.ok()) return s;
    if (p.listed.count(dir)) return {};
    std::string entry = dir;
    entry.push_back('\0');
    if (write(p.fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) return sysError(errno);
    if (fdatasync(p.fd) != 0) return sysError(errno);
    p.listed.insert(dir);
    return {};
}

std::string recordName(const Transaction& tx, bool prepared) {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    return "commit-" + processIdLocked(p) + "-" + tx.hexId + (prepared ? ".tmp" : "");
}

std::string processId() {
    ProcessStage& p = processStage();
    std::lock_guard<std::mutex> lock(p.mutex);
    return processIdLocked(p);
}

int settleJournal() {
    Unsettled u = unsettled();
    if (!u.token) return 0;
    if (u.folder)
        if (int err = syncJournal()) return err;
    if (!u.logOf.empty())
        if (int err = syncLogOf(u.logOf)) return err;
    settled(u.token);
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
    return openStageFileLocked(p);
}

// Removes a staged tree without following symbolic links anywhere below it: everything is
// reached through directory descriptors opened with O_NOFOLLOW. A directory of someone else's is
// never the engine's staging (one moved in under a staged name is left alone).
void removeContents(int dfd) {
    struct stat st;
    if (fstat(dfd, &st) != 0 || st.st_uid != geteuid()) {
        ::close(dfd);
        return;
    }
    DIR* d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
    for (const std::string& n : names) {
        if (unlinkat(dirfd(d), n.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) removeContents(sub);
        unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
    }
    closedir(d);
}

bool removeTree(const std::string& physical) {
    if (unlink(physical.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    int dfd = ::open(physical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return errno == ENOENT;
    removeContents(dfd);
    return rmdir(physical.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    errno = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names.push_back(n);
    }
    closedir(d);
    errno = 0;
    return names;
}

std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged) {
    // Given a transaction, only its own staged names are left out (one that staged nothing has
    // none); another's keep the directory in use.
    std::string own = keepOthersStaged ? std::string(kStagedPrefix) + keepOthersStaged->stagedTag + "." : "";
    bool ownNone = keepOthersStaged && keepOthersStaged->stagedTag.empty();
    std::vector<std::string> names;
    for (std::string& n : namesIn(dir)) {
        if (keepOthersStaged ? !ownNone && startsWith(n, own.c_str()) : isStagedName(n)) continue;
        names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef VELLIS_TXFS_TEST_HOOKS
void crashPoint() {
    static const long target = [] {
        const char* v = getenv("VELLIS_TXFS_CRASH_AT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    static const long stopAt = [] {
        const char* v = getenv("VELLIS_TXFS_STOP_AT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    static std::atomic<long> seen{0};
    long n = ++seen;
    if (target > 0 && n == target) _exit(77);
    if (stopAt > 0 && n == stopAt) raise(SIGSTOP);
}

void heldPoint() {
    static const bool stop = [] {
        const char* v = getenv("VELLIS_TXFS_STOP_AT");
        return v && strcmp(v, "held") == 0;
    }();
    if (stop) raise(SIGSTOP);
}
#endif

}  // namespace txfs
