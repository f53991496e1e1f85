// Test helper for a committer stopped part-way and the processes around it. With
// VELLIS_TXFS_STOP_AT=n, `commit <dir>` stops itself at the n-th point of its commit (the engine's
// test build), and says how the commit ended once it goes on. `read <dir> <apart>` is another
// process of the user: it begins, reads `apart` (which the commit does not touch), then both
// files the commit changes, and says what it saw.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "txfs/txfs.h"

namespace {

std::string readThrough(txfs::Transaction& tx, const std::string& path) {
    txfs::OpenRequest req;
    req.read = true;
    txfs::OpenResult res;
    txfs::Status s = txfs::open(tx, path, req, res);
    if (!s.ok()) return std::string("!") + txfs::errorName(s.error) + "@" + s.path;
    std::string out = "=";
    char buf[4096];
    for (ssize_t n; (n = read(res.fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(res.fd);
    return out;
}

bool put(txfs::Transaction& tx, const std::string& path, const std::string& data) {
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::CreateAlways;
    txfs::OpenResult res;
    if (!txfs::open(tx, path, req, res).ok()) return false;
    bool whole = write(res.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(res.fd);
    return whole;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "commit") == 0) {
        std::string dir = argv[2];
        auto tx = txfs::begin(0, "stopped");
        if (!tx || !put(*tx, dir + "/a", "new a") || !put(*tx, dir + "/b", "new b")) return 3;
        txfs::Status s = txfs::commit(*tx);
        printf("commit %s\n", txfs::errorName(s.error));
        return s.ok() ? 0 : 4;
    }
    if (argc >= 4 && strcmp(argv[1], "read") == 0) {
        std::string dir = argv[2];
        auto tx = txfs::begin(0, "reader");
        if (!tx) return 3;
        printf("began\n");
        fflush(stdout);
        printf("apart %s\n", readThrough(*tx, argv[3]).c_str());
        fflush(stdout);
        printf("touched %s %s\n", readThrough(*tx, dir + "/a").c_str(), readThrough(*tx, dir + "/b").c_str());
        return 0;
    }
    return 2;
}
