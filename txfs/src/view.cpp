// The transaction's view: resolving a view path through the overlay to where the entry lives,
// and reading an entry's facts (the attribute flags are flagcache.cpp's).
#include "view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "flags.h"
#include "invariants.h"
#include "opening.h"
#include "paths.h"
#include "stagefile.h"
#include "staging.h"
#include "sysio.h"
#include "transaction.h"

namespace txfs {

void assignParent(std::string& out, const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos)
        out.assign(1, '/');
    else
        out.assign(path, 0, slash);
}

std::string parentOf(const std::string& path) {
    std::string parent;
    assignParent(parent, path);
    return parent;
}

std::string leafOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Absolute, normalised ("/a/b", no ".", "..", empty components or trailing slash), and free of
// staged names.
bool validPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/' || path.find('\0') != std::string::npos) return false;
    static const std::string_view staged = stagedPrefix();
    std::string_view all(path);
    size_t start = 1;
    while (start <= all.size()) {
        size_t end = all.find('/', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view comp = all.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == ".." || comp.starts_with(staged)) return false;
        start = end + 1;
    }
    return true;
}

// Staged entries are looked at through what the engine kept of them.
static void lookAt(Transaction& tx, Resolved& r) {
    if ((r.own ? reachLstat(reach(tx, r), &r.st) : lookOnce(tx, r.physical, &r.st)) == 0) {
        r.exists = true;
        return;
    }
    if (errno == ENOTDIR) {
        r.parentMissing = true;
        return;
    }
    if (errno != ENOENT) {
        // A path too long reads as one that is not there, as a Windows caller past MAX_PATH
        // sees it; other failures (no search permission, a loop of links) say what they are.
        r.parentMissing = true;
        if (errno != ENAMETOOLONG) r.err = errno;
        return;
    }
    struct stat pst;
    if (!r.own) {
        // The parent of a committed path, spelt in a buffer of the thread's: a query of a missing
        // entry allocates nothing.
        thread_local std::string parent;
        assignParent(parent, r.physical);
        // The folder the open just reached without a link is one; otherwise links are followed.
        if (tx.looking && lookOnce(tx, parent, &pst) == 0 && S_ISDIR(pst.st_mode)) return;
        if (stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) r.parentMissing = true;
        return;
    }
    Reach parent = reach(tx, parentOf(r.physical));
    if (parent.err || stat(parent.path.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) r.parentMissing = true;
}

int lookOnce(Transaction& tx, const std::string& path, struct stat* st) {
    if (!tx.looking) return lstat(path.c_str(), st);
    if (auto it = tx.looked.find(path); it != tx.looked.end()) {
        if (!it->second) {
            errno = ENOENT;
            return -1;
        }
        *st = *it->second;
        return 0;
    }
    // The folder held open is what its path named a moment ago, reached without a link.
    int r = tx.plainFolderFd >= 0 && path == tx.plainFolder ? fstat(tx.plainFolderFd, st) : lstat(path.c_str(), st);
    if (r == 0)
        tx.looked.emplace(path, *st);
    else if (errno == ENOENT)
        tx.looked.emplace(path, std::nullopt);
    return r;
}

void beginLooks(Transaction& tx) {
    endLooks(tx);
    tx.looking = true;
}

void endLooks(Transaction& tx) {
    tx.looking = false;
    tx.looked.clear();
    closePlace(tx, tx.plainFolder, tx.plainFolderFd);
    tx.plainFolderFd = -1;
}

// Every overlay key that names the path or one of its parents sorts between that key and the path,
// so it is a prefix of the greatest key not above the path: no longer key needs looking up.
static size_t overlayBound(const Transaction& tx, const std::string& path) {
    auto above = tx.overlay.upper_bound(path);
    if (above == tx.overlay.begin()) return 0;
    const std::string& key = std::prev(above)->first;
    size_t n = std::min(key.size(), path.size()), common = 0;
    while (common < n && key[common] == path[common]) ++common;
    return common;
}

void resolveUntouched(Transaction& tx, const std::string& path, Resolved& r) {
    r.exists = r.parentMissing = r.own = false;
    r.err = 0;
    r.st = {};
    r.physical = path;
    lookAt(tx, r);
}

void resolve(Transaction& tx, const std::string& path, Resolved& r) {
    TXFS_ASSERT(heldHere(tx.mutex));
    size_t bound = path == "/" ? 0 : overlayBound(tx, path);
    if (bound == 0) return resolveUntouched(tx, path, r);
    r.exists = r.parentMissing = r.own = false;
    r.err = 0;
    r.st = {};
    r.physical.clear();
    r.physical.reserve(path.size());
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        bool last = end == std::string::npos;
        if (last) end = path.size();
        if (end > bound) {
            r.physical.append(path, start - 1, std::string::npos);
            break;
        }
        auto it = tx.overlay.find(std::string_view(path.data(), end));
        if (it != tx.overlay.end()) {
            if (it->second.deleted) {
                if (!last) r.parentMissing = true;
                r.physical.clear();
                return;
            }
            r.physical = it->second.physical;
            r.own = it->second.own;
        } else {
            r.physical.append(std::string_view(path).substr(start - 1, end - start + 1));
        }
        start = end + 1;
    }
    if (r.physical.empty()) r.physical.assign(1, '/');
    // A missing leaf under a deleted-then-recreated parent is checked in the parent's physical
    // place, which lookAt does.
    lookAt(tx, r);
}

Resolved resolve(Transaction& tx, const std::string& path) {
    Resolved r;
    resolve(tx, path, r);
    return r;
}

Status tooManyLinks(const std::string& path) { return Status{Error::Io, ELOOP}.about(path); }

// Whether a view path below the committed tree's folders needs no walk: none of its folders is in
// the overlay, and the kernel reaches its parent without meeting a symbolic link.
static bool plainFolders(Transaction& tx, const std::string& path, bool query) {
    size_t lastSlash = path.rfind('/');
    if (lastSlash == 0) return true;
    size_t bound = overlayBound(tx, path);
    for (size_t end = path.find('/', 1); end != std::string::npos && end <= std::min(bound, lastSlash);
         end = path.find('/', end + 1))
        if (tx.overlay.count(std::string_view(path.data(), end))) return false;
    std::string_view parent(path.data(), lastSlash);
    // Queries one after another in one folder look at the kernel's side of it once.
    if (query && tx.plainFolder == parent) return true;
    // An open that changes something makes its entry in this very folder: it is kept open for it,
    // or the descriptor kept since an earlier new entry there is taken.
    bool keep = tx.looking && !query;
    closePlace(tx, tx.plainFolder, tx.plainFolderFd);
    tx.plainFolderFd = -1;
    tx.plainFolder.assign(parent);
    tx.looked.erase(tx.plainFolder);  // from now on it is looked at through what is opened
    if (keep && lookAtKeptFolder(tx)) return true;
    bool readable = keep;
    int fd = openFolderNoLinks(tx.plainFolder, readable);
    if (fd >= 0) {
        if (keep) {
            tx.plainFolderFd = fd;
            tx.readableFolderFd = readable ? fd : -1;
        } else {
            ::close(fd);
        }
        return true;
    }
    tx.plainFolder.clear();
    // Missing folders are reported by the resolution that follows; a loop or a link needs the
    // walk, and so does a kernel (or a filter) without openat2.
    return errno == ENOENT || errno == ENOTDIR;
}

bool untouchedForQuery(Transaction& tx, const std::string& path) {
    size_t lastSlash = path.rfind('/');
    if (lastSlash == 0 || lastSlash == std::string::npos) return false;
    std::string_view folder(path.data(), lastSlash);
    if (tx.untouchedAt != tx.overlay.gained()) {
        tx.untouched.clear();
        tx.untouchedAt = tx.overlay.gained();
    }
    if (tx.untouched.find(folder) != tx.untouched.end()) return true;
    // Not known yet: the folder must be found plain by the kernel (not merely missing), and the
    // overlay must hold nothing at or above it (plainFolders looks) nor below it. As plainFolder
    // does for one folder, the set trusts the kernel's side of what it holds from then on: a
    // folder made a link from outside meanwhile is met as the kernel resolves it.
    if (!plainFolders(tx, path, true) || tx.plainFolder != folder) return false;
    std::string below(folder);
    below += '/';
    auto next = tx.overlay.lower_bound(below);
    if (next != tx.overlay.end() && next->first.starts_with(below)) return false;
    if (tx.untouched.size() >= 4096) tx.untouched.clear();  // a bound on what a long scan keeps
    tx.untouched.emplace(folder);
    return true;
}

Status resolveFolders(Transaction& tx, std::string& path, bool query) {
    if (!foldersMayNeedResolving(tx, path, query) || plainFolders(tx, path, query)) return {};
    int links = 0;
    size_t end = path.find('/', 1);
    while (end != std::string::npos) {
        std::string folder = path.substr(0, end);
        Resolved r = resolve(tx, folder);
        if (!r.exists || !(S_ISLNK(r.st.st_mode) || S_ISDIR(r.st.st_mode))) return {};
        if (S_ISDIR(r.st.st_mode)) {
            end = path.find('/', end + 1);
            continue;
        }
        // The kernel's limit on links met in one resolution.
        std::string target;
        if (++links > 40) return tooManyLinks(path);
        if (!linkTarget(tx, folder, r, target)) return sysError(errno).about(folder);
        std::string rest = path.substr(end);
        path = target == "/" ? rest : target + rest;
        if (!validPath(path)) return {Error::InvalidName, EINVAL};
        // The target may itself pass through links: walked again from the top.
        end = path.find('/', 1);
    }
    return {};
}

Status missingStatus(const Resolved& r) {
    if (r.err) return sysError(r.err);
    return {r.parentMissing ? Error::PathNotFound : Error::NotFound, ENOENT};
}

Status missingStatus(const Resolved& r, const std::string& path) {
    return missingStatus(r).about(r.parentMissing && !r.err ? parentOf(path) : path);
}

std::string viewPathOf(const Transaction& tx, const std::string& physical) {
    // The node whose staged entry is the longest start of `physical` shows it.
    const std::string* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [path, node] : tx.overlay) {
        const std::string& at = node.physical;
        if (node.deleted || !node.own || at.size() < bestLength || physical.compare(0, at.size(), at) != 0) continue;
        if (physical.size() == at.size() || physical[at.size()] == '/') {
            best = &path;
            bestLength = at.size();
        }
    }
    if (best) return *best + physical.substr(bestLength);
    // Shown nowhere (removed again in the view): the committed folder above its first staged name.
    size_t staged = physical.find(std::string("/") + stagedPrefix());
    if (staged == std::string::npos) return physical;
    return staged == 0 ? "/" : physical.substr(0, staged);
}

void fillInfo(const struct stat& st, Info& out) {
    out.isDirectory = S_ISDIR(st.st_mode);
    out.isSymlink = S_ISLNK(st.st_mode);
    out.mode = st.st_mode & 07777;
    out.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    out.mtime = st.st_mtim;
    out.atime = st.st_atim;
    out.ctime = st.st_ctim;
}

}  // namespace txfs
