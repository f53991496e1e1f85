// This process's commit log: places for the records of commits under way, their markers, and
// the decided records recovery finds in any process's log (commitlog.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record.h"
#include "txfs/txfs.h"

namespace txfs {

// The log format this build writes (its markers' header); it reads every version up to it.
constexpr uint32_t kLogVersion = 1;
static_assert(kLogVersion >= 1 && kLogVersion <= 99, "a header holds its version in two digits");
// A record's run of places in this process's commit log; slot -1 when it has none.
struct LogPlace {
    int slot = -1;
    uint32_t places = 0;
    uint32_t length = 0;
    uint32_t crc = 0;  // the record's own
};
// Writes a record into free places of the log and syncs it: prepared, not decided. With no place
// for it (too large, the log full or not to be made), `place` stays without a slot and the record
// goes to a file of its own; an error when the write or sync failed.
Status prepareInLog(const std::string& record, LogPlace& place);
// The places again free, for a prepared record that is not decided.
void releaseInLog(const LogPlace& place);
// Writes the decided markers and syncs the log: the commit point of those records. The errno of a
// failure, after which abandonInLog takes them back.
int decideInLog(const std::vector<LogPlace>& places);
void abandonInLog(const std::vector<LogPlace>& places);
// Writes the done markers, unsynced; false when none could be written.
bool finishInLog(const std::vector<LogPlace>& places);
// fdatasyncs this process's log (places done before it become free), or another process's.
int syncLog();
int syncLogOf(const std::string& process);
// The decided records of a log (recovery); a damaged one has no ops, and neither has one of a
// later format than this build reads (a log of a later format is one such record).
struct LoggedRecord {
    int slot = -1;
    bool damaged = false;
    uint32_t newer = 0;  // the later format's version
    std::vector<Op> ops;
};
std::vector<LoggedRecord> decidedInLog(int fd);
// Marks one done, durably.
int markDoneInLog(const std::string& path, int slot);
// At exit: no more records go to the log, and it is removed when nothing in it is still needed;
// true when something is (a record not yet done).
bool closeLogAtExit();

}  // namespace txfs
