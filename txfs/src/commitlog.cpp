// This process's commit log: one preallocated file in the journal folder with places for the
// records of commits under way, so that a commit creates, renames and removes no file of its own.
// How the log takes part in a commit is written down at the top of commit.cpp.
#include "commitlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "codec.h"
#include "engine.h"
#include "journal.h"
#include "journalnames.h"
#include "record.h"
#include "stagefile.h"
#include "sysio.h"

namespace txfs {
namespace {

// The log is kPlaces places of kPlaceSize bytes. A record takes a run of places; the first
// sector of its first place is the record's marker, the record itself follows it. The marker of
// version 1 (little-endian): header 8 bytes, "VLSLOG" and the version as two decimal digits
// ("VLSLOG01"), state u32, places u32, length u32, the record's own CRC u32, then the CRC of
// those 24 bytes, and zeros to the end of the sector. One sector is written whole or not at all,
// so a marker is either the old one or the new one. The header keeps its place and meaning in
// every version; a log is written by one process, so all its markers are of one version.
constexpr size_t kPlaces = 64;
constexpr size_t kPlaceSize = 16384;
constexpr size_t kMarker = 512;
constexpr char kLogName[7] = "VLSLOG";

enum MarkerState : uint32_t {
    kAbandoned = 0,  // its commit failed before its commit point
    kDecided = 1,    // committed; what it changes may not be applied yet
    kDone = 2,       // applied and synced
};

// What this process knows of a place.
enum class Use : uint8_t {
    Free,          // no marker in it says decided, durably
    Prepared,      // a record written, not decided
    Decided,       // decided and not done (owed, or under way)
    DoneUnsynced,  // its done marker is written, not yet synced
    Kept,          // its marker could not be set right: never used again
};

struct ProcessLog {
    std::mutex mutex;
    int fd = -1;
    pid_t opener = 0;     // a child forked since would share the places: it writes files instead
    bool closed = false;  // the process is ending: records go to files of their own
    std::array<Use, kPlaces> use{};
};

// The places in use: test builds can take them down (VELLIS_TXFS_LOG_PLACES=n; 0 sends every
// record to a file of its own).
size_t placesInUse() {
#ifdef VELLIS_TXFS_TEST_HOOKS
    static const size_t n = [] {
        const char* v = getenv("VELLIS_TXFS_LOG_PLACES");
        return v ? std::min<size_t>(strtoul(v, nullptr, 10), kPlaces) : kPlaces;
    }();
    return n;
#else
    return kPlaces;
#endif
}

ProcessLog& processLog() {
    static ProcessLog* l = new ProcessLog;  // never destroyed: commits may run during exit
    return *l;
}

std::string marker(uint32_t state, const LogPlace& p) {
    std::string m(kMarker, '\0');
    putHeader(m.data(), kLogName, kLogVersion);
    putLittle(m.data() + 8, state, 4);
    putLittle(m.data() + 12, p.places, 4);
    putLittle(m.data() + 16, p.length, 4);
    putLittle(m.data() + 20, p.crc, 4);
    putLittle(m.data() + 24, crc32(m, 24), 4);
    return m;
}

std::string logPath(const std::string& process) { return engine().journal + "/" + logFileName(process); }

// Writes all of `bytes` at `at`: 0, or the errno of the failure (ENOSPC for a write that made no
// progress).
int writeAt(int fd, const std::string& bytes, off_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? ENOSPC : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

off_t placeAt(int slot) { return static_cast<off_t>(slot) * static_cast<off_t>(kPlaceSize); }

// Makes the log: every byte written (so that a later write to it changes no block map) and
// synced, and its name synced in the journal folder, before any marker in it counts.
Status openLogLogHeld(ProcessLog& l) {
    std::string path = logPath(processId());
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return sysError(errno);
    std::string zeros(kPlaceSize, '\0');
    int err = 0;
    for (size_t i = 0; !err && i < kPlaces; ++i) err = writeAt(fd, zeros, placeAt(static_cast<int>(i)));
    if (!err && fsync(fd) != 0) err = errno;
    if (!err) err = syncJournal();
    if (err) {
        ::close(fd);
        unlink(path.c_str());
        return sysError(err);
    }
    l.fd = fd;
    l.opener = processPid();
    l.use.fill(Use::Free);
    return {};
}

// A run of `need` free places; -1 when there is none.
int freeRun(const ProcessLog& l, size_t need) {
    for (size_t i = 0, run = 0; i < placesInUse(); ++i) {
        run = l.use[i] == Use::Free ? run + 1 : 0;
        if (run == need) return static_cast<int>(i + 1 - need);
    }
    return -1;
}

void setUse(ProcessLog& l, const LogPlace& p, Use u) {
    for (uint32_t i = 0; i < p.places; ++i) l.use[static_cast<size_t>(p.slot) + i] = u;
}

// The log's descriptor, once it is made.
int logFd() {
    ProcessLog& l = processLog();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.fd;
}

// Writes the markers of the places and syncs the log; the errno of the first failure.
int writeMarkers(const std::vector<LogPlace>& places, uint32_t state) {
    int fd = logFd(), err = 0;
    for (const LogPlace& p : places)
        if (int e = writeAt(fd, marker(state, p), placeAt(p.slot)); e && !err) err = e;
    if (!err && fdatasync(fd) != 0) err = errno;
    return err;
}

}  // namespace

Status prepareInLog(const std::string& record, LogPlace& place) {
    place = {};
    size_t need = (kMarker + record.size() + kPlaceSize - 1) / kPlaceSize;
    if (need > placesInUse()) return {};  // a record of its own
    ProcessLog& l = processLog();
    std::unique_lock<std::mutex> lock(l.mutex);
    if (l.closed || (l.fd < 0 && !openLogLogHeld(l).ok()) || l.opener != processPid()) return {};
    int slot = freeRun(l, need);
    if (slot < 0) {
        // Places whose done marker a sync makes durable become free.
        lock.unlock();
        syncLog();
        lock.lock();
        slot = freeRun(l, need);
        if (slot < 0) return {};
    }
    place.slot = slot;
    place.places = static_cast<uint32_t>(need);
    place.length = static_cast<uint32_t>(record.size());
    place.crc = getLittle32(record.data() + record.size() - 4);  // the record's own, over all before it
    setUse(l, place, Use::Prepared);
    int fd = l.fd;
    lock.unlock();
    int err = writeAt(fd, record, placeAt(slot) + static_cast<off_t>(kMarker));
    if (!err && fdatasync(fd) != 0) err = errno;
    if (err) {
        releaseInLog(place);
        place = {};
        return sysError(err);
    }
    return {};
}

void releaseInLog(const LogPlace& place) {
    ProcessLog& l = processLog();
    std::lock_guard<std::mutex> lock(l.mutex);
    setUse(l, place, Use::Free);
}

int decideInLog(const std::vector<LogPlace>& places) {
    if (places.empty()) return 0;
    {
        ProcessLog& l = processLog();
        std::lock_guard<std::mutex> lock(l.mutex);
        for (const LogPlace& p : places) setUse(l, p, Use::Decided);
    }
    return writeMarkers(places, kDecided);
}

void abandonInLog(const std::vector<LogPlace>& places) {
    bool durable = writeMarkers(places, kAbandoned) == 0;
    ProcessLog& l = processLog();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (const LogPlace& p : places) setUse(l, p, durable ? Use::Free : Use::Kept);
}

bool finishInLog(const std::vector<LogPlace>& places) {
    ProcessLog& l = processLog();
    int fd = places.empty() ? -1 : logFd();
    bool wrote = false;
    for (const LogPlace& p : places) {
        bool ok = writeAt(fd, marker(kDone, p), placeAt(p.slot)) == 0;
        std::lock_guard<std::mutex> lock(l.mutex);
        setUse(l, p, ok ? Use::DoneUnsynced : Use::Kept);
        wrote = wrote || ok;
    }
    return wrote;
}

int syncLog() {
    ProcessLog& l = processLog();
    std::array<bool, kPlaces> done{};
    int fd;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.fd < 0) return 0;
        fd = l.fd;
        for (size_t i = 0; i < kPlaces; ++i) done[i] = l.use[i] == Use::DoneUnsynced;
    }
    if (fdatasync(fd) != 0) return errno;
    std::lock_guard<std::mutex> lock(l.mutex);
    for (size_t i = 0; i < kPlaces; ++i)
        if (done[i] && l.use[i] == Use::DoneUnsynced) l.use[i] = Use::Free;
    return 0;
}

int syncLogOf(const std::string& process) {
    if (process == processId()) return syncLog();
    int fd = ::open(logPath(process).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : errno;  // gone with its process, by a recovery that synced
    int err = fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

std::vector<LoggedRecord> decidedInLog(int fd) {
    std::vector<LoggedRecord> found;
    std::string m(kMarker, '\0');
    for (size_t i = 0; i < kPlaces; ++i) {
        if (pread(fd, m.data(), kMarker, placeAt(static_cast<int>(i))) != static_cast<ssize_t>(kMarker)) break;
        uint32_t version = headerVersion(m.data(), m.size(), kLogName);
        if (version == 0) continue;
        LoggedRecord r;
        r.slot = static_cast<int>(i);
        if (version > kLogVersion) {
            // Nothing of a later layout can be told apart, its state included: the whole log is
            // that version's to finish.
            r.newer = version;
            found.push_back(std::move(r));
            break;
        }
        if (getLittle32(m.data() + 24) != crc32(m, 24)) {
            r.damaged = true;  // never torn: a sector is written whole
            found.push_back(std::move(r));
            continue;
        }
        uint32_t places = getLittle32(m.data() + 12), length = getLittle32(m.data() + 16);
        if (getLittle32(m.data() + 8) == kDecided) {
            // The extent is checked before anything is read by it: a damaged length asks for any size.
            r.damaged = places == 0 || i + places > kPlaces || length < 4 || length + kMarker > places * kPlaceSize;
            if (!r.damaged) {
                std::string bytes(length, '\0');
                r.damaged = pread(fd, bytes.data(), length, placeAt(r.slot) + static_cast<off_t>(kMarker)) !=
                                static_cast<ssize_t>(length) ||
                            getLittle32(bytes.data() + length - 4) != getLittle32(m.data() + 20);
                uint32_t version = 0;
                Decoded d = r.damaged ? Decoded::Damaged : decodeRecord(bytes, r.ops, &version);
                r.damaged = d == Decoded::Damaged;
                if (d == Decoded::Newer) r.newer = version;
            }
            found.push_back(std::move(r));
        }
        if (places > 1 && i + places <= kPlaces) i += places - 1;  // the rest of the run is its record
    }
    return found;
}

int markDoneInLog(const std::string& path, int slot) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    std::string m(kMarker, '\0');
    int err = 0;
    if (pread(fd, m.data(), kMarker, placeAt(slot)) != static_cast<ssize_t>(kMarker)) {
        err = EIO;
    } else {
        putLittle(m.data() + 8, kDone, 4);
        putLittle(m.data() + 24, crc32(m, 24), 4);
        err = writeAt(fd, m, placeAt(slot));
        if (!err && fdatasync(fd) != 0) err = errno;
    }
    ::close(fd);
    // A record of this process's own, finished by recovery: its places are free again.
    std::string leaf = path.substr(path.rfind('/') + 1);
    if (!err && leaf == logFileName(processId())) {
        ProcessLog& l = processLog();
        std::lock_guard<std::mutex> lock(l.mutex);
        LogPlace p;
        p.slot = slot;
        p.places = std::max<uint32_t>(1, getLittle32(m.data() + 12));
        if (static_cast<size_t>(slot) + p.places <= kPlaces) setUse(l, p, Use::Free);
    }
    return err;
}

bool closeLogAtExit() {
    ProcessLog& l = processLog();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.closed = true;
    if (l.fd < 0 || l.opener != processPid()) return false;
    bool owedHere = false, unsynced = false;
    for (Use u : l.use) {
        if (u == Use::Prepared) return true;  // a commit under way: a later recovery's
        owedHere = owedHere || u == Use::Decided || u == Use::Kept;
        unsynced = unsynced || u == Use::DoneUnsynced;
    }
    // A record owed may have been finished since by a recovery, which marked it done durably.
    if (owedHere && !decidedInLog(l.fd).empty()) return true;
    // Whatever it held is done; the file goes once no finished record in it can come back: once
    // its done markers are durable (every other marker is synced as it is written), the removal
    // needs no sync of its own, since a log that comes back holds nothing to replay.
    if (!unsynced || fdatasync(l.fd) == 0) unlink(logPath(processId()).c_str());
    return false;
}

}  // namespace txfs
