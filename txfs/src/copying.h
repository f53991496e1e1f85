// Staged copies of files, for a replacement or for a copy of its own (copying.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/stat.h>

#include <string>

#include "txfs/txfs.h"

namespace txfs {

class Transaction;

// Why a staged copy is made: to replace the file, or as a new file of its own.
enum class CopyFor { Replacement, Copy };
// Makes a staged copy of a file as the new file `dest` in the directory dirFd.
Status makeCopy(const Transaction& tx, const std::string& srcPhys, const struct stat* expect, int dirFd,
                const std::string& dest, bool withContent, CopyFor why, int& made);

}  // namespace txfs
