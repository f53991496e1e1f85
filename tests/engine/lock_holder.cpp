// Test helper: another process of the same user that holds locks. Under ROOT it opens `file` for
// writing, creates `newname` and writes `dir/inner` in one transaction, says HOLDING, and keeps
// the transaction open until its standard input ends (or it is killed).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "txfs/txfs.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string root = argv[1];
    auto tx = txfs::begin(0, "holder");
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::OpenAlways;
    txfs::OpenResult file, inner;
    if (!tx || !txfs::open(*tx, root + "/file", req, file).ok() || !txfs::makeDirectory(*tx, root + "/newname").ok() ||
        !txfs::open(*tx, root + "/dir/inner", req, inner).ok())
        return 3;
    printf("HOLDING\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return txfs::rollback(*tx).ok() ? 0 : 4;
}
