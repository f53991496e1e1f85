// Which journal folder is used and whether it may be: found, made, trusted, its format checked.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace txfs {

// Where the journal is: $XDG_STATE_HOME/vellis, else below the home directory; with no usable
// home, in $XDG_RUNTIME_DIR when that is the user's own and private. Never a shared place: with
// none of them, empty, and `problem` says why.
std::string computeJournalDir(std::string& problem);
// mkdir -p; the last component owner-only.
bool makeJournalDir(const std::string& dir, std::string& problem);
// Opens the journal folder (a descriptor; -1, and `problem` says why) when it and every file in
// it are the user's own and nobody else may write them.
int openTrusted(const std::string& dir, std::string& problem);
// Why the journal held by dirFd cannot be shared by this build (writing this build's format file
// where there is none); empty when it can. `err` gets the errno of a failed call, else 0.
std::string formatProblem(int dirFd, int& err);

}  // namespace txfs
