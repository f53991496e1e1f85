// Removing what was staged: a staged entry with everything below it, never through a link.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace txfs {

// False when something of it could not be removed.
bool removeTree(const std::string& physical);
// Removes everything inside an open directory (the descriptor is taken over), never following a
// link and never entering a directory that is not the caller's.
void removeContents(int dirFd);

}  // namespace txfs
