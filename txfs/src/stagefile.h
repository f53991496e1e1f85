// The process's stage file and its staged names: every folder it stages in is listed there before
// the first staged entry is made in it, durably by the first sync that could name one (stagefile.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <set>
#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace txfs {

class Transaction;

std::string newStagedName(Transaction& tx);
// The prefix that marks a leaf name as staged (see isStagedName).
const char* stagedPrefix();
// Removes the staged entry `leaf` of the open folder dirFd when a process of the user that is gone
// left it where no recovery will look (its folder never reached its durable stage list).
void removeIfLeftByDead(int dirFd, const char* leaf);
// Lists the folder of a staged path in the process's stage file before the first staged entry is
// made there (durably at once only when staged names cannot say whose they are).
Status noteStaged(Transaction& tx, const std::string& physical);
// Makes the stage list durable before a commit syncs a folder that holds staged names (`naming`),
// or any folder while another transaction of the process stages; the errno of a failure.
int syncStageList(bool naming);
// The journal file names of a transaction's commit record (prepared: its temporary name), which
// carry the process's id; and the process's stage file, opened and locked before any record.
std::string recordName(const Transaction& tx, bool prepared);
Status holdStageFile();
// A process that ends normally removes its stage file, unless something it staged had to stay
// (a rollback that could not remove it, a commit whose replay is owed) or a transaction that
// staged is still open: those the next recovery cleans.
void stagingEnded(Transaction& tx);
void stagingLeftBehind();
// The random id of this process, in its staged names and journal files.
std::string processId();
// Removes the staged entries of a dead process from every folder its stage file (open at fd)
// lists, and adds those folders to `folders`; only its own staged names are ever removed. False
// when one could not be: the list then stays for a later recovery.
bool cleanStageList(int fd, const std::string& process, std::set<std::string>* folders);

}  // namespace txfs
