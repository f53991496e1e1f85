// The names of the journal's per-process files and their parse (see journalnames.h).
// SPDX-License-Identifier: Apache-2.0
#include "journalnames.h"

#include <string_view>

namespace txfs {
namespace {

// Builds the per-process file names from fixed prefixes and suffixes, and sorts a name back into
// its kind and process; both directions share these constants, so a changed spelling stays
// consistent.
constexpr std::string_view kStage = "stage-", kLog = "log-", kRecord = "commit-";
constexpr std::string_view kPrepared = ".tmp", kKeptAside = ".damaged";

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, std::string_view p) {
    // Without the size check the subtraction would wrap and compare would throw on a name shorter
    // than the suffix.
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The process a name belongs to: from the first '-' to the next '-' or '.'.
std::string processOf(const std::string& name) {
    size_t from = name.find('-') + 1;
    // `commit-7-3.tmp` gives `7`, and so does `log-7`, which runs to its end. A process string
    // must therefore hold neither '-' nor '.', or it comes back cut short.
    size_t to = name.find_first_of("-.", from);
    return name.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

std::string stageFileName(const std::string& process) { return std::string(kStage) + process; }

std::string logFileName(const std::string& process) { return std::string(kLog) + process; }

std::string recordFileName(const std::string& process, const std::string& transaction, bool prepared) {
    return std::string(kRecord) + process + "-" + transaction + (prepared ? std::string(kPrepared) : "");
}

std::string keptAsideName(const std::string& name) { return name + std::string(kKeptAside); }

JournalName parseJournalName(const std::string& name) {
    // Any dot rules out the plain kinds, so `log-7.damaged` and `commit-7-3.tmp.damaged` both fall
    // through to Other, with an empty process.
    bool plain = name.find('.') == std::string::npos;
    JournalName parsed;
    if (startsWith(name, kRecord) && (plain || endsWith(name, kPrepared)))
        parsed.kind = plain ? JournalName::Record : JournalName::Prepared;
    else if (startsWith(name, kLog) && plain)
        parsed.kind = JournalName::Log;
    else if (startsWith(name, kStage) && plain)
        parsed.kind = JournalName::Stage;
    else
        return parsed;
    parsed.process = processOf(name);
    return parsed;
}

}  // namespace txfs
