// Staged trees among committed entries: removing one, never through a link, and a folder's names
// without them (stagedtree.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace txfs {

class Transaction;

// False when something of it could not be removed.
bool removeTree(const std::string& physical);
// Removes everything inside an open directory (the descriptor is taken over), never following a
// link and never entering a directory that is not the caller's.
void removeContents(int dirFd);
// The names in a physical directory, sorted, without "." and "..", and without staged names; given a
// transaction, only its own staged names are left out, since another's keep the directory in use.
std::vector<std::string> physicalNames(const std::string& dir, const Transaction* keepOthersStaged = nullptr);

}  // namespace txfs
