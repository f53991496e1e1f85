// Test helper: takes and frees, twice over, the locks that engine_lock_holder takes under ROOT. The
// lock table's crash test runs it with VELLIS_TXFS_LOCK_CRASH_AT=n so that it dies at the n-th step.
#include <unistd.h>

#include <string>

#include "txfs/txfs.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string root = argv[1];
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::OpenAlways;
    for (int round = 0; round < 2; ++round) {
        auto tx = txfs::begin(0, "lock crash");
        txfs::OpenResult file, inner;
        if (!tx || !txfs::open(*tx, root + "/file", req, file).ok() ||
            !txfs::makeDirectory(*tx, root + "/newname").ok() || !txfs::open(*tx, root + "/dir/inner", req, inner).ok())
            return 3;
        close(file.fd);
        close(inner.fd);
        if (!txfs::rollback(*tx).ok()) return 4;
    }
    return 0;
}
