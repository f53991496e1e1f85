// Which changes the caller may make, asked while the change is asked for and once more just
// before the commit point (permissions.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "record.h"
#include "txfs/txfs.h"

namespace txfs {

// What the replay after the commit point would be refused, refused while the caller can be told
// (permissions.cpp): a name taken out of or added to a directory, and a mode or time change.
Status mayChangeNamesIn(const std::string& dirPhys, const struct stat* leaving);
Status mayChangeMetadataOf(const struct stat& entry);
// The same for a whole log, under the commit lock just before its commit point: each folder it
// changes still takes the change (permissions, immutable and append-only attributes), and so does
// each entry it moves, removes, replaces or changes; the failure names the entry or folder. On
// success `writable` (when given) gains the folders found writable, a read-only mount included.
// `looks` holds what the same check already found of paths (statx, a link not followed; empty
// when nothing is there), so that each path is looked at once.
using Looks = std::unordered_map<std::string, std::optional<struct statx>>;
Status replayAccepted(const std::vector<Op>& ops, std::set<std::string>* writable = nullptr, Looks* looks = nullptr);
// statx of `path`, a link not followed, through `looks` when given: empty when nothing is there.
std::optional<struct statx> statOnce(const std::string& path, Looks* looks);

}  // namespace txfs
