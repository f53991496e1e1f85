// System I/O helpers the engine shares: a file read whole, paths fsynced, a folder's names, the
// process's id, and the Status of an errno (sysio.cpp; sysError in transaction.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace txfs {

// Reads a whole file, never through a link; false when it cannot be opened.
bool readWhole(const std::string& path, std::string& out);
// fsyncs one path, never through a link (a link has nothing to sync); the errno of a failure.
int syncOne(const std::string& path);
// fsyncs each path; the first failure, where a path gone since has nothing left to sync.
int syncPaths(const std::vector<std::string>& paths);
// The names in a directory, without "." and ".."; none when it cannot be read, and then the errno
// of that in *error, where given (0 otherwise).
std::vector<std::string> namesIn(const std::string& dir, int* error = nullptr);

// The process's id, asked of the kernel once per process (a child made since asks again).
pid_t processPid();

// Status from an errno, with ENOENT on a parent as PathNotFound.
Status sysError(int e);
// The same for a commit past its commit point, which stands: the caller is told both that it
// committed and what failed.
inline Status committedFailure(int err) {
    Status s = sysError(err);
    s.committed = true;
    return s;
}

// Devices, FIFOs and sockets: no transaction reads, copies or changes one, as the kernel's own
// transactions take part only in files and directories.
inline bool isSpecialFile(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

}  // namespace txfs
