// The times of the committed folders a transaction stages in: kept at its first staging there,
// and put back at rollback where nobody else changed the folder since.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "stagefile.h"
#include "staging.h"
#include "transaction.h"
#include "view.h"

namespace txfs {

static bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the committed folder still shows only the transaction's own last change.
static bool unchangedSince(Transaction& tx, const std::string& dir, const Transaction::FolderTime& t) {
    struct stat st;
    return lookOnce(tx, dir, &st) == 0 && S_ISDIR(st.st_mode) && sameTime(st.st_ctim, t.ours);
}

void watchFolder(Transaction& tx, const std::string& dir) {
    // A folder of the transaction's own staging goes with it.
    if (dir.find(std::string("/") + stagedPrefix()) != std::string::npos) return;
    auto [it, first] = tx.folderTimes.try_emplace(dir);
    if (!first) {
        if (!it->second.outside && !unchangedSince(tx, dir, it->second)) it->second.outside = true;
        return;
    }
    struct stat st;
    if (lookOnce(tx, dir, &st) != 0) {
        it->second.outside = true;  // nothing to put back
        return;
    }
    it->second.before = st.st_mtim;
    it->second.ours = st.st_ctim;
}

void checkFolderTimes(Transaction& tx) {
    for (auto& [dir, t] : tx.folderTimes)
        if (!t.outside && !unchangedSince(tx, dir, t)) t.outside = true;
}

void restoreFolderTimes(Transaction& tx) {
    for (const auto& [dir, t] : tx.folderTimes) {
        if (t.outside) continue;
        const struct timespec times[2] = {{0, UTIME_OMIT}, t.before};
        // A folder someone else owns keeps the time the removal gave it.
        utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    tx.folderTimes.clear();
}

}  // namespace txfs
