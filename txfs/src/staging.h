// Staged entries, touched only as what the engine made: reached through kept folder descriptors,
// checked against their identity, given their final modes, verified and removed (staging.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "transaction.h"
#include "txfs/txfs.h"
#include "view.h"

namespace txfs {

// The identity of the entry at `name` in dirFd (itself, with an empty name and AT_EMPTY_PATH in
// flags), never following a link, and its ctime when asked; the errno of a failure (staging.cpp).
int identify(int dirFd, const char* name, int flags, Identity& out, struct timespec* ctime = nullptr);
// fd when it is the entry the engine made (`made`); else fd is closed and -1 returned with errno
// set, ESTALE when it is something else.
int keepIfMade(int fd, const Identity& made);

// A staged entry, or anything inside a staged directory, is reached only through a descriptor
// opened relative to its folder's and checked to be what the engine made; every other path as it
// is. The descriptor lives as long as the Reach.
struct Reach {
    std::string path;  // "/proc/self/fd/N" (the staged entry itself), "/proc/self/fd/N/rest", or physical
    int fd = -1;       // the entry's descriptor when path names it itself: calls must follow path
    int err = 0;       // why the staged entry could not be reached (ESTALE: its name was swapped)
    int held = -1;     // the descriptor path goes through, closed with the Reach

    Reach() = default;
    Reach(std::string physical) : path(std::move(physical)) {}
    Reach(Reach&& other) noexcept;
    Reach& operator=(Reach&& other) noexcept;
    Reach(const Reach&) = delete;
    Reach& operator=(const Reach&) = delete;
    ~Reach();
};
Reach reach(const Transaction& tx, const std::string& physical);
// The same for what the view resolved (a committed entry by its path).
Reach reach(const Transaction& tx, const Resolved& r);
// lstat(), open() (O_NOFOLLOW as asked, for the entry itself), readlink(), the last-write time
// (the entry itself, never a link's target) and chmod() of a reached entry.
int reachLstat(const Reach& at, struct stat* st);
int reachOpen(const Reach& at, int flags, mode_t mode = 0);
ssize_t reachReadlink(const Reach& at, char* buf, size_t size);
int reachSetTime(const Reach& at, const struct timespec& mtime);
int reachChmod(const Reach& at, mode_t mode);

// Opens the directory in which a new entry is made (for reading where it may be read, so that the
// commit can fsync it; else O_PATH), through a kept descriptor where it is staged or where the
// transaction made an entry in it before, and checks that it is the directory the view resolved
// (Conflict when a component was swapped since). This and the six below: stagingfolders.cpp.
Status openPlace(Transaction& tx, const std::string& dirPhys, const struct stat& resolved, int& fd);
// Closes what openPlace opened for `folder`, unless it is the folder's kept descriptor.
void closePlace(const Transaction& tx, const std::string& folder, int fd);
// Opens the directory at `path` meeting no symbolic link on the way (openat2's
// RESOLVE_NO_SYMLINKS): for reading when `readable` asks and it may be read, else O_PATH, as
// `readable` then says. -1 with errno set: ELOOP for a link, ENOSYS where the kernel (or a filter)
// offers no openat2.
int openFolderNoLinks(const std::string& path, bool& readable);
// The descriptor the transaction keeps of committed folder `folder`, when `seen`, a look at its
// path, found that very folder; else -1.
int keptFolder(Transaction& tx, const std::string& folder, const struct stat& seen);
// For an open in tx.plainFolder: hands out the folder's kept descriptor as tx.plainFolderFd, with
// the look at its path that found it, when the transaction made a new entry there before and the
// path still names it. False when not: the caller opens it.
bool lookAtKeptFolder(Transaction& tx);
// The kept descriptor of a folder the transaction stages in, when it may be fsynced; else -1.
int syncableFolder(const Transaction& tx, const std::string& folder);
// fsyncs a folder the transaction stages in: through its kept descriptor where it may, else by its
// path (syncOne); the errno of a failure.
int syncStagingFolder(const Transaction& tx, const std::string& folder);
// A new descriptor of the file behind fd, opened with flags (O_PATH included).
int reopenDescriptor(int fd, int flags);
// Keeps the entry just made at staged name `physical` (its leaf in the open directory dirFd); `made`
// is the descriptor of a file just created with O_EXCL, or -1 for a directory or a link, which
// must then be the caller's own and fresh. On failure the entry is removed again.
Status keepStaged(Transaction& tx, const std::string& physical, int dirFd, int made, std::optional<mode_t> finalMode);
// Before the commit point: Conflict when a staged name no longer holds what the engine made, naming
// the entry the view shows there.
Status verifyStaging(Transaction& tx);
// Removes what the engine staged (names that still hold what it made), newest first.
// False when something staged could not be removed.
bool removeStaging(Transaction& tx);
// Keeps `fd`, a descriptor the program gives back, with the staged file `physical` it holds, so
// that the commit makes the file durable through it; false (fd left to the caller to close) when
// it is no such file, one is kept for it already, or the process keeps its share of descriptors.
bool keepWritten(Transaction& tx, const std::string& physical, int fd);
// The descriptor kept for a staged file, now the caller's to close; -1 when none.
int takeWritten(StagedEntry& e);
// Closes the kept folder and file descriptors and forgets what was made.
void releaseStaging(Transaction& tx);
// Before a staged entry is made in committed folder `dir`: the folder's time is kept the first
// time, and a change by someone else since the transaction's last staging there is noted
// (foldertimes.cpp, with the two below).
void watchFolder(Transaction& tx, const std::string& dir);
// Rollback, before and after the staging is removed: which folders nobody else changed, and their
// times put back.
void checkFolderTimes(Transaction& tx);
void restoreFolderTimes(Transaction& tx);
// Gives every staged entry its final mode and makes everything staged durable: each staged file is
// reached once for its mode and its fsync (through its kept descriptor, else opened through its
// folder), and each file inside a staged directory once by name; with several, write-back of all is
// started as each is reached, so that the device works on them together, and they are fsynced
// after. Then the directories that name them, bottom-up, and last the directories that hold the
// staged entries, but `namedLater`: the directory whose sync after the commit's one rename names
// the staged entry for good (stagingsync.cpp).
Status makeStagingDurable(Transaction& tx, const std::string& namedLater);

}  // namespace txfs
