// Recovery: finishing what committers that died, or whose replay failed, left owed, and cleaning
// up after processes that are gone (recovery.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "txfs/txfs.h"

namespace txfs {

// Recovers the journal folder `dir` under the commit lock, when it can get it within kPatience;
// otherwise the live process holding it finishes what is owed before its own commit point.
Status recoverWhenLockFree(const std::string& dir);
// Finishes the commits whose committer died after its commit point, or whose replay failed; the
// failure of one that still cannot be finished, TimedOut when another live process kept the
// commit lock for kPatience. The UnderCommitLock form runs under a CommitLock the caller holds.
Status finishInterruptedCommits();
Status finishCommitsUnderCommitLock();
// The same when a commit is pending and nobody holds the commit lock; costs nothing otherwise
// (shared.cpp).
void finishInterruptedIfLockFree();
// The paths that the records in the journal change.
std::vector<std::string> owedPaths();

}  // namespace txfs
