// The power-cut model: durable state per node, kept up to date from the calls the seam sees, and
// put back on disk at a cut.
#include "powercut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

namespace powercut {
namespace {

char kindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 'o';
}

std::string parentOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string leafOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::map<std::string, std::string> readXattrs(int fd) {
    std::map<std::string, std::string> out;
    char names[4096];
    ssize_t n = flistxattr(fd, names, sizeof names);
    for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
        const char* name = names + i;
        if (strncmp(name, "user.", 5) != 0) continue;
        char value[4096];
        ssize_t v = fgetxattr(fd, name, value, sizeof value);
        if (v >= 0) out[name] = std::string(value, static_cast<size_t>(v));
    }
    return out;
}

std::map<std::string, std::string> xattrsOfPath(const std::string& path) {
    std::map<std::string, std::string> out;
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1)
        if (strncmp(names + i, "user.", 5) == 0) out[names + i] = "";
    return out;
}

// The entries of `dir` but for . and .., read in full before a caller moves or removes any of them;
// none where the directory cannot be opened.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

void removeBelow(const std::string& dir) {
    for (const std::string& n : namesIn(dir)) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            chmod(p.c_str(), 0700);
            removeBelow(p);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
}

bool isRename(const seam::Call& c) {
    return strcmp(c.fn, "rename") == 0 || strcmp(c.fn, "renameat") == 0 || strcmp(c.fn, "renameat2") == 0;
}

bool creates(const seam::Call& c) {
    if (strcmp(c.fn, "open") == 0 || strcmp(c.fn, "openat") == 0)
        return (c.flags & O_CREAT) != 0 && (c.flags & O_TMPFILE) != O_TMPFILE;
    return strcmp(c.fn, "mkdir") == 0 || strcmp(c.fn, "mkdirat") == 0 || strcmp(c.fn, "symlink") == 0 ||
           strcmp(c.fn, "symlinkat") == 0 || strcmp(c.fn, "mknod") == 0 || strcmp(c.fn, "mknodat") == 0;
}

}  // namespace

Disk::Disk(std::vector<std::string> roots, std::string spare) : spare_(std::move(spare)) {
    seam::Suspend quiet;
    mkdir(spare_.c_str(), 0700);
    removeBelow(spare_);
    mkdir((spare_ + "/grave").c_str(), 0700);
    restart(roots);
    struct stat sp;
    if (lstat(spare_.c_str(), &sp) != 0) fprintf(stderr, "powercut: no spare directory %s\n", spare_.c_str());
    for (const auto& [r, id] : roots_) {
        struct stat st;
        if (lstat(r.c_str(), &st) == 0 && st.st_dev != sp.st_dev)
            fprintf(stderr, "powercut: %s is not on the file system of %s\n", r.c_str(), spare_.c_str());
    }
}

// Everything under the roots as it is now is durable.
void Disk::restart(const std::vector<std::string>& roots) {
    roots_.clear();
    nodes_.clear();
    ids_.clear();
    moves_.clear();
    for (const std::string& r : roots) {
        struct stat st;
        if (lstat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "powercut: root %s is not a directory\n", r.c_str());
            continue;
        }
        uint64_t id = fresh(st);
        roots_.emplace_back(r, id);
        snapshotTree(id, r);
    }
}

bool Disk::watched(const std::string& path) const {
    for (const auto& [r, id] : roots_)
        if (path == r || path.compare(0, r.size() + 1, r + "/") == 0) return true;
    return false;
}

uint64_t Disk::fresh(const struct stat& st) {
    uint64_t id = next_++;
    nodes_[id].kind = kindOf(st);
    nodes_[id].mode = st.st_mode & 07777;
    ids_[{st.st_dev, st.st_ino}] = id;
    return id;
}

uint64_t Disk::idOf(const struct stat& st) {
    auto it = ids_.find({st.st_dev, st.st_ino});
    return it != ids_.end() ? it->second : fresh(st);
}

// The journal's lock table says which live process holds what: after a boot none is alive, and a
// table of zeros means the same as any other. Its length alone is kept, or its 16 MiB would be
// read at every look and written back at every cut.
static bool holdsOnlyLiveState(const std::string& path) {
    char real[PATH_MAX];
    ssize_t n = readlink(path.c_str(), real, sizeof real - 1);
    std::string name = n > 0 ? std::string(real, static_cast<size_t>(n)) : path;
    return name.size() >= 10 && name.compare(name.size() - 10, 10, "/locktable") == 0;
}

// Makes the node's current state (read from `path`, which may be a /proc/self/fd link) durable:
// its content always, its mode, attributes and time when withMetadata.
void Disk::capture(uint64_t id, const std::string& path, const struct stat& st, bool withMetadata) {
    Node& n = nodes_[id];
    n.kind = kindOf(st);
    if (withMetadata || !n.durable) {
        n.mode = st.st_mode & 07777;
        n.mtime = st.st_mtim;
    }
    if (n.kind == 'l') {
        char target[4096];
        ssize_t len = readlink(path.c_str(), target, sizeof target);
        n.data = len > 0 ? std::string(target, static_cast<size_t>(len)) : "";
    } else if (n.kind == 'f' && holdsOnlyLiveState(path)) {
        n.data.clear();
        n.zeros = st.st_size;
    } else if (n.kind == 'f' || n.kind == 'd') {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (n.kind == 'd' ? O_DIRECTORY : 0));
        if (fd >= 0) {
            if (n.kind == 'f') n.data = readAll(fd);
            if (withMetadata || !n.durable) n.xattrs = readXattrs(fd);
            ::close(fd);
        }
    }
    n.durable = true;
}

void Disk::snapshotTree(uint64_t id, const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    capture(id, path, st, true);
    if (!S_ISDIR(st.st_mode)) return;
    for (const std::string& name : namesIn(path)) {
        std::string child = path + "/" + name;
        struct stat cs;
        if (lstat(child.c_str(), &cs) != 0) continue;
        uint64_t cid = idOf(cs);
        nodes_[id].entries[name] = cid;
        snapshotTree(cid, child);
    }
}

// The directory's current table becomes its durable one; an entry new to the durable image brings
// its node in as it is (a file never synced: empty).
void Disk::syncDirectory(uint64_t id, const std::string& path) {
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    struct stat ds;
    fstat(dfd, &ds);
    std::map<std::string, uint64_t> table;
    DIR* d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat cs;
        if (fstatat(dirfd(d), e->d_name, &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
        uint64_t cid = idOf(cs);
        Node& c = nodes_[cid];
        if (!c.durable) {
            c.kind = kindOf(cs);
            c.mode = cs.st_mode & 07777;
            c.mtime = cs.st_mtim;
            c.data.clear();
            if (c.kind == 'l') {
                char target[4096];
                ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target);
                if (len > 0) c.data.assign(target, static_cast<size_t>(len));
            }
            c.durable = true;
        }
        table[e->d_name] = cid;
    }
    Node& n = nodes_[id];
    n.kind = 'd';
    n.entries.swap(table);
    n.mode = ds.st_mode & 07777;
    n.mtime = ds.st_mtim;
    n.xattrs = readXattrs(dirfd(d));
    n.durable = true;
    closedir(d);
    applyMoves(id);
}

// A rename that touched `dir` is durable as a whole now, and so is every earlier rename of the
// same node: their other halves reach the durable tables of the other directories.
void Disk::applyMoves(uint64_t dir) {
    std::set<uint64_t> touched;
    for (const Move& m : moves_)
        if (m.fromDir == dir || m.toDir == dir) touched.insert(m.node);
    for (uint64_t node : touched) {
        size_t last = 0;
        for (size_t i = 0; i < moves_.size(); ++i)
            if (moves_[i].node == node && (moves_[i].fromDir == dir || moves_[i].toDir == dir)) last = i;
        std::vector<Move> kept;
        for (size_t i = 0; i < moves_.size(); ++i) {
            const Move& m = moves_[i];
            if (m.node != node || i > last) {
                kept.push_back(m);
                continue;
            }
            if (m.fromDir != dir) {
                auto& from = nodes_[m.fromDir].entries;
                auto it = from.find(m.fromName);
                if (it != from.end() && it->second == node) from.erase(it);
            }
            if (m.toDir != dir) nodes_[m.toDir].entries[m.toName] = node;
        }
        moves_.swap(kept);
    }
}

void Disk::syncEverythingBelow(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    uint64_t id = idOf(st);
    if (S_ISDIR(st.st_mode)) {
        syncDirectory(id, path);
        for (const auto& [name, child] : std::map<std::string, uint64_t>(nodes_[id].entries))
            syncEverythingBelow(path + "/" + name);
    } else {
        capture(id, path, st, true);
    }
}

void Disk::syncEverything() {
    for (const auto& [r, id] : roots_) syncEverythingBelow(r);
    moves_.clear();
}

// Keeps the inode of a file or link that a call is about to remove alive under another name.
void Disk::bury(const std::string& path) {
    std::string grave = spare_ + "/grave/" + std::to_string(++buried_);
    link(path.c_str(), grave.c_str());
}

void Disk::before(const seam::Call& c) {
    srcKnown_ = false;
    if (creates(c)) existedBefore_ = lstat(c.path.c_str(), &srcBefore_) == 0;
    if (isRename(c)) srcKnown_ = lstat(c.path.c_str(), &srcBefore_) == 0;
    struct stat st;
    bool removesName = strcmp(c.fn, "unlink") == 0 || (strcmp(c.fn, "unlinkat") == 0 && !(c.flags & AT_REMOVEDIR));
    if (removesName && watched(c.path) && lstat(c.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) bury(c.path);
    if (isRename(c) && !(c.flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) && watched(c.path2) &&
        lstat(c.path2.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && srcKnown_ &&
        (st.st_dev != srcBefore_.st_dev || st.st_ino != srcBefore_.st_ino))
        bury(c.path2);
}

// A directory that a call removes goes to the graveyard instead, as the call would have removed it:
// rmdir, and a rename over an empty directory.
bool Disk::replace(const seam::Call& c, long& result) {
    if (skipRealSyncs_ && (strcmp(c.fn, "fsync") == 0 || strcmp(c.fn, "fdatasync") == 0 ||
                           strcmp(c.fn, "syncfs") == 0 || strcmp(c.fn, "sync") == 0)) {
        struct stat st;
        result = c.fd < 0 || fstat(c.fd, &st) == 0 ? 0 : -1;  // a bad descriptor still fails
        return true;
    }
    bool removesDir = strcmp(c.fn, "rmdir") == 0 || (strcmp(c.fn, "unlinkat") == 0 && (c.flags & AT_REMOVEDIR));
    struct stat st;
    if (removesDir && watched(c.path)) {
        result = -1;
        if (lstat(c.path.c_str(), &st) != 0) return true;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return true;
        }
        if (!namesIn(c.path).empty()) {
            errno = ENOTEMPTY;
            return true;
        }
        std::string grave = spare_ + "/grave/" + std::to_string(++buried_);
        if (::rename(c.path.c_str(), grave.c_str()) != 0) return true;
        result = 0;
        return true;
    }
    struct stat src;
    if (isRename(c) && c.flags == 0 && watched(c.path2) && lstat(c.path2.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        lstat(c.path.c_str(), &src) == 0 && S_ISDIR(src.st_mode) && src.st_ino != st.st_ino) {
        std::string grave = spare_ + "/grave/" + std::to_string(++buried_);
        if (::rename(c.path2.c_str(), grave.c_str()) != 0) return false;
        result = ::rename(c.path.c_str(), c.path2.c_str());
        if (result != 0) {
            int e = errno;
            ::rename(grave.c_str(), c.path2.c_str());
            errno = e;
        }
        return true;
    }
    return false;
}

void Disk::after(const seam::Call& c) {
    if (c.result < 0 || c.injected) return;
    const char* fn = c.fn;
    if (strcmp(fn, "sync") == 0 || strcmp(fn, "syncfs") == 0) {
        syncEverything();
        ++version_;
        return;
    }
    if (strcmp(fn, "fsync") == 0 || strcmp(fn, "fdatasync") == 0) {
        if (!watched(c.path)) return;
        struct stat st;
        if (fstat(c.fd, &st) != 0) return;
        std::string through = "/proc/self/fd/" + std::to_string(c.fd);
        uint64_t id = idOf(st);
        if (S_ISDIR(st.st_mode))
            syncDirectory(id, through);
        else if (S_ISREG(st.st_mode))
            capture(id, through, st, strcmp(fn, "fsync") == 0);
        ++version_;
        return;
    }
    if (creates(c)) {
        if (!watched(c.path) || existedBefore_) return;
        struct stat st;
        bool isOpen = strcmp(fn, "open") == 0 || strcmp(fn, "openat") == 0;
        if (isOpen ? fstat(static_cast<int>(c.result), &st) != 0 : lstat(c.path.c_str(), &st) != 0) return;
        fresh(st);  // whatever node this inode number stood for before is gone
        return;
    }
    if (isRename(c) && srcKnown_ && watched(c.path) && watched(c.path2)) {
        struct stat from, to;
        if (lstat(parentOf(c.path).c_str(), &from) != 0 || lstat(parentOf(c.path2).c_str(), &to) != 0) return;
        uint64_t node = idOf(srcBefore_);
        moves_.push_back({node, idOf(from), idOf(to), leafOf(c.path), leafOf(c.path2)});
        if (c.flags & RENAME_EXCHANGE) {
            struct stat other;
            if (lstat(c.path.c_str(), &other) == 0)
                moves_.push_back({idOf(other), idOf(to), idOf(from), leafOf(c.path2), leafOf(c.path)});
        }
    }
}

// Moves every inode below `dir` (the directories last) into the pool, each under its node's number.
void Disk::gatherInto(const std::string& dir, const std::string& pool) {
    for (const std::string& n : namesIn(dir)) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            chmod(p.c_str(), 0700);
            gatherInto(p, pool);
        }
        uint64_t id = idOf(st);
        if (pool_.count(id)) {
            unlink(p.c_str());  // another name of an inode already gathered
            continue;
        }
        std::string waiting = pool + "/" + std::to_string(id);
        if (::rename(p.c_str(), waiting.c_str()) == 0)
            pool_[id] = waiting;
        else
            anomalies_.push_back("cannot gather " + p + ": " + strerror(errno));
    }
}

// Writes a file node's durable content into the emptied file `fd`.
void Disk::writeContent(int fd, const Node& n, const std::string& target) {
    if (n.zeros >= 0) {
        if (ftruncate(fd, n.zeros) != 0) anomalies_.push_back("cannot size " + target + ": " + strerror(errno));
    } else if (!n.data.empty() && write(fd, n.data.data(), n.data.size()) != static_cast<ssize_t>(n.data.size())) {
        anomalies_.push_back("short write of " + target);
    }
}

// Puts node `id` at `target` as the durable image has it: its own inode when it is still there.
void Disk::place(uint64_t id, const std::string& target) {
    const Node& n = nodes_[id];
    auto waiting = pool_.find(id);
    struct stat st;
    bool reuse = waiting != pool_.end() && lstat(waiting->second.c_str(), &st) == 0 && kindOf(st) == n.kind;
    if (reuse) {
        if (::rename(waiting->second.c_str(), target.c_str()) != 0) {
            anomalies_.push_back("cannot place " + target + ": " + strerror(errno));
            return;
        }
        pool_.erase(waiting);
        if (n.kind == 'f') {
            int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) {
                writeContent(fd, n, target);
                ::close(fd);
            }
        }
    } else if (n.kind == 'd') {
        if (mkdir(target.c_str(), 0700) != 0) anomalies_.push_back("cannot make " + target + ": " + strerror(errno));
    } else if (n.kind == 'f') {
        int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            anomalies_.push_back("cannot make " + target + ": " + strerror(errno));
            return;
        }
        writeContent(fd, n, target);
        ::close(fd);
    } else if (n.kind == 'l') {
        if (symlink(n.data.c_str(), target.c_str()) != 0)
            anomalies_.push_back("cannot make link " + target + ": " + strerror(errno));
    } else {
        anomalies_.push_back("cannot make " + target + ": neither file, directory nor link");
    }
}

void Disk::build(uint64_t dir, const std::string& path, std::vector<uint64_t>& visiting) {
    for (const auto& [name, id] : std::map<std::string, uint64_t>(nodes_[dir].entries)) {
        const Node& n = nodes_[id];
        std::string target = path + "/" + name;
        if (std::find(visiting.begin(), visiting.end(), id) != visiting.end()) {
            anomalies_.push_back("directory " + target + " is its own ancestor in the durable image");
            continue;
        }
        auto first = placed_.find(id);
        if (first != placed_.end()) {
            // A second name of one node: a hard link for a file; a real file system never shows a
            // directory under two names.
            if (n.kind == 'd' || link(first->second.c_str(), target.c_str()) != 0)
                anomalies_.push_back(target + " is also " + first->second + " in the durable image");
            continue;
        }
        placed_[id] = target;
        place(id, target);
        if (n.kind == 'd') {
            visiting.push_back(id);
            build(id, target, visiting);
            visiting.pop_back();
        }
        if (n.kind == 'l') continue;
        // Attributes as durable: those no longer there go, then the durable ones are set.
        for (const auto& [k, v] : xattrsOfPath(target))
            if (!n.xattrs.count(k)) lremovexattr(target.c_str(), k.c_str());
        for (const auto& [k, v] : n.xattrs) lsetxattr(target.c_str(), k.c_str(), v.data(), v.size(), 0);
        chmod(target.c_str(), n.mode);
        struct timespec times[2] = {{0, UTIME_OMIT}, n.mtime};
        utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void Disk::materialise() {
    seam::Suspend quiet;
    anomalies_.clear();
    placed_.clear();
    pool_.clear();
    std::string pool = spare_ + "/pool";
    removeBelow(pool);
    rmdir(pool.c_str());
    mkdir(pool.c_str(), 0700);
    for (const auto& [r, id] : roots_) gatherInto(r, pool);
    gatherInto(spare_ + "/grave", pool);
    for (const auto& [r, id] : roots_) {
        std::vector<uint64_t> visiting{id};
        placed_[id] = r;
        build(id, r, visiting);
    }
    removeBelow(pool);
    rmdir(pool.c_str());
    pool_.clear();
    // What is on disk now is all durable, as after a boot: the model starts again from it.
    std::vector<std::string> roots;
    for (const auto& [r, id] : roots_) roots.push_back(r);
    restart(roots);
}

}  // namespace powercut
