// The engine-wide state of this process: its lock tables, the umask and the journal folder it
// reaches its files by, and the start-up that sets them (transaction.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "locks.h"

namespace txfs {

class Transaction;

struct Engine {
    std::mutex mutex;
    struct Lock {
        Transaction* owner;
        LockKind kind;
    };
    std::unordered_map<std::string, Lock> locks;                                  // committed path -> holder
    std::unordered_map<std::string, std::unordered_map<Transaction*, int>> pins;  // dir -> holders
    std::unordered_map<Transaction*, std::vector<std::string>> held;              // holder -> keys
    std::unordered_map<off_t, int> slots;  // lock slots this process holds, with their users
    mode_t umask = 022;
    // The journal folder as files in it are reached: /proc/self/fd/N of the folder held open once
    // trusted (journal.cpp). Every file made in it must be the user's and writable by nobody
    // else, or the next start refuses the journal.
    std::string journal;
};
Engine& engine();
void ensureStarted();

}  // namespace txfs
