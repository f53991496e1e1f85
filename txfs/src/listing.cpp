// Reading the view: an entry's facts and a directory's entries as the transaction sees them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine.h"

namespace txfs {
namespace {

void applyMeta(const Transaction& tx, const std::string& phys, Info& info) {
    auto m = tx.meta.find(phys);
    if (m == tx.meta.end()) return;
    if (m->second.mode) info.mode = *m->second.mode;
    if (m->second.flags) info.flags = *m->second.flags;
    if (m->second.mtime) info.mtime = *m->second.mtime;
}

std::string join(const std::string& dir, const std::string& leaf) { return dir == "/" ? "/" + leaf : dir + "/" + leaf; }

}  // namespace

Status stat(Transaction& tx, const std::string& path, Info& out) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r);
    out = Info{};
    fillInfo(r.st, out);
    out.flags = flagsOf(r.phys, r.st);
    if (!r.priv) applyMeta(tx, r.phys, out);
    return {};
}

Status listLocked(Transaction& tx, const std::string& path, std::vector<DirEntry>& out, bool namesOnly) {
    out.clear();
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r);
    if (!S_ISDIR(r.st.st_mode)) return {Error::NotDirectory, ENOTDIR};

    int dfd = ::open(r.phys.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return sysError(errno);
    DIR* d = fdopendir(dfd);
    if (!d) {
        int e = errno;
        ::close(dfd);
        return sysError(e);
    }
    std::string prefix = path == "/" ? "/" : path + "/";
    bool plain = tx.overlay.empty();
    std::string childView = prefix;
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        if (n[0] == '.' && isStagedName(n)) continue;
        if (!plain) {
            childView.resize(prefix.size());
            childView += n;
            if (tx.overlay.count(childView)) continue;  // the overlay says what is there
        }
        DirEntry e;
        e.name = n;
        if (namesOnly) {
            out.push_back(std::move(e));
            return closedir(d), Status{};  // one entry is enough to know it is not empty
        }
        struct stat st;
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        fillInfo(st, e.info);
        std::string phys = join(r.phys, e.name);
        e.info.flags = readFlags(phys, nullptr);
        if (!r.priv) applyMeta(tx, phys, e.info);
        out.push_back(std::move(e));
    }
    closedir(d);

    for (auto it = tx.overlay.lower_bound(prefix);
         it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper
        if (it->second.deleted) continue;
        struct stat st;
        if (lstat(it->second.phys.c_str(), &st) != 0) continue;
        DirEntry e;
        e.name = it->first.substr(prefix.size());
        if (namesOnly) {
            out.push_back(std::move(e));
            return {};
        }
        fillInfo(st, e.info);
        e.info.flags = readFlags(it->second.phys, nullptr);
        if (!it->second.priv) applyMeta(tx, it->second.phys, e.info);
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return {};
}

Status list(Transaction& tx, const std::string& path, std::vector<DirEntry>& out) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return listLocked(tx, path, out, false);
}

}  // namespace txfs
