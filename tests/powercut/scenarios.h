// The scenarios the power-cut tests cut through: one tree, and for each a transaction of many
// entries of one kind (new files, overwrites, a directory renamed with its contents, removals,
// copies, attribute and time changes, all of them at once), followed by a small second commit, so
// that a commit that reported success is checked to stay whole while the next one runs; and two
// commits of one entry each, which need no record.
#pragma once

#include "harness.h"

namespace powercut {
namespace scenarios {

// Passes the status through as a bool so that the steps of a scenario chain with &&: the first
// failure stops the chain, and its text is what stays in `failed`. On success `failed` is left
// untouched. runScenario prints that text after "failed" and the commit's number, and the child
// ends with exit code 3.
inline bool check(const txfs::Status& s, const std::string& what, std::string& failed) {
    if (!s.ok()) failed = what + ": " + txfs::errorName(s.error);
    return s.ok();
}

// `giveBack`: the descriptor goes back to the engine, which keeps it for the commit to sync through.
inline bool put(txfs::Transaction& tx, const std::string& path, const std::string& data, std::string& failed,
                txfs::Disposition d = txfs::Disposition::CreateAlways, bool giveBack = false) {
    // The transaction only opens the file; the content then goes through the returned descriptor
    // with a plain write. A failed open returns before `res.fd` is used.
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = d;
    txfs::OpenResult res;
    if (!check(txfs::open(tx, path, req, res), "open " + path, failed)) return false;
    // Empty data skips the write, so the open alone is the change: a new empty file, or an
    // existing one truncated to nothing. A short write counts as a failure, since a scenario must
    // not go on with half its content.
    bool good = data.empty() || write(res.fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // The descriptor is released whether or not the write succeeded, and exactly once, by one way
    // or the other.
    giveBack ? txfs::closeDescriptor(res.fd) : close(res.fd);
    if (!good) failed = "write " + path;
    return good;
}

// The mode is set after the content, so a file can be written first and be read-only (0444)
// afterwards, and the umask has no say in the final mode, which the tree comparison looks at.
inline void file(const std::string& path, const std::string& data, mode_t mode = 0644) {
    testsupport::writeFile(path, data);
    chmod(path.c_str(), mode);
}

// Runs in the test process with plain system calls, on a root that freshStart has just emptied.
// Parents are made before what goes in them. The first commits count on these names and starting
// values, so a change here can turn one of their steps into a failure or into no change at all.
inline void setUpTree(const std::string& r) {
    file(r + "/base", "base");
    file(r + "/keep", "keep");
    file(r + "/f1", "one");
    file(r + "/f2", "two");
    file(r + "/ro", "read-only", 0444);
    file(r + "/flagged", "flagged");
    // The length 3 stores the characters 0x2 without a terminating zero. xattrsOf collects names
    // that begin with "user.", so this value is part of what is compared.
    lsetxattr((r + "/flagged").c_str(), "user.DOSATTRIB", "0x2", 3, 0);
    file(r + "/timed", "timed");
    file(r + "/timed2", "timed2");
    // UTIME_OMIT leaves the access time alone; the second element is the modification time. The
    // 250 ns make `timed2` compare as 600000000000000250, so a time kept only to the second would
    // show. Both are set after the content is written, because writing would move them.
    struct timespec t1[2] = {{0, UTIME_OMIT}, {500000000, 0}}, t2[2] = {{0, UTIME_OMIT}, {600000000, 250}};
    utimensat(AT_FDCWD, (r + "/timed").c_str(), t1, 0);
    utimensat(AT_FDCWD, (r + "/timed2").c_str(), t2, 0);
    file(r + "/doomed", "doomed");
    mkdir((r + "/d").c_str(), 0755);
    file(r + "/d/f3", "three");
    // The mode differs from the 0755 of the other directories, so renaming `d/sub` also shows
    // whether the mode travels with it.
    mkdir((r + "/d/sub").c_str(), 0750);
    file(r + "/d/sub/deep", "deep");
    mkdir((r + "/olddir").c_str(), 0755);
    file(r + "/olddir/a", "a");
    mkdir((r + "/olddir/inner").c_str(), 0755);
    file(r + "/olddir/inner/b", "b");
    mkdir((r + "/x").c_str(), 0755);
    file(r + "/x/mv", "moving");
    mkdir((r + "/y").c_str(), 0755);
    mkdir((r + "/empty").c_str(), 0755);
    mkdir((r + "/gone").c_str(), 0755);
    file(r + "/gone/g1", "g1");
}

// The second commit of every scenario: an overwrite and a new file beside it, their descriptors
// given back to the engine.
inline bool followUp(txfs::Transaction& tx, const std::string& r, std::string& failed) {
    // None of the first commits in all() touches `base` or `t2new`, so this step works after each
    // of them and its effect can be told apart from theirs.
    constexpr auto kAlways = txfs::Disposition::CreateAlways;
    return put(tx, r + "/base", "base, second commit", failed, kAlways, true) &&
           put(tx, r + "/t2new", "second commit", failed, kAlways, true);
}

// Callers may still adjust the result: one test cuts `commits` down to the first, and OneEntryEach
// replaces the second. The `timed` paths are relative to the root without a leading slash, as
// walkTree looks them up; other files keep mtimeNs at -1, so their times are not compared.
inline Scenario make(const std::string& name, Step first) {
    Scenario s;
    s.name = name;
    s.setUp = setUpTree;
    s.commits = {std::move(first), followUp};
    s.timed = {"timed", "timed2"};
    return s;
}

// The order matters at the end: other tests take all().back() and expect the mixed scenario there,
// so new ones go before it. The names become test name suffixes, so they must be unique and hold
// no spaces or punctuation.
inline std::vector<Scenario> all() {
    using txfs::Transaction;
    std::vector<Scenario> out;
    out.push_back(make("NewFiles", [](Transaction& tx, const std::string& r, std::string& f) {
        return put(tx, r + "/new1", "new one", f) && put(tx, r + "/d/new2", "new two", f) &&
               check(txfs::makeDirectory(tx, r + "/newdir"), "mkdir newdir", f) &&
               put(tx, r + "/newdir/a", "new a", f) &&
               check(txfs::makeDirectory(tx, r + "/newdir/sub"), "mkdir newdir/sub", f) &&
               put(tx, r + "/newdir/sub/b", "new b", f) && put(tx, r + "/d/sub/new3", "new three", f) &&
               put(tx, r + "/emptynew", "", f);
    }));
    out.push_back(make("Overwrites", [](Transaction& tx, const std::string& r, std::string& f) {
        // Three dispositions over existing files. `f2` shrinks from "two" to "2", so a missed
        // truncation would read "2wo"; `d/f3` is opened without asking for truncation, and its new
        // text is longer than "three", so no old tail can remain.
        return put(tx, r + "/f1", "one, rewritten", f) &&
               put(tx, r + "/f2", "2", f, txfs::Disposition::TruncateExisting) &&
               put(tx, r + "/d/f3", "three, and now much longer than it was", f, txfs::Disposition::OpenExisting) &&
               put(tx, r + "/d/sub/deep", "", f, txfs::Disposition::TruncateExisting) &&
               put(tx, r + "/flagged", "flagged, rewritten", f);
    }));
    out.push_back(make("DirectoryRenamedWithContents", [](Transaction& tx, const std::string& r, std::string& f) {
        // Later steps use the new name `moveddir`, which exists only inside the transaction until
        // the commit, so the rename has to come first. Moving `x/mv` to `y` changes two parent
        // directories at once.
        return check(txfs::rename(tx, r + "/olddir", r + "/moveddir"), "rename olddir", f) &&
               put(tx, r + "/moveddir/a", "a, changed after the move", f) &&
               put(tx, r + "/moveddir/inner/c", "c, new in the moved tree", f) &&
               check(txfs::rename(tx, r + "/x/mv", r + "/y/mv"), "move x/mv to y", f) &&
               check(txfs::rename(tx, r + "/d/sub", r + "/d/sub2"), "rename d/sub", f) &&
               check(txfs::rename(tx, r + "/keep", r + "/moveddir/kept"), "move keep into the moved tree", f);
    }));
    out.push_back(make("Removals", [](Transaction& tx, const std::string& r, std::string& f) {
        // Files go before the directory that holds them, so `gone` and `d/sub` are empty when
        // their turn comes. `scratch` is made and removed in one transaction and must not appear
        // in the tree afterwards.
        return check(txfs::removeFile(tx, r + "/doomed"), "unlink doomed", f) &&
               check(txfs::removeFile(tx, r + "/gone/g1"), "unlink gone/g1", f) &&
               check(txfs::removeDirectory(tx, r + "/gone"), "rmdir gone", f) &&
               check(txfs::removeDirectory(tx, r + "/empty"), "rmdir empty", f) &&
               check(txfs::removeFile(tx, r + "/d/sub/deep"), "unlink d/sub/deep", f) &&
               check(txfs::removeDirectory(tx, r + "/d/sub"), "rmdir d/sub", f) &&
               put(tx, r + "/scratch", "made and removed in the transaction", f) &&
               check(txfs::removeFile(tx, r + "/scratch"), "unlink scratch", f);
    }));
    out.push_back(make("Copies", [](Transaction& tx, const std::string& r, std::string& f) {
        // `c2` is overwritten after being copied from `f2`, so the finished tree has the new text
        // in `c2` and still "two" in `f2`.
        return check(txfs::copy(tx, r + "/f1", r + "/copy1", false), "copy f1", f) &&
               check(txfs::copy(tx, r + "/flagged", r + "/d/copyflagged", false), "copy flagged", f) &&
               check(txfs::copy(tx, r + "/ro", r + "/rocopy", false), "copy ro", f) &&
               check(txfs::copy(tx, r + "/f2", r + "/c2", false), "copy f2", f) &&
               put(tx, r + "/c2", "c2, changed after the copy", f) &&
               check(txfs::copy(tx, r + "/timed", r + "/x/timedcopy", false), "copy timed", f);
    }));
    out.push_back(make("AttributesAndTimes", [](Transaction& tx, const std::string& r, std::string& f) {
        // `readOnly` and `writable` differ only in the second field, `hidden` and `noFlags` only
        // in the last. Each is applied to a file whose starting state differs, such as `ro` at
        // 0444 or `flagged` at 0x2; otherwise before and after would look the same.
        txfs::AttrChange readOnly{true, false, false, 0}, writable{true, true, false, 0};
        txfs::AttrChange hidden{false, true, true, 0x2}, noFlags{false, true, true, 0};
        txfs::AttrChange readOnlyHidden{true, false, true, 0x2 | 0x4};
        // Both times differ from those setUpTree gives, and `t2` has nanoseconds so that lost
        // precision shows.
        struct timespec t1 = {1000000000, 0}, t2 = {1200000000, 123456789};
        return check(txfs::setAttributes(tx, r + "/f1", readOnly), "f1 read-only", f) &&
               check(txfs::setAttributes(tx, r + "/ro", writable), "ro writable", f) &&
               check(txfs::setAttributes(tx, r + "/f2", hidden), "f2 hidden", f) &&
               check(txfs::setAttributes(tx, r + "/flagged", noFlags), "flagged plain", f) &&
               check(txfs::setAttributes(tx, r + "/d", hidden), "d hidden", f) &&
               check(txfs::setAttributes(tx, r + "/empty", readOnly), "empty read-only", f) &&
               check(txfs::setModifiedTime(tx, r + "/timed", t1), "timed", f) &&
               check(txfs::setModifiedTime(tx, r + "/timed2", t2), "timed2", f) &&
               put(tx, r + "/attrnew", "new, with attributes", f) &&
               check(txfs::setAttributes(tx, r + "/attrnew", readOnlyHidden), "attrnew", f);
    }));
    // One entry in each commit: the rename that places it is the commit point, with no record.
    Scenario single = make("OneEntryEach", [](Transaction& tx, const std::string& r, std::string& f) {
        return put(tx, r + "/d/f3", "three, alone in its commit", f);
    });
    // followUp has two entries, so it is replaced here to keep the second commit at one.
    single.commits[1] = [](Transaction& tx, const std::string& r, std::string& f) {
        return put(tx, r + "/t2new", "alone in the second commit", f, txfs::Disposition::CreateAlways, true);
    };
    out.push_back(single);
    out.push_back(make("Everything", [](Transaction& tx, const std::string& r, std::string& f) {
        struct timespec t = {1000000000, 0};
        // Steps build on earlier ones: `newdir` is made before `inner`, `olddir` is renamed before
        // `moveddir/a` is written, and `f1` is overwritten before it is copied.
        return put(tx, r + "/new1", "one", f) && put(tx, r + "/f1", "changed", f) &&
               check(txfs::makeDirectory(tx, r + "/newdir"), "mkdir", f) && put(tx, r + "/newdir/inner", "inner", f) &&
               check(txfs::removeFile(tx, r + "/doomed"), "unlink", f) &&
               check(txfs::rename(tx, r + "/olddir", r + "/moveddir"), "rename dir", f) &&
               put(tx, r + "/moveddir/a", "moved and changed", f) &&
               check(txfs::copy(tx, r + "/f1", r + "/copy", false), "copy", f) &&
               check(txfs::setAttributes(tx, r + "/f2", {true, false, true, 0x2}), "attrs", f) &&
               check(txfs::setModifiedTime(tx, r + "/timed", t), "time", f);
    }));
    return out;
}

}  // namespace scenarios
}  // namespace powercut
