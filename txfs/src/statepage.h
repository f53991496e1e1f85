// What shared.cpp and statepage.cpp share: the process's hold on the lock file and the mapped
// state page, the page's size and version check (statepage.cpp), whether the commit lock is free.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace txfs {

// The state page's size; its layout is statepage.cpp's.
constexpr size_t kStatePage = 4096;

struct Shared {
    int lockFd = -1;               // this process's open file description: the locks it holds are ours
    int probeFd = -1;              // a second description, from which our own locks look as others see them
    uint32_t localWords[10] = {};  // when no state page could be mapped: this process alone
    // Swapped for localWords by the thread that finds the page cut while others read it.
    std::atomic<uint32_t*> words{localWords};
    int stateFd = -1;              // the mapped page's file, for the check of its size
    std::atomic<bool> cut{false};  // the page was found cut short: nothing is read from it again
    std::timed_mutex commitMutex;  // threads of this process, which share lockFd's locks
};

Shared& shared();

// Takes a page of the previous builds as version 1. Why a page of another version cannot be
// shared; empty when it can.
std::string versionProblem(uint32_t* words);
// Whether no other process holds the commit lock (shared.cpp).
bool commitLockFree();

}  // namespace txfs
