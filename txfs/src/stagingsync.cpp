// Making the staging durable before the commit point (step 2 of the commit): the staged files
// and the trees of staged directories fsynced, with their final modes, then the folders that name them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "paths.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

// The regular files and directories of a staged tree, each directory after what it holds.
static void collectTree(const std::string& path, std::vector<std::string>& files, std::vector<std::string>& dirs) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        files.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (struct dirent* de = readdir(d))
                if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
            closedir(d);
            for (const std::string& n : names) collectTree(path + "/" + n, files, dirs);
        }
        dirs.push_back(path);
    }
}

// A staged file or directory opened through the folder it was made in (its kept descriptor, else
// by name) and checked to be what the engine made: nothing swapped in at its name is given a mode
// or taken for durable. -1 with errno set, ESTALE when the name holds something else.
static int openStaged(const Transaction& tx, const std::string& physical, const StagedEntry& e) {
    auto folder = tx.stagingFolders.find(parentOf(physical));
    // Never blocks on a FIFO, never takes a terminal: a neighbour may have put either there.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    int fd = folder != tx.stagingFolders.end() && folder->second.fd >= 0
                 ? openat(folder->second.fd, leafOf(physical).c_str(), kFlags)
                 : ::open(physical.c_str(), kFlags);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) errno = ESTALE;
        return -1;
    }
    return keepIfMade(fd, e.id);
}

// Gives every staged entry its final mode and makes everything staged durable: each staged file is
// reached once for its mode and its fsync, through the descriptor it was written through when the
// program gave that back, else opened through its folder, and each file inside a staged directory
// once by name; with several, write-back of all is started as each is reached, so that the device
// works on them together, and they are fsynced after. Then the directories that name them,
// bottom-up, and last the directories that hold the staged entries, but `namedLater`: the
// directory whose sync after the commit's one rename names the staged entry for good.
Status makeStagingDurable(Transaction& tx, const std::string& namedLater) {
    std::vector<std::string> files, dirs;  // inside staged directories
    std::set<std::string> holders;
    size_t stagedFiles = 0;
    for (const std::string& s : tx.staged) {
        holders.insert(parentOf(s));
        auto made = tx.stagedMade.find(s);
        if (made == tx.stagedMade.end()) continue;  // never made
        if (made->second.id.type == S_IFREG) ++stagedFiles;
        if (made->second.id.type == S_IFDIR) collectTree(s, files, dirs);
    }
    bool several = stagedFiles + files.size() > 1;
    std::vector<int> open;
    int first = 0;
    // Those held are fsynced and closed: once all are open, or when the program needs its
    // descriptors, or past a few hundred.
    auto syncHeld = [&] {
        for (int fd : open) {
            if (fsync(fd) != 0 && !first) first = errno;
            ::close(fd);
        }
        open.clear();
    };
    auto hold = [&](int fd) {
        if (several) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        open.push_back(fd);
        if (open.size() >= 512) syncHeld();
    };
    // Opens again once the descriptors held here are given back, when the program lacks them.
    auto opened = [&](auto how) {
        int fd = how();
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !open.empty()) {
            syncHeld();
            fd = how();
        }
        return fd;
    };
    for (const std::string& s : tx.staged) {
        auto made = tx.stagedMade.find(s);
        if (made == tx.stagedMade.end()) continue;
        StagedEntry& e = made->second;
        bool file = e.id.type == S_IFREG;
        if (!file && !(e.id.type == S_IFDIR && e.finalMode)) continue;  // a link has no mode of its own
        // A kept descriptor was checked to hold the file made when it was kept; the name is
        // checked again under the commit lock (verifyStaging).
        int fd = takeWritten(e);
        if (fd < 0) fd = opened([&] { return openStaged(tx, s, e); });
        int err = fd < 0 ? errno : e.finalMode && fchmod(fd, *e.finalMode) != 0 ? errno : 0;
        if (err) {
            if (fd >= 0) ::close(fd);
            syncHeld();
            // Swapped or gone from outside: the commit fails as the last check would fail it.
            return err == ESTALE ? Status{Error::Conflict, 0}.about(viewPathOf(tx, s)) : sysError(err);
        }
        if (file)
            hold(fd);
        else
            ::close(fd);  // a directory is synced after what it holds
    }
    for (const std::string& f : files) {
        int fd = opened([&] { return ::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
        if (fd < 0) {
            int err = errno;
            syncHeld();
            return sysError(err);
        }
        hold(fd);
    }
    syncHeld();
    // Recovery knows every folder whose staged names these syncs make durable (step 1).
    bool naming = std::any_of(holders.begin(), holders.end(), [&](const std::string& d) { return d != namedLater; });
    if (int e = syncStageList(naming); e && !first) first = e;
    for (const std::string& d : dirs)
        if (int e = syncOne(d); e && !first) first = e;
    for (const std::string& d : holders)
        if (d != namedLater)
            if (int e = syncStagingFolder(tx, d); e && e != ENOENT && !first) first = e;
    return first ? sysError(first) : Status{};
}

}  // namespace txfs
