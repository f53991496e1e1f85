// Which journal folder is used: where it is, making it, trusting it (the user's own, writable by
// nobody else, nor any file in it), and its format file, checked before anything in it is used.
// SPDX-License-Identifier: Apache-2.0
#include "journaldir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace txfs {

namespace {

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

}  // namespace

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

namespace {

// Why an entry (the folder, or a file in it) may not be trusted: someone else owns it or may
// write it. Empty when it is the user's own.
std::string distrust(const struct stat& st, const std::string& what) {
    if (st.st_uid != geteuid())
        return what + " belongs to " + uidText(st.st_uid) + ", not to you (" + uidText(geteuid()) + ")";
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022))
        return what + " can be written by its group or others (mode " + modeText(st.st_mode) + ")";
    return "";
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace txfs
