// The names of the files in the journal folder that belong to a process, made and read in this
// one place: `stage-P`, `log-P`, `commit-P-T`, `.tmp` while a record is written, `.damaged` once
// kept aside. The protocol comment at the top of commit.cpp says what each holds.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace txfs {

std::string stageFileName(const std::string& process);
std::string logFileName(const std::string& process);
// A record in a file of its own; `prepared`: its temporary name, before it is decided.
std::string recordFileName(const std::string& process, const std::string& transaction, bool prepared);
// A file kept aside: recovery never reads it again.
std::string keptAsideName(const std::string& name);

// What a name in the journal folder is. Anything else (the shared files, the format file, a name
// kept aside) is Other.
struct JournalName {
    enum Kind { Other, Stage, Log, Record, Prepared };
    Kind kind = Other;
    std::string process;
};
JournalName parseJournalName(const std::string& name);

}  // namespace txfs
