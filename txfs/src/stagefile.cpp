// The process's stage file and its staged names: the folders it stages in, its id, and the
// cleanup of what a dead process staged (the journal itself is journal.cpp's).
#include "stagefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include "commitlog.h"
#include "engine.h"
#include "invariants.h"
#include "journal.h"
#include "journalnames.h"
#include "locktable.h"
#include "paths.h"
#include "shared.h"
#include "stagedtree.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

namespace {

constexpr const char* kStagedPrefix = ".~vls.";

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
            uint64_t v = static_cast<uint64_t>(processPid()) ^ static_cast<uint64_t>(time(nullptr)) << 20;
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
    if (p.fd < 0 || p.opener != processPid() || p.staging > 0 || p.leftover || logNeeded || commitPending()) return;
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
            p.opener = processPid();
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
