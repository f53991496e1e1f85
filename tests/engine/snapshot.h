// Snapshots of a tree, read either with plain POSIX calls or through a transaction's view, so
// that tests can compare what others see with what the transaction sees.
#pragma once

#include <sys/xattr.h>

#include <map>

#include "support.h"

namespace testsupport {

// Reads a tree into a map from relative path to facts, in two ways that can be compared with ==.
// plainSnapshot walks the disk and asks lstat, while viewSnapshot goes down through the
// transaction's own listings and opens files through it. Both fill in content and time for regular
// files only and count a symlink as writable, so that equal trees give equal maps. writeThrough is
// the matching way to change a file inside the transaction.
struct EntryFacts {
    char kind = '?';  // f, d, l
    std::string content;
    bool ownerWritable = true;
    uint32_t flags = 0;
    long mtime = 0;  // seconds, regular files only
    bool operator==(const EntryFacts&) const = default;
};
using Snapshot = std::map<std::string, EntryFacts>;

// GoogleTest finds this by argument type and uses it in failure messages; a writable file holding
// "ay", with no flags and no time, prints as f[ay]w0@0.
inline void PrintTo(const EntryFacts& v, std::ostream* os) {
    *os << v.kind << "[" << v.content << "]" << (v.ownerWritable ? "w" : "r") << v.flags << "@" << v.mtime;
}

// The attribute is read as text with a two-character prefix before hexadecimal digits, so "0x21"
// gives 33. A missing attribute returns -1 and counts as no flags, as does a value too long for
// the buffer.
inline uint32_t plainFlags(const std::string& path) {
    char buf[32];
    ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf - 1);
    if (n <= 2) return 0;
    buf[n] = 0;
    return static_cast<uint32_t>(strtoul(buf + 2, nullptr, 16));
}

inline Snapshot plainSnapshot(const std::string& root, bool withTimes = true) {
    std::vector<std::string> all;
    walk(root, "", all);
    Snapshot s;
    for (auto& rel : all) {
        // Staged entries are hidden names, not the entries they stand for.
        if (rel.find(".~vls.") != std::string::npos) continue;
        std::string full = root + "/" + rel;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        EntryFacts f;
        f.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        if (f.kind == 'f') {
            f.content = readFile(full);
            if (withTimes) f.mtime = st.st_mtim.tv_sec;
        }
        f.ownerWritable = (st.st_mode & S_IWUSR) != 0 || f.kind == 'l';
        f.flags = plainFlags(full);
        s[rel] = f;
    }
    return s;
}

inline std::string viewContent(txfs::Transaction& tx, const std::string& path) {
    txfs::OpenRequest req;
    req.read = true;
    txfs::OpenResult res;
    // A failed open gives a marker instead of an empty string, so that it is not taken for an
    // empty file.
    if (!txfs::open(tx, path, req, res).ok()) return "<unreadable>";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(res.fd, buf, sizeof buf)) > 0) out.append(buf, n);
    close(res.fd);
    return out;
}

// A directory's entries in the view, as the engine's one listing gives them, a string per name.
struct ViewEntry {
    std::string name;
    txfs::Info info;
};

inline txfs::Status listView(txfs::Transaction& tx, const std::string& dir, std::vector<ViewEntry>& out) {
    txfs::Listing listing;
    txfs::Status s = txfs::list(tx, dir, listing);
    out.clear();
    for (const txfs::Listing::Entry& e : listing.entries)
        out.push_back({std::string(listing.nameOf(e), e.length), e.info});
    return s;
}

inline void viewWalk(txfs::Transaction& tx, const std::string& dir, const std::string& rel, Snapshot& s,
                     bool withTimes) {
    std::vector<ViewEntry> entries;
    // A folder that cannot be listed adds nothing below it; its own entry was already recorded by
    // the caller, so the loss shows as missing names.
    if (!listView(tx, dir, entries).ok()) return;
    for (auto& e : entries) {
        EntryFacts f;
        f.kind = e.info.isDirectory ? 'd' : e.info.isSymlink ? 'l' : 'f';
        std::string full = dir + "/" + e.name;
        if (f.kind == 'f') {
            f.content = viewContent(tx, full);
            if (withTimes) f.mtime = e.info.mtime.tv_sec;
        }
        f.ownerWritable = (e.info.mode & S_IWUSR) != 0 || f.kind == 'l';
        f.flags = e.info.flags;
        s[rel + e.name] = f;
        // Only folders are entered, not symlinks. The slash passed down makes the keys relative to
        // the root: "a/" and "y" give "a/y".
        if (f.kind == 'd') viewWalk(tx, full, rel + e.name + "/", s, withTimes);
    }
}

inline Snapshot viewSnapshot(txfs::Transaction& tx, const std::string& root, bool withTimes = true) {
    Snapshot s;
    viewWalk(tx, root, "", s, withTimes);
    return s;
}

inline txfs::Status writeThrough(txfs::Transaction& tx, const std::string& path, const std::string& data,
                                 txfs::Disposition d = txfs::Disposition::OpenAlways) {
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = d;
    txfs::OpenResult res;
    txfs::Status s = txfs::open(tx, path, req, res);
    if (!s.ok()) return s;
    // The default disposition keeps what the file held, so without the truncation a shorter text
    // would leave the old tail behind it.
    if (ftruncate(res.fd, 0) != 0 || write(res.fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        s = txfs::Status{errno == ENOSPC || errno == EDQUOT ? txfs::Error::NoSpace : txfs::Error::Io, errno};
    // Closing comes after the status is built, because close may change errno.
    close(res.fd);
    return s;
}

}  // namespace testsupport
