// The view of a transaction: what a view path resolves to, through its overlay, over the
// committed tree, and the failures that name it (view.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <string>

#include "transaction.h"
#include "txfs/txfs.h"

namespace txfs {

struct Resolved {
    bool exists = false;
    bool parentMissing = false;  // a parent component is missing or not a directory
    std::string physical;
    bool own = false;
    int err = 0;  // the errno of a failed look, when it was neither ENOENT nor ENOTDIR
    struct stat st {};
};
// The failure to report for a resolved entry that does not exist.
Status missingStatus(const Resolved& r);
// The same for a change of the entry at view path `path`, naming it, or the folder that should
// hold it when that is missing.
Status missingStatus(const Resolved& r, const std::string& path);
// The view path that shows an entry of the transaction's own staging (or the staged directory it
// lies in), else the committed folder it was staged in: what a failure about it names.
std::string viewPathOf(const Transaction& tx, const std::string& physical);
// Resolves a view path; lstat()s the result. Caller holds tx.mutex.
Resolved resolve(Transaction& tx, const std::string& path);
// The same into `r`, whose physical path keeps its room (a query's costs no allocation so).
void resolve(Transaction& tx, const std::string& path, Resolved& r);
// lstat() of a committed path; between beginLooks and endLooks each path is looked at once (an
// answer stands until the engine itself changes the folder, which drops them all).
int lookOnce(Transaction& tx, const std::string& path, struct stat* st);
void beginLooks(Transaction& tx);
void endLooks(Transaction& tx);
// Rewrites a valid view path so that none of its folders is a symbolic link in the view: each
// such folder is replaced by what it points to, as the kernel follows links, so that two names of
// one entry are one key to the overlay, the locks and the baselines. The last component is left
// as it is, for each call to follow or not. A query in a transaction that changed nothing needs
// no rewrite: the kernel's resolution of the committed tree is the view's.
Status resolveFolders(Transaction& tx, std::string& path, bool query);
// Whether a query may take `path` as it is, without resolveFolders and the overlay: its folder is
// reached without a symbolic link, and nothing at, above or below that folder is in the overlay.
// One hash probe for a folder asked about before since the overlay last gained a key.
bool untouchedForQuery(Transaction& tx, const std::string& path);
// resolve() of such a path.
void resolveUntouched(Transaction& tx, const std::string& path, Resolved& r);
// Whether resolveFolders may rewrite the path at all; asked first where a copy of it would cost.
inline bool foldersMayNeedResolving(const Transaction& tx, const std::string& path, bool query) {
    return path != "/" && !(query && tx.overlay.empty() && tx.meta.empty());
}
// The failure for a path that meets more links than the kernel follows.
Status tooManyLinks(const std::string& path);
void fillInfo(const struct stat& st, Info& out);

}  // namespace txfs
