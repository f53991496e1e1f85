// Opening files in a transaction, and following links as the view sees them (opening.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "txfs/txfs.h"

namespace txfs {

class Transaction;
struct Resolved;

// Where the symbolic link the view resolved at `link` points, as a normalised view path.
bool linkTarget(const Transaction& tx, const std::string& link, const Resolved& r, std::string& out);
// Follows `path` while the view shows a symbolic link there, as the kernel follows links (at most
// 40), leaving `path` and `r` at what the last one names, which may not exist; `query` as for
// resolveFolders.
Status followLinks(Transaction& tx, std::string& path, Resolved& r, bool query);

}  // namespace txfs
