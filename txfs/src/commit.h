// The commit of a transaction (commit.cpp, whose opening comment is the protocol).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "txfs/txfs.h"

namespace txfs {

class Transaction;

// Commits tx (its delete-on-close removals first); caller holds tx.mutex.
Status commitChanges(Transaction& tx);

}  // namespace txfs
