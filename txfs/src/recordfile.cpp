// A commit record in a file of its own, for one too large for the log: written under its
// temporary name and synced, then given its final name, which the journal folder's sync decides.
// SPDX-License-Identifier: Apache-2.0
#include "recordfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "stagefile.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

std::string recordPath(const std::string& journal, const Transaction& tx, bool prepared) {
    return journal + "/" + recordName(tx, prepared);
}

Status writeRecordFile(const std::string& tmp, const std::string& bytes) {
    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return sysError(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            unlink(tmp.c_str());
            return sysError(e);
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        unlink(tmp.c_str());
        return sysError(e);
    }
    ::close(fd);
    return {};
}

Status publishRecord(const std::string& journal, const Transaction& tx) {
    std::string tmp = recordPath(journal, tx, true);
    if (::rename(tmp.c_str(), recordPath(journal, tx).c_str()) == 0) return {};
    int e = errno;
    unlink(tmp.c_str());
    return sysError(e);
}

}  // namespace txfs
