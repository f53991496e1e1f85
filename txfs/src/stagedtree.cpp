// Staged trees among committed entries: removing one, never following a symbolic link anywhere
// below it nor entering a directory that is not the user's, and listing a folder without them.
// SPDX-License-Identifier: Apache-2.0
#include "stagedtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "stagefile.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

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

std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged) {
    // Given a transaction, only its own staged names are left out (one that staged nothing has
    // none); another's keep the directory in use.
    std::string own = keepOthersStaged ? std::string(stagedPrefix()) + keepOthersStaged->stagedTag + "." : "";
    bool ownNone = keepOthersStaged && keepOthersStaged->stagedTag.empty();
    std::vector<std::string> names;
    for (std::string& n : namesIn(dir)) {
        if (keepOthersStaged ? !ownNone && n.compare(0, own.size(), own) == 0 : isStagedName(n)) continue;
        names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace txfs
