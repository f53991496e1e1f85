// What the changes a transaction makes share: the baselines of the committed entries they touch,
// and the locks they take on them.
#include "changes.h"

#include <sys/stat.h>

#include <cerrno>

#include "locks.h"
#include "shared.h"
#include "paths.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {

std::string join(const std::string& dir, const std::string& leaf) { return dir == "/" ? "/" + leaf : dir + "/" + leaf; }

Baseline baselineOf(const struct stat* st) {
    Baseline b;
    if (st) {
        b.existed = true;
        b.isDirectory = S_ISDIR(st->st_mode);
        b.dev = st->st_dev;
        b.ino = st->st_ino;
        b.size = static_cast<uint64_t>(st->st_size);
        b.ctime = st->st_ctim;
    }
    return b;
}

void noteBaseline(Transaction& tx, const std::string& physical, const struct stat* st) {
    if (tx.baselines.count(physical)) return;
    auto read = tx.readBaselines.find(physical);
    tx.baselines.emplace(physical, read != tx.readBaselines.end() ? read->second : baselineOf(st));
}

// The directory that holds a changed entry is part of what the commit relies on: renamed or
// removed from outside, the entry's change would land nowhere.
void noteParentBaseline(Transaction& tx, const std::string& physical) {
    std::string parent = parentOf(physical);
    if (tx.baselines.count(parent)) return;
    struct stat st;
    noteBaseline(tx, parent, lookOnce(tx, parent, &st) == 0 ? &st : nullptr);
}

// Locks a resolved, existing entry for a change; a device, FIFO or socket is changed by none. Staging of our own needs
// no lock. The entry is looked at again once locked if another transaction may have committed it meanwhile: every
// commit's replay moves the sequence, so an unmoved one says the call's look still holds. (A change from outside
// the library is caught by the commit's check of the baseline, after this look as after any other.)
Status lockEntry(Transaction& tx, Resolved& r, LockKind kind) {
    if (isSpecialFile(r.st.st_mode)) return {Error::SpecialFile, 0};
    if (r.own) return {};
    if (Status s = acquire(tx, r.physical, kind, kind == LockKind::Name && S_ISDIR(r.st.st_mode)); !s.ok()) return s;
    if (!noReplaySinceCallBegan()) {
        if (lstat(r.physical.c_str(), &r.st) != 0) return sysError(errno);
        tx.looked.erase(r.physical);  // an earlier look of this call was before the lock
    }
    noteBaseline(tx, r.physical, &r.st);
    noteParentBaseline(tx, r.physical);
    return {};
}

}  // namespace txfs
