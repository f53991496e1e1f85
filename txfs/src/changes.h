// What the changes a transaction makes share (changes.cpp, names.cpp): the baselines of the
// committed entries they touch, the locks they take, and the steps that make a new entry. Each
// change keeps the invariant that replaying the log over the physical tree yields the
// transaction's view. Callers hold tx.mutex.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <string>

#include "locks.h"
#include "transaction.h"
#include "txfs/txfs.h"
#include "view.h"

namespace txfs {

// The identity of an entry as lstat() gave it, or of none for null.
Baseline baselineOf(const struct stat* st);
// Keeps what a committed entry looked like when the transaction first touched (or read) it.
void noteBaseline(Transaction& tx, const std::string& physical, const struct stat* st);
// The same for the directory that holds a changed entry.
void noteParentBaseline(Transaction& tx, const std::string& physical);
// Locks a resolved, existing entry for a change, and looks at it again once locked.
Status lockEntry(Transaction& tx, Resolved& r, LockKind kind);

// New entries (names.cpp): where one is made, straight under its real name or under a staged
// name that the log places at commit.
struct NewPlace {
    std::string physical;
    bool direct = false;
};
// Takes the name of a new entry at `path` under its parent in the view, says where it is made, and
// opens the directory it is made in (dirFd, the caller's to close).
Status claimNewEntry(Transaction& tx, const std::string& path, Resolved& parent, NewPlace& where, int& dirFd);
// Gives back the staged name a new entry took, when it could not be made.
void forgetNewEntry(Transaction& tx, const NewPlace& where);
// Records a staged entry as what the view shows at `path`.
void placed(Transaction& tx, const std::string& path, const NewPlace& where, const std::string& parentView);
// Removes a file from the view (the commit's delete-on-close among others).
Status removeFileInTx(Transaction& tx, const std::string& path);

}  // namespace txfs
