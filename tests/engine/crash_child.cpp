// Test helper: runs one transaction of many changes under a root directory and commits it.
// The crash tests run it with VELLIS_TXFS_CRASH_AT=n so that it dies at the n-th commit point.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "random_script.h"
#include "txfs/txfs.h"

static bool ok(const txfs::Status& s, const char* what) {
    if (!s.ok()) fprintf(stderr, "%s: %s\n", what, txfs::errorName(s.error));
    return s.ok();
}

static bool writeNew(txfs::Transaction& tx, const std::string& path, const std::string& data,
                     txfs::Disposition d = txfs::Disposition::CreateAlways) {
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = d;
    txfs::OpenResult res;
    if (!ok(txfs::open(tx, path, req, res), path.c_str())) return false;
    bool good = write(res.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(res.fd);
    return good;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    std::string root = argv[1];
    if (argc == 3) {
        // A random script of the given seed instead of the fixed one.
        auto tx = txfs::begin(0, "crash");
        randomscript::run(static_cast<unsigned>(atoi(argv[2])), 30, tx.get(), root);
        return ok(txfs::commit(*tx), "commit") ? 0 : 4;
    }
    auto tx = txfs::begin(0, "crash");
    bool good = tx && writeNew(*tx, root + "/new1", "one") && writeNew(*tx, root + "/existing", "changed") &&
                ok(txfs::makeDirectory(*tx, root + "/newdir"), "mkdir") &&
                writeNew(*tx, root + "/newdir/inner", "inner") &&
                ok(txfs::removeFile(*tx, root + "/doomed"), "unlink") &&
                ok(txfs::rename(*tx, root + "/olddir", root + "/moveddir"), "rename dir") &&
                writeNew(*tx, root + "/moveddir/f", "moved and changed") &&
                ok(txfs::copy(*tx, root + "/existing", root + "/copy", false), "copy") &&
                ok(txfs::setAttributes(*tx, root + "/plain", {true, false, true, 0x2}), "attrs");
    struct timespec t = {1000000000, 0};
    good = good && ok(txfs::setModifiedTime(*tx, root + "/timed", t), "time");
    if (!good) return 3;
    if (!ok(txfs::commit(*tx), "commit")) return 4;
    return 0;
}
