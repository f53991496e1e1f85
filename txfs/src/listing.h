// Reading the view: a directory's entries as the transaction sees them (listing.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace txfs {

class Transaction;

// The entries of a directory in the view.
struct DirEntry {
    std::string name;
    Info info;
};
Status listInTx(Transaction& tx, const std::string& path, std::vector<DirEntry>& out, bool namesOnly);

}  // namespace txfs
