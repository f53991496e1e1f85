// Reading the view: an entry's facts and a directory's entries as the transaction sees them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "engine.h"

namespace txfs {
namespace {

void applyOverride(const MetaOverride& m, Info& info) {
    if (m.mode) info.mode = *m.mode;
    if (m.flags) info.flags = *m.flags;
    if (m.mtime) info.mtime = *m.mtime;
}

void applyMeta(const Transaction& tx, const std::string& phys, Info& info) {
    auto m = tx.meta.find(phys);
    if (m != tx.meta.end()) applyOverride(m->second, info);
}

}  // namespace

Status stat(Transaction& tx, const std::string& path, Info& out) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    return consistently(true, {path}, [&]() -> Status {
        Resolved r = resolve(tx, path);
        if (!r.exists) return missingStatus(r);
        out = Info{};
        fillInfo(r.st, out);
        if (r.priv) {
            Reach at = reach(tx, r);
            out.flags = readFlags(at.path, nullptr, at.fd >= 0);
        } else {
            out.flags = flagsOf(r.phys, r.st);
        }
        if (!r.priv) applyMeta(tx, r.phys, out);
        return {};
    });
}

namespace {

// The leaf names directly below `prefix` (which ends in '/') among a map's keys.
template <typename Map>
std::unordered_map<std::string_view, const typename Map::mapped_type*> childrenOf(const Map& map,
                                                                                  const std::string& prefix) {
    std::unordered_map<std::string_view, const typename Map::mapped_type*> children;
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        std::string_view leaf = std::string_view(it->first).substr(prefix.size());
        if (leaf.find('/') == std::string_view::npos) children.emplace(leaf, &it->second);
    }
    return children;
}

// Names are unique in a listing, so the order is the same however they are sorted; sorting
// positions and moving each entry once is cheaper than swapping whole entries.
void sortByName(std::vector<DirEntry>& entries) {
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    for (uint32_t i : order) sorted.push_back(std::move(entries[i]));
    entries.swap(sorted);
}

}  // namespace

Status listLocked(Transaction& tx, const std::string& path, std::vector<DirEntry>& out, bool namesOnly) {
    out.clear();
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r);
    if (!S_ISDIR(r.st.st_mode)) return {Error::NotDirectory, ENOTDIR};

    // A staged directory, and its entries' flags below, are reached through what the engine kept.
    Reach at = reach(tx, r);
    int dfd = reachOpen(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return sysError(errno);
    DIR* d = fdopendir(dfd);
    if (!d) {
        int e = errno;
        ::close(dfd);
        return sysError(e);
    }
    std::string prefix = path == "/" ? "/" : path + "/";
    // What the overlay and the overrides say about this directory's children, looked up once.
    auto inOverlay = childrenOf(tx.overlay, prefix);
    std::string physPrefix = r.phys == "/" ? "/" : r.phys + "/";
    auto overrides = r.priv ? decltype(childrenOf(tx.meta, physPrefix)){} : childrenOf(tx.meta, physPrefix);
    std::string namePrefix = r.priv ? at.path + "/" : physPrefix;
    std::string phys = namePrefix;
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        if (n[0] == '.' && isStagedName(n)) continue;
        if (!inOverlay.empty() && inOverlay.count(n)) continue;  // the overlay says what is there
        DirEntry e;
        e.name = n;
        if (namesOnly) {
            out.push_back(std::move(e));
            return closedir(d), Status{};  // one entry is enough to know it is not empty
        }
        struct stat st;
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        fillInfo(st, e.info);
        phys.resize(namePrefix.size());
        phys += e.name;
        e.info.flags = readFlagsAt(dfd, n, phys);
        if (!overrides.empty())
            if (auto m = overrides.find(e.name); m != overrides.end()) applyOverride(*m->second, e.info);
        out.push_back(std::move(e));
    }
    closedir(d);

    for (auto it = tx.overlay.lower_bound(prefix);
         it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper
        if (it->second.deleted) continue;
        Reach child = it->second.priv ? reach(tx, it->second.phys) : Reach{it->second.phys};
        struct stat st;
        if (reachLstat(child, &st) != 0) continue;
        DirEntry e;
        e.name = it->first.substr(prefix.size());
        if (namesOnly) {
            out.push_back(std::move(e));
            return {};
        }
        fillInfo(st, e.info);
        e.info.flags = readFlags(child.path, nullptr, child.fd >= 0);
        if (!it->second.priv) applyMeta(tx, it->second.phys, e.info);
        out.push_back(std::move(e));
    }
    sortByName(out);
    return {};
}

Status list(Transaction& tx, const std::string& path, std::vector<DirEntry>& out) {
    std::lock_guard<std::mutex> lock(tx.mu);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(true, {path}, [&] { return listLocked(tx, path, out, false); });
}

}  // namespace txfs
