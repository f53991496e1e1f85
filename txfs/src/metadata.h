// Metadata changes of a transaction: the mode, flags and last-write time it gives entries, kept
// as overrides of committed entries until the commit replays them (metadata.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

#include "transaction.h"
#include "txfs/txfs.h"
#include "view.h"

namespace txfs {

// The mode of a resolved entry with the transaction's overrides.
mode_t effectiveMode(Transaction& tx, const Resolved& r);
// The mode a staged entry of this transaction is to get at commit, when it was made owner-only
// for the time it is staged; null for any other entry.
std::optional<mode_t>* finalModeOf(Transaction& tx, const std::string& physical);
// Moves the overrides of a committed entry onto its staged replacement.
void moveMeta(Transaction& tx, const std::string& committed, const std::string& staged);
// Sets the last-write time of a resolved, existing entry.
Status setResolvedModifiedTimeInTx(Transaction& tx, Resolved& r, const struct timespec& mtime);

}  // namespace txfs
