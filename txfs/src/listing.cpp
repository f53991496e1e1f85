// Reading the view: an entry's facts and a directory's entries as the transaction sees them.
#include "listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "flags.h"
#include "opening.h"
#include "paths.h"
#include "shared.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"
#include "view.h"

namespace txfs {

namespace {

void applyMeta(const Transaction& tx, const std::string& physical, Info& info) {
    auto m = tx.meta.find(physical);
    if (m != tx.meta.end()) m->second.applyTo(info);
}

// What a resolved entry looks like in the view.
void viewInfo(const Transaction& tx, const Resolved& r, const struct timespec& lookedAt, Info& out) {
    out = Info{};
    fillInfo(r.st, out);
    if (r.own) {
        // A staged entry is reached through what the engine kept of it.
        Reach at = reach(tx, r);
        out.flags = readFlags(at.path, nullptr, at.fd >= 0);
    } else {
        out.flags = flagsOf(r.physical, r.st, lookedAt);
        applyMeta(tx, r.physical, out);
    }
}

// What a query resolves to and the path it walks, kept by the thread, so that their room stays
// from one query to the next and a query costs no allocation; what an unusually long path took is
// given back at the next. Nothing a query calls queries again.
struct QueryRoom {
    Resolved r;
    std::string walked;
};

QueryRoom& queryRoom() {
    thread_local QueryRoom room;
    if (room.r.physical.capacity() > 4096) std::string().swap(room.r.physical);
    if (room.walked.capacity() > 4096) std::string().swap(room.walked);
    return room;
}

}  // namespace

Status stat(Transaction& tx, const std::string& path, Info& out) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    return consistently(true, {path}, [&]() -> Status {
        struct timespec lookedAt = flagClock();
        QueryRoom& room = queryRoom();
        Resolved& r = room.r;
        if (!foldersMayNeedResolving(tx, path, true) || untouchedForQuery(tx, path)) {
            resolveUntouched(tx, path, r);
        } else {
            room.walked = path;
            if (Status s = resolveFolders(tx, room.walked, true); !s.ok()) return s;
            resolve(tx, room.walked, r);
        }
        if (!r.exists) return missingStatus(r);
        viewInfo(tx, r, lookedAt, out);
        return {};
    });
}

Status statTarget(Transaction& tx, const std::string& path, bool allowDirectory, Info& out) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(true, {path}, [&]() -> Status {
        QueryRoom& room = queryRoom();
        std::string& walked = room.walked;
        const std::string* at = &path;
        for (int depth = 0;; ++depth) {
            if (!validPath(*at)) return {Error::InvalidName, EINVAL};
            bool untouched = !foldersMayNeedResolving(tx, *at, true) || untouchedForQuery(tx, *at);
            if (!untouched) {
                if (at != &walked) walked = *at;
                if (Status s = resolveFolders(tx, walked, true); !s.ok()) return s;
                at = &walked;
            }
            struct timespec lookedAt = flagClock();
            Resolved& r = room.r;
            if (untouched)
                resolveUntouched(tx, *at, r);
            else
                resolve(tx, *at, r);
            if (!r.exists) return missingStatus(r);
            if (S_ISLNK(r.st.st_mode)) {
                // As an open does: the link is followed as the transaction sees what it names.
                std::string target;
                if (depth >= 40) return tooManyLinks(path);
                if (!linkTarget(tx, *at, r, target)) return sysError(errno).about(path);
                walked = std::move(target);
                at = &walked;
                continue;
            }
            if (S_ISDIR(r.st.st_mode) && !allowDirectory) return {Error::AccessDenied, EISDIR};
            viewInfo(tx, r, lookedAt, out);
            return {};
        }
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

// What the find data needs of an entry, and what the flag cache needs to know it again.
constexpr unsigned kListedFields =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME;

struct timespec timeOf(const struct statx_timestamp& t) {
    struct timespec out;
    out.tv_sec = static_cast<time_t>(t.tv_sec);
    out.tv_nsec = static_cast<long>(t.tv_nsec);
    return out;
}

void fillInfo(const struct statx& sx, Info& out) {
    out.isDirectory = S_ISDIR(sx.stx_mode);
    out.isSymlink = S_ISLNK(sx.stx_mode);
    out.mode = sx.stx_mode & 07777;
    out.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    out.mtime = timeOf(sx.stx_mtime);
    out.atime = timeOf(sx.stx_atime);
    out.ctime = timeOf(sx.stx_ctime);
}

uint32_t addName(Listing& out, const char* name, size_t length) {
    uint32_t at = static_cast<uint32_t>(out.names.size());
    out.names.append(name, length + 1);  // with its NUL
    return at;
}

// Names are unique in a listing, so sorting them by their bytes gives one order however it is
// done: sort small records that point at the names, then move each entry once.
void sortByName(Listing& l) {
    struct Key {
        const char* name;
        uint32_t index;
    };
    std::vector<Key> keys(l.entries.size());
    for (uint32_t i = 0; i < keys.size(); ++i) keys[i] = Key{l.nameOf(l.entries[i]), i};
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return std::strcmp(a.name, b.name) < 0; });
    std::vector<Listing::Entry> sorted;
    sorted.reserve(l.entries.size());
    for (const Key& k : keys) sorted.push_back(l.entries[k.index]);
    l.entries.swap(sorted);
}

// The view's entries of a directory; with namesOnly, at most one, and without their facts.
Status gather(Transaction& tx, std::string path, Listing& out, bool namesOnly) {
    out.names.clear();
    out.entries.clear();
    if (!validPath(path)) return {Error::InvalidName, EINVAL};
    if (Status s = resolveFolders(tx, path, true); !s.ok()) return s;
    Resolved r = resolve(tx, path);
    if (!r.exists) return missingStatus(r);
    // Listing a link lists the directory it names, as the transaction sees it.
    if (Status s = followLinks(tx, path, r, true); !s.ok()) return s;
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
    std::string physPrefix = r.physical == "/" ? "/" : r.physical + "/";
    auto overrides = r.own ? decltype(childrenOf(tx.meta, physPrefix)){} : childrenOf(tx.meta, physPrefix);
    std::string namePrefix = r.own ? at.path + "/" : physPrefix;
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        if (n[0] == '.' && isStagedName(n)) {
            if (!r.own) removeIfLeftByDead(dfd, n);
            continue;
        }
        size_t length = std::strlen(n);
        if (!inOverlay.empty() && inOverlay.count(std::string_view(n, length))) continue;  // the overlay says
        Listing::Entry e;
        if (namesOnly) {
            e.name = addName(out, n, length);
            e.length = static_cast<uint32_t>(length);
            out.entries.push_back(e);
            return closedir(d), Status{};  // one entry is enough to know it is not empty
        }
        struct timespec lookedAt = flagClock();
        struct statx sx;
        if (statx(dfd, n, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kListedFields, &sx) != 0) continue;  // gone meanwhile
        fillInfo(sx, e.info);
        FlagKey key{(sx.stx_dev_major << 20) | (sx.stx_dev_minor & 0xFFFFF), sx.stx_ino, e.info.ctime};
        e.info.flags = flagsAt(dfd, n, namePrefix, sx.stx_mode, key, lookedAt);
        if (!overrides.empty())
            if (auto m = overrides.find(std::string_view(n, length)); m != overrides.end()) m->second->applyTo(e.info);
        e.name = addName(out, n, length);
        e.length = static_cast<uint32_t>(length);
        out.entries.push_back(e);
    }
    closedir(d);

    for (auto it = tx.overlay.lower_bound(prefix);
         it != tx.overlay.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper
        if (it->second.deleted) continue;
        Reach child = it->second.own ? reach(tx, it->second.physical) : Reach{it->second.physical};
        struct stat st;
        if (reachLstat(child, &st) != 0) continue;
        Listing::Entry e;
        std::string_view leaf = std::string_view(it->first).substr(prefix.size());
        e.name = addName(out, leaf.data(), leaf.size());
        e.length = static_cast<uint32_t>(leaf.size());
        if (namesOnly) {
            out.entries.push_back(e);
            return {};
        }
        fillInfo(st, e.info);
        e.info.flags = readFlags(child.path, nullptr, child.fd >= 0);
        if (!it->second.own) applyMeta(tx, it->second.physical, e.info);
        out.entries.push_back(e);
    }
    sortByName(out);
    return {};
}

}  // namespace

Status listInTx(Transaction& tx, const std::string& path, std::vector<DirEntry>& out, bool namesOnly) {
    out.clear();
    Listing listing;
    Status s = gather(tx, path, listing, namesOnly);
    out.reserve(listing.entries.size());
    for (const Listing::Entry& e : listing.entries) out.push_back(DirEntry{listing.nameOf(e), e.info});
    return s;
}

Status list(Transaction& tx, const std::string& path, Listing& out) {
    std::lock_guard<std::mutex> lock(tx.mutex);
    if (Status s = checkActive(tx); !s.ok()) return s;
    return consistently(true, {path}, [&] { return gather(tx, path, out, false); });
}

}  // namespace txfs
