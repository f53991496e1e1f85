// A power-cut model of the file system behind the seam: it keeps what is durable apart from what
// is only current, and at a cut puts the durable image back in place of the current one, so that
// a test sees what a machine that lost power would find at the next boot.
//
// The model, as the crash tests of well-known storage engines have it:
//   - At the start everything under the watched roots is durable (Disk's constructor snapshots it).
//   - fsync of a file makes its current content, mode, extended attributes and times durable;
//     fdatasync its content alone. sync and syncfs make everything durable.
//   - fsync of a directory makes its current table of entries durable (and its mode and attributes).
//   - A file never synced since it was made is empty when durable; a directory never synced keeps
//     the entries it had at the start (none when it is new). An entry reaches the durable image
//     only through a synced directory table.
//   - A rename is one atomic change of the file system: once either directory it touched is synced,
//     both halves are durable (a journaling file system commits it as one), and so is every earlier
//     rename of the same entry. Without that, an entry would seem to sit under both names.
// Nodes are told apart by their inode, and a new node begins where a call made one.
//
// A power cut keeps inode numbers, and the engine's commit records name entries by them, so the
// durable image is put back with the very inodes it had: entries removed since the start are kept
// alive in a graveyard (a hard link taken before an unlink or a replacing rename; a directory
// removed is moved there instead), and a cut moves every inode back to its durable place and
// rewrites its content and metadata. Only a node whose inode is gone is made anew.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "seam.h"

namespace powercut {

class Disk : public seam::Observer {
  public:
    // Watches the trees under these directories (which stay where they are, durably). `spare` is a
    // directory of the same file system outside them, for the graveyard.
    Disk(std::vector<std::string> roots, std::string spare);

    void before(const seam::Call& c) override;
    bool replace(const seam::Call& c, long& result) override;
    void after(const seam::Call& c) override;

    // Replaces everything below each root with its durable image: what the next boot would find;
    // the model then starts again from it. Runs with the seam suspended.
    void materialise();
    // Lets fsync and its kin report success without asking the disk: the model alone decides what
    // is durable, and the test runs many times faster.
    void skipRealSyncs(bool on) { skipRealSyncs_ = on; }
    // Moves each time the durable image changes, so that cuts with the same image can be told.
    uint64_t version() const { return version_; }
    // Why the last materialise() could not show the image exactly (one line each), if it could not.
    const std::vector<std::string>& anomalies() const { return anomalies_; }

  private:
    struct Node {
        char kind = 'f';       // 'f' file, 'd' directory, 'l' symbolic link, 'o' anything else
        bool durable = false;  // content and metadata below were made durable once
        std::string data;      // a file's content, a link's target
        off_t zeros = -1;      // for a file whose content no boot needs: its length, kept as zeros
        mode_t mode = 0600;
        std::map<std::string, std::string> xattrs;
        struct timespec mtime {};
        std::map<std::string, uint64_t> entries;  // a directory's durable table: name -> node
    };
    struct Move {
        uint64_t node, fromDir, toDir;
        std::string fromName, toName;
    };

    void restart(const std::vector<std::string>& roots);
    bool watched(const std::string& path) const;
    uint64_t idOf(const struct stat& st);
    uint64_t fresh(const struct stat& st);
    void capture(uint64_t id, const std::string& path, const struct stat& st, bool withMetadata);
    void writeContent(int fd, const Node& n, const std::string& target);
    void snapshotTree(uint64_t id, const std::string& path);
    void syncDirectory(uint64_t id, const std::string& path);
    void syncEverything();
    void syncEverythingBelow(const std::string& path);
    void applyMoves(uint64_t dir);
    void build(uint64_t dir, const std::string& path, std::vector<uint64_t>& visiting);
    void place(uint64_t id, const std::string& target);
    void bury(const std::string& path);
    void gatherInto(const std::string& dir, const std::string& pool);

    std::vector<std::pair<std::string, uint64_t>> roots_;
    std::map<uint64_t, Node> nodes_;
    std::map<std::pair<dev_t, ino_t>, uint64_t> ids_;
    uint64_t next_ = 1;
    std::vector<Move> moves_;
    uint64_t version_ = 0;
    std::vector<std::string> anomalies_;
    std::map<uint64_t, std::string> placed_;  // at a cut: node -> where it was put first
    std::string spare_;
    bool skipRealSyncs_ = false;
    uint64_t buried_ = 0;
    std::map<uint64_t, std::string> pool_;  // at a cut: node -> where its inode waits

    // What a call saw before it ran, for after().
    bool existedBefore_ = false;
    struct stat srcBefore_ {};
    bool srcKnown_ = false;
};

}  // namespace powercut
