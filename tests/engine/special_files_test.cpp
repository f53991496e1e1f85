// Devices, FIFOs and sockets stay what they are: every change through a transaction, a read and
// a copy from one are refused with SpecialFile, so none is ever replaced by a regular file and
// nothing stages without end from a device.
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <functional>

#include "support.h"

using namespace testsupport;

namespace {

// Crosses a table of special entries with a table of attempts: each entry is made on disk, and
// each attempt runs against it in a transaction of its own. The attempt must return SpecialFile,
// the commit that follows must still succeed, and the entry is then compared with what lstat said
// before. A second test does the same for the system's own device nodes, one of them also through
// a symlink.
struct Kind {
    const char* name;
    std::function<bool(const std::string& path)> make;
};

// What a transaction may try on an existing entry at `path`; `other` is a free name beside it.
struct Attempt {
    const char* name;
    std::function<txfs::Status(txfs::Transaction&, const std::string& path, const std::string& other)> run;
};

// Nothing is written or read through the descriptor, which is closed at once: the refusal has to
// come from the open itself, not from later use of the file.
txfs::Status openAs(txfs::Transaction& tx, const std::string& path, bool read, bool write, bool append,
                    txfs::Disposition d) {
    txfs::OpenRequest req;
    req.read = read;
    req.write = write;
    req.append = append;
    req.disposition = d;
    txfs::OpenResult res;
    txfs::Status s = txfs::open(tx, path, req, res);
    if (res.fd >= 0) close(res.fd);
    return s;
}

// The first three attempts all ask for write access and differ only in disposition, so that
// opening in place, replacing and truncating are each refused. The attempts that need a second
// name get a free one, whose absence afterwards shows that nothing was moved or copied.
const Attempt kAttempts[] = {
    {"write",
     [](auto& tx, auto& p, auto&) { return openAs(tx, p, false, true, false, txfs::Disposition::OpenExisting); }},
    {"replace",
     [](auto& tx, auto& p, auto&) { return openAs(tx, p, false, true, false, txfs::Disposition::CreateAlways); }},
    {"truncate",
     [](auto& tx, auto& p, auto&) { return openAs(tx, p, false, true, false, txfs::Disposition::TruncateExisting); }},
    {"append",
     [](auto& tx, auto& p, auto&) { return openAs(tx, p, false, false, true, txfs::Disposition::OpenAlways); }},
    {"read",
     [](auto& tx, auto& p, auto&) { return openAs(tx, p, true, false, false, txfs::Disposition::OpenExisting); }},
    {"remove", [](auto& tx, auto& p, auto&) { return txfs::removeFile(tx, p); }},
    {"rename", [](auto& tx, auto& p, auto& o) { return txfs::rename(tx, p, o); }},
    {"copy from", [](auto& tx, auto& p, auto& o) { return txfs::copy(tx, p, o, false); }},
    {"attributes",
     [](auto& tx, auto& p, auto&) {
         return txfs::setAttributes(tx, p, {true, false, false, 0});
     }},
    {"time",
     [](auto& tx, auto& p, auto&) {
         struct timespec t = {1000000000, 0};
         return txfs::setModifiedTime(tx, p, t);
     }},
};

class SpecialFiles : public ScratchTest {};

TEST_F(SpecialFiles, EveryChangeReadAndCopyIsRefusedAndTheEntryStaysWhatItWas) {
    const Kind kinds[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }},
        {"character device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
        {"socket",
         [](const std::string& p) {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             // The path and its terminating zero must both fit into the fixed array, hence >= and
             // not >: a path exactly as long as the array has no room for the zero.
             if (s < 0 || p.size() >= sizeof a.sun_path) return false;
             memcpy(a.sun_path, p.c_str(), p.size() + 1);
             bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
             // The name that bind made stays in the directory after the close, and that name is
             // the entry under test.
             close(s);
             return ok;
         }},
    };
    for (const Kind& k : kinds) {
        std::string path = p("special");
        // The kinds share one path, and mkfifo, mknod and bind all fail on a name that exists, so
        // the previous kind's entry has to go first.
        removeAll(path);
        // Making a device node usually needs privileges, so a kind that cannot be made is reported
        // and passed over while the others are still tested.
        if (!k.make(path)) {
            std::printf("[  SKIPPED ] %s: cannot be made here (%s)\n", k.name, strerror(errno));
            continue;
        }
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        for (const Attempt& a : kAttempts) {
            SCOPED_TRACE(std::string(k.name) + ", " + a.name);
            auto tx = txfs::begin(0, "");
            txfs::Status s = a.run(*tx, path, p("other"));
            EXPECT_EQ(s.error, txfs::Error::SpecialFile) << txfs::errorName(s.error);
            // The commit runs even though the attempt was refused, so that anything staged by
            // mistake would reach the disk and be caught by the checks below.
            EXPECT_TRUE(txfs::commit(*tx).ok());
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode) << "the entry changed its kind or mode";
            // A replacement moved over the name would have another inode number, even if its mode
            // were the same.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_FALSE(exists(p("other")));
            EXPECT_TRUE(stagedLeftovers(root).empty()) << ::testing::PrintToString(stagedLeftovers(root));
        }
    }
}

// The system's own nodes, reached by their usual names and through a link: a transaction never
// replaces /dev/null, and a copy of /dev/zero never starts.
TEST_F(SpecialFiles, TheSystemsDevicesAreNeitherReplacedNorCopied) {
    // Opening through the link must judge the entry it leads to: the link itself is no device.
    ASSERT_EQ(symlink("/dev/null", p("null-link").c_str()), 0);
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    auto tx = txfs::begin(0, "");
    for (const std::string& target : {std::string("/dev/null"), p("null-link")})
        EXPECT_EQ(openAs(*tx, target, false, true, false, txfs::Disposition::CreateAlways).error,
                  txfs::Error::SpecialFile)
            << target;
    // Reading /dev/zero never reaches an end, so a copy that began would not return; the refusal
    // must come before the first byte.
    EXPECT_EQ(txfs::copy(*tx, "/dev/zero", p("zeros"), false).error, txfs::Error::SpecialFile);
    EXPECT_TRUE(txfs::commit(*tx).ok());
    struct stat after;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    // Being a character device is not enough: the device number shows that it is still the same
    // device.
    EXPECT_EQ(after.st_rdev, null.st_rdev);
    EXPECT_FALSE(exists(p("zeros")));
    EXPECT_TRUE(stagedLeftovers(root).empty());
}

}  // namespace
