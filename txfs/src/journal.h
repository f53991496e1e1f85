// The journal in use: set up once, checked, recovered at start-up, and synced (journal.cpp).
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace txfs {

// Sets up the journal folder at start-up, and recovers it.
void startJournal();
// Whether a journal the user owns alone is in use (setting it up, and recovering, if it was not);
// when not, no transaction may begin, and journalProblem() says why.
bool journalReady();
// A text about the journal's files with the folder's own name, as people know it, in place of
// the held descriptor's path.
std::string byName(std::string text);
// The journal folder again by its name, after it was removed while in use.
bool reestablish();
// fsyncs the journal folder; the errno of a failure.
int syncJournal();
// Makes durable what the last commit left undurable; under the commit lock. The errno of a
// failure.
int syncUndurable();

}  // namespace txfs
