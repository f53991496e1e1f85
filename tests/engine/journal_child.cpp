// Test helper: starts the engine in a process of its own, with the environment (and as the user)
// its parent chose, and says what came of it: "began <journal folder>", or "refused: <why>".
// Usage: journal_child begin | journal_child write <path> <content> (commits the new content) |
// journal_child cut <path> (cuts the journal's state page short, as a plain program may, then
// reads <path> in a transaction and says "read <what came of it>"), journal_child
// cut-amid-queries <path> (the same after a run of queries, then a pause: "query <what came of it>")
// | journal_child stage <path> <content> (writes the new content in a transaction, then dies by
// SIGKILL before its commit).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "txfs/txfs.h"

int main(int argc, char** argv) {
    bool stage = argc == 4 && strcmp(argv[1], "stage") == 0;
    bool write = stage || (argc == 4 && strcmp(argv[1], "write") == 0);
    bool cut = argc == 3 && strcmp(argv[1], "cut") == 0;
    bool cutAmidQueries = argc == 3 && strcmp(argv[1], "cut-amid-queries") == 0;
    if (!write && !cut && !cutAmidQueries && !(argc == 2 && strcmp(argv[1], "begin") == 0)) return 2;
    auto tx = txfs::begin(0, "journal child");
    if (!tx) {
        printf("refused: %s\n", txfs::journalProblem().c_str());
        printf("cause %s\n", txfs::errorName(txfs::journalFailure().error));
        return 3;
    }
    if (cut) {
        if (truncate((txfs::journalDirectory() + "/state").c_str(), 0) != 0) return 5;
        txfs::OpenRequest req;
        req.read = true;
        txfs::OpenResult res;
        txfs::Status s = txfs::open(*tx, argv[2], req, res);
        printf("read %s\n", txfs::errorName(s.error));
        auto again = txfs::begin(0, "after the cut");
        txfs::OpenRequest change;
        change.write = true;
        change.disposition = txfs::Disposition::CreateAlways;
        txfs::OpenResult made;
        txfs::Status w = again ? txfs::open(*again, std::string(argv[2]) + ".new", change, made) : txfs::Status{};
        if (made.fd >= 0) close(made.fd);
        printf("change %s\n", txfs::errorName(w.error));
        printf("commit %s\n", again ? txfs::errorName(txfs::commit(*again).error) : "no transaction");
        return 0;
    }
    if (cutAmidQueries) {
        // Queries one after another rely on one check of the page a tick: a query after a pause
        // longer than any tick checks again.
        txfs::Info info;
        for (int i = 0; i < 1000; ++i)
            if (!txfs::stat(*tx, argv[2], info).ok()) return 6;
        if (truncate((txfs::journalDirectory() + "/state").c_str(), 0) != 0) return 5;
        usleep(50000);
        printf("query %s\n", txfs::errorName(txfs::stat(*tx, argv[2], info).error));
        return 0;
    }
    if (write) {
        txfs::OpenRequest req;
        req.write = true;
        req.disposition = txfs::Disposition::CreateAlways;
        txfs::OpenResult res;
        txfs::Status s = txfs::open(*tx, argv[2], req, res);
        if (s.ok()) {
            size_t n = strlen(argv[3]);
            bool whole = ::write(res.fd, argv[3], n) == static_cast<ssize_t>(n);
            close(res.fd);
            if (stage && whole) raise(SIGKILL);
            s = whole ? txfs::commit(*tx) : txfs::Status{txfs::Error::Io, 0};
        }
        if (!s.ok()) {
            printf("failed: %s\n", txfs::errorName(s.error));
            return 4;
        }
    }
    printf("began %s\n", txfs::journalDirectory().c_str());
    return 0;
}
