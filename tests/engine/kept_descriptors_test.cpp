// Descriptors given back through closeDescriptor: a staged file's is kept for its commit, which
// reaches the file through it; each is closed when its transaction ends; a staged name swapped
// since is still a conflict; and only what the engine made is kept, within a budget.
// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "snapshot.h"

using namespace testsupport;

namespace {

// The tests write through a transaction, hand the descriptor to closeDescriptor and then ask the
// system whether that number is still open. Kept ones must stay open until the transaction ends,
// by commit, rollback or release of the handle, and the file contents and modes are checked
// afterwards. Other tests swap the staged name behind the engine's back, give back descriptors
// that must be closed at once, and stage more files than may be kept.
class KeptDescriptors : public ScratchTest {};

// Tells only that the number is in use, not for which file, so ask before another open can take
// the number again.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The count includes "." and ".." and the descriptor opendir itself uses. These are the same in
// each call, so only differences between two counts mean anything.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Opens `path` for writing in tx, writes `data` and gives the descriptor back; its number.
int writeAndGiveBack(txfs::Transaction& tx, const std::string& path, const std::string& data,
                     txfs::Disposition d = txfs::Disposition::CreateAlways, bool read = false) {
    txfs::OpenRequest req;
    req.write = true;
    req.read = read;
    req.disposition = d;
    txfs::OpenResult res;
    EXPECT_TRUE(txfs::open(tx, path, req, res).ok()) << path;
    // Writes from the start of the file. With OpenExisting nothing is cut off, so data shorter
    // than the old content would leave its tail behind.
    EXPECT_EQ(write(res.fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(txfs::closeDescriptor(res.fd), 0);
    // The number serves only for asking isOpen; it now belongs to the engine or is closed.
    return res.fd;
}

// Gives 0 when the path is missing, and does not follow a link.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Written {
    const char* name;
    txfs::Disposition disposition;
    bool read;
    bool existed;  // the file is there before, with mode 0640 and "old"
};
// "old" and "new" have the same length, so the row that opens without truncating also ends with
// exactly "new".
const Written kWritten[] = {
    {"new file", txfs::Disposition::CreateNew, false, false},
    {"file replaced", txfs::Disposition::CreateAlways, false, true},
    {"file opened for reading and writing", txfs::Disposition::OpenExisting, true, true},
};

TEST_F(KeptDescriptors, TheCommitReachesTheFileThroughItAndEveryEndClosesIt) {
    mode_t umask_ = ::umask(022);
    ::umask(umask_);
    enum class End { Commit, Rollback, Dropped };
    for (const Written& w : kWritten)
        for (End end : {End::Commit, End::Rollback, End::Dropped}) {
            std::string f = p("f"), what = std::string(w.name) + " " + std::to_string(static_cast<int>(end));
            // A file committed in the round before would make CreateNew fail.
            unlink(f.c_str());
            if (w.existed) {
                writeFile(f, "old");
                chmod(f.c_str(), 0640);
            }
            auto tx = txfs::begin(0, "");
            int fd = writeAndGiveBack(*tx, f, "new", w.disposition, w.read);
            EXPECT_TRUE(isOpen(fd)) << what << ": kept, not closed";
            if (end == End::Commit)
                ASSERT_TRUE(txfs::commit(*tx).ok()) << what;
            else if (end == End::Rollback)
                ASSERT_TRUE(txfs::rollback(*tx).ok()) << what;
            else
                tx.reset();
            // Asked straight after the end, before anything else opens a file and could be given
            // the same number.
            EXPECT_FALSE(isOpen(fd)) << what;
            if (end == End::Commit) {
                EXPECT_EQ(readFile(f), "new") << what;
                // A replaced file keeps its 0640; a new one gets 0666 less the umask, 0644 under
                // 022.
                EXPECT_EQ(modeOf(f), w.existed ? 0640 : 0666 & ~umask_) << what;
            } else {
                EXPECT_EQ(exists(f), w.existed) << what;
                if (w.existed) EXPECT_EQ(readFile(f), "old") << what;
            }
            EXPECT_TRUE(stagedLeftovers(root).empty()) << what;
        }
}

TEST_F(KeptDescriptors, ANameSwappedSinceIsStillAConflictAndTheNeighboursFileIsLeftAlone) {
    for (bool existed : {false, true}) {
        std::string f = p("f"), what = existed ? "replaced" : "new";
        // The neighbour's file of the first round still lies under a staged name and would be
        // counted among the staged files of the second.
        removeAll(root);
        mkdir(root.c_str(), 0755);
        if (existed) writeFile(f, "old");
        auto tx = txfs::begin(0, "");
        int fd = writeAndGiveBack(*tx, f, "ours");
        std::vector<std::string> staged = stagedLeftovers(root);
        ASSERT_EQ(staged.size(), 1u) << what;
        // A neighbour's own file put in its place, owner-only: the commit's final mode is not its.
        writeFile(p("swap"), "neighbour");
        chmod(p("swap").c_str(), 0600);
        // The rename drops the staged file's only name, so the kept descriptor and the path now
        // lead to different files. A commit that trusted either one alone would miss the swap.
        ASSERT_EQ(rename(p("swap").c_str(), p(staged[0]).c_str()), 0);
        txfs::Status s = txfs::commit(*tx);
        EXPECT_EQ(s.error, txfs::Error::Conflict) << what;
        // The conflict names the file the program asked for, not the staged name.
        EXPECT_EQ(s.path, f) << what;
        EXPECT_FALSE(isOpen(fd)) << what;
        EXPECT_EQ(exists(f), existed) << what;
        if (existed) EXPECT_EQ(readFile(f), "old") << what;
        // Cleaning up after the failure must not delete by name, since the name now leads to the
        // neighbour's file, nor may the final mode reach it.
        EXPECT_EQ(readFile(p(staged[0])), "neighbour") << what;
        EXPECT_EQ(modeOf(p(staged[0])), 0600u) << what;
    }
}

TEST_F(KeptDescriptors, OnlyAStagedFilesOwnDescriptorIsKept) {
    writeFile(p("committed"), "c");
    struct Case {
        const char* name;
        // Gives the transaction something staged and returns the number to give back.
        std::function<int(txfs::Transaction&)> given;
    } cases[] = {
        {"a number closed by the program and given to another file since",
         [&](txfs::Transaction& tx) {
             txfs::OpenRequest req;
             req.write = true;
             req.disposition = txfs::Disposition::CreateAlways;
             txfs::OpenResult res;
             EXPECT_TRUE(txfs::open(tx, p("n"), req, res).ok());
             EXPECT_EQ(write(res.fd, "n", 1), 1);
             close(res.fd);
             // POSIX gives out the lowest free number, so the engine meets the number it handed
             // out but another file behind it. Keeping it by number alone would tie the wrong file
             // to the commit.
             int other = open(p("committed").c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(other, res.fd);  // the lowest free number: the one just closed
             return other;
         }},
        {"a committed file opened for reading",
         [&](txfs::Transaction& tx) {
             writeThrough(tx, p("n"), "n");
             txfs::OpenRequest req;
             req.read = true;
             txfs::OpenResult res;
             EXPECT_TRUE(txfs::open(tx, p("committed"), req, res).ok());
             return res.fd;
         }},
        {"a second descriptor of a file kept already",
         [&](txfs::Transaction& tx) {
             // The first descriptor of n is kept here, so the one opened next is surplus and must
             // be closed.
             writeAndGiveBack(tx, p("n"), "n");
             txfs::OpenRequest req;
             req.write = true;
             req.disposition = txfs::Disposition::OpenExisting;
             txfs::OpenResult res;
             EXPECT_TRUE(txfs::open(tx, p("n"), req, res).ok());
             return res.fd;
         }},
        {"no descriptor of the engine's",
         [&](txfs::Transaction& tx) {
             writeThrough(tx, p("n"), "n");
             return open(p("committed").c_str(), O_RDONLY | O_CLOEXEC);
         }},
    };
    for (const Case& c : cases) {
        // Each case starts without n, so the content checked after the commit is the one this case
        // staged.
        unlink(p("n").c_str());
        auto tx = txfs::begin(0, "");
        int fd = c.given(*tx);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(txfs::closeDescriptor(fd), 0) << c.name;
        EXPECT_FALSE(isOpen(fd)) << c.name << ": closed, not kept";
        ASSERT_TRUE(txfs::commit(*tx).ok()) << c.name;
        // Closing the descriptor must not cost the commit its staged content, nor may the commit
        // touch the file that was only read.
        EXPECT_EQ(readFile(p("n")), "n") << c.name;
        EXPECT_EQ(readFile(p("committed")), "c") << c.name;
    }
    // Cleared first, so that an EBADF left by an earlier call cannot pass for this one. A number
    // that is not open fails as close() would.
    errno = 0;
    EXPECT_EQ(txfs::closeDescriptor(1 << 20), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(KeptDescriptors, AProcessKeepsNoMoreThanItsBudget) {
    constexpr int kFiles = 400;  // past the budget
    // The engine's own files are open once a first commit with a record has run.
    auto warm = txfs::begin(0, "");
    writeAndGiveBack(*warm, p("warm1"), "w");
    writeAndGiveBack(*warm, p("warm2"), "w");
    ASSERT_TRUE(txfs::commit(*warm).ok());
    // Taken after the warm-up, so files the engine holds on to for good do not count as kept.
    int before = openDescriptors();
    auto tx = txfs::begin(0, "");
    for (int i = 0; i < kFiles; ++i) writeAndGiveBack(*tx, p("f" + std::to_string(i)), std::to_string(i));
    // Of the 400 given back, 256 may stay open and the other 144 must be closed at once; the
    // margin of 4 is for the engine's own.
    int kept = openDescriptors() - before;
    EXPECT_GE(kept, 256);
    EXPECT_LE(kept, 256 + 4) << "the budget, the folder's own and the stage file";
    ASSERT_TRUE(txfs::commit(*tx).ok());
    // Covers files from both sides of the budget: those whose descriptor was closed early must be
    // committed just as fully.
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(readFile(p("f" + std::to_string(i))), std::to_string(i)) << i;
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
