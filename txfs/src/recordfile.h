// A commit record in a file of its own (recordfile.cpp): for a record too large for the log.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "txfs/txfs.h"

namespace txfs {

class Transaction;

// The path of tx's record file in `journal`; prepared: its temporary name.
std::string recordPath(const std::string& journal, const Transaction& tx, bool prepared = false);
// Writes a record under its temporary name `tmp` and fsyncs it; nothing is decided yet. On failure
// the file is gone.
Status writeRecordFile(const std::string& tmp, const std::string& bytes);
// Gives the prepared record its final name; the sync of the journal folder that follows makes it
// the commit point.
Status publishRecord(const std::string& journal, const Transaction& tx);

}  // namespace txfs
