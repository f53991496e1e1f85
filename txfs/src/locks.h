// Write locks, name reservations and directory pins between the transactions of all the user's
// processes (locks.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "txfs/txfs.h"

namespace txfs {

class Transaction;

enum class LockKind { Write, Name };

// Acquires a lock for tx on a committed path; Status::ok() or the conflict.
Status acquire(Transaction& tx, const std::string& path, LockKind kind, bool renamesDirectory);
// Frees every lock and pin of tx.
void releaseLocks(Transaction& tx);

}  // namespace txfs
