// The seam and the power-cut model themselves: the wrapped calls are the ones the engine makes,
// calls are counted and failed as asked, and the model keeps exactly what was synced.
#include "seam.h"

#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "powercut.h"
#include "snapshot.h"

using namespace testsupport;

namespace {

// Splits on any whitespace into a set, so order, line breaks and repeated names in the text make
// no difference. Empty text gives an empty set.
std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// Both lists are compared as sets in both directions: a symbol given to the linker but absent from
// the seam's own list fails the test, and so does one listed in the seam but not given to the
// linker.
TEST(Seam, WrapsWhatTheBuildTellsTheLinkerToWrap) {
    std::set<std::string> linked = words(SEAM_WRAPPED);
    std::set<std::string> coded(seam::wrappedSymbols().begin(), seam::wrappedSymbols().end());
    EXPECT_EQ(linked, coded);
}

// Calls of the engine that leave the file system as it is (or, for mmap, change it only through
// the journal's shared state page, which no commit relies on being durable). Anything else the
// engine calls must go through the seam.
const std::set<std::string> kLeavesFilesAlone = {
    "__dso_handle",
    "atexit",
    "dup2",  // a held descriptor renumbered in place
    "getgroups",
    "time",
    "_GLOBAL_OFFSET_TABLE_",
    "_Unwind_Resume",
    "__errno_location",
    "__gxx_personality_v0",
    "__libc_single_threaded",
    "__once_proxy",
    "__tls_get_addr",
    "__stack_chk_fail",
    "_exit",
    "abort",
    "free",
    "malloc",
    "calloc",
    "realloc",
    "clock_gettime",
    "closedir",
    "dirfd",
    "faccessat",
    "access",
    "fcntl",
    "fdopendir",
    "flock",
    "fstat",
    "fstatat",
    "getenv",
    "geteuid",
    "getegid",
    "getpid",
    "gettid",  // the lock-held checks of the builds with invariant checks
    "getpwuid",
    "getpwuid_r",
    "getrandom",
    "getrlimit",
    "getuid",
    "getgid",
    "lgetxattr",
    "getxattr",
    "fgetxattr",
    "listxattr",
    "llistxattr",
    "flistxattr",
    "lseek",
    "lstat",
    "stat",
    "statx",
    "statfs",
    "fstatfs",
    "memchr",
    "memcmp",
    "memcpy",
    "memmove",
    "memset",
    "mmap",
    "madvise",  // the page of the process's id, emptied in a forked child
    "munmap",
    "opendir",
    "pread",
    "read",
    "readdir",
    "readlink",
    "readlinkat",
    "snprintf",
    "strcmp",
    "strncmp",
    "strlen",
    "strchr",
    "strrchr",
    "strtol",
    "strtoul",
    "strtoull",
    "strerror",
    "umask",
    "fprintf",
    "fputs",
    "fwrite",
    "fflush",
    "stderr",
    "perror",
    "pthread_mutex_lock",
    "pthread_mutex_unlock",
    "pthread_once",
    "sched_yield",
    "nanosleep",
    "getcwd",
};

// Lists the undefined symbols of the engine's archive with nm and sorts each into wrapped, known
// to leave files alone, or unseen. Because nm lists an archive object by object, references from
// one engine object to another also appear here, as mangled names.
TEST(Seam, TheEngineCallsNothingThatChangesFilesBehindIt) {
    std::string command = std::string(NM) + " -u -P " + ENGINE_ARCHIVE;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> undefined;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // With -P the name comes first, followed by a space, so "fsync U" yields "fsync". A line
        // without a space is taken whole, newline included; that is how blank lines and object
        // headings are recognised and dropped below.
        std::string sym = l.substr(0, l.find(' '));
        if (sym.empty() || sym.back() == ':' || sym.back() == '\n') continue;
        // Cuts off a symbol version, so "name@VERSION" is stored as "name". Without an '@', find
        // returns npos and the whole name is kept.
        undefined.insert(sym.substr(0, sym.find('@')));
    }
    // A failed nm would leave a short or empty set, and the checks below would then pass without
    // having looked at anything. The exit status and the minimum size rule that out.
    ASSERT_EQ(pclose(p), 0) << command;
    ASSERT_GT(undefined.size(), 10u);
    std::set<std::string> wrapped(seam::wrappedSymbols().begin(), seam::wrappedSymbols().end());
    std::vector<std::string> unseen;
    for (const std::string& s : undefined) {
        // Mangled C++ names are judged only by the library parts that touch files. "10filesystem"
        // is the mangled form of the namespace name, its length before it; other C++ symbols, the
        // engine's own included, are passed over.
        if (s.rfind("_Z", 0) == 0) {
            // C++ library code that writes files itself, where no wrapper can see it.
            if (s.find("10filesystem") != std::string::npos || s.find("basic_ofstream") != std::string::npos ||
                s.find("basic_fstream") != std::string::npos || s.find("basic_filebuf") != std::string::npos)
                unseen.push_back(s);
            continue;
        }
        if (s.rfind("__cxa_", 0) == 0 || s.rfind("pthread_", 0) == 0) continue;
        // The sanitizers' run-times, in the sanitizer build.
        if (s.rfind("__asan_", 0) == 0 || s.rfind("__ubsan_", 0) == 0 || s.rfind("__lsan_", 0) == 0 ||
            s.rfind("__sanitizer_", 0) == 0)
            continue;
        // Anything left must be in one of the two sets, so a libc function the engine newly calls
        // fails here until it is either wrapped or listed as harmless.
        if (!wrapped.count(s) && !kLeavesFilesAlone.count(s)) unseen.push_back(s);
    }
    EXPECT_TRUE(unseen.empty()) << "the engine calls these, which the seam neither wraps nor knows to leave files "
                                   "alone: "
                                << ::testing::PrintToString(unseen);
    // And the calls the power-cut test depends on are among those it wraps.
    for (const char* needed : {"fsync", "rename", "open", "write", "unlink", "mkdir", "syscall"})
        EXPECT_TRUE(undefined.count(needed) == 0 || wrapped.count(needed)) << needed;
}

// Gives the tests a spare directory for the power-cut model, and small file helpers whose system
// calls are themselves seen by the seam, so each helper adds to the counts a test checks.
class SeamTest : public ScratchTest {
  protected:
    // Stopping comes first: a failed ASSERT leaves the test body before its own stop(), and the
    // seam would still point to a Disk that was a local of that body. The clean-up must not reach
    // it.
    void TearDown() override {
        seam::stop();
        removeAll(spare());
        ScratchTest::TearDown();
    }
    // A sibling of root, not a child, so that what the model keeps there does not show up in a
    // snapshot of root.
    std::string spare() const { return root + "-spare"; }
    // Returns the descriptor still open, for the caller to sync or close, or -1 when the open
    // fails or the write is short. Opening an existing file truncates it in place, so its inode
    // and mode stay. close(put(...)) makes three seam calls: open, write, close.
    static int put(const std::string& path, const std::string& data, int flags = O_CREAT | O_TRUNC | O_WRONLY) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // A read-only descriptor is enough for fsync and also opens directories, so the same helper
    // syncs a file's content or a directory's entries.
    static int syncPath(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        int r = fsync(fd);
        ::close(fd);
        return r;
    }
};

// The rule counts only unlinks, so the opens, writes and closes before them do not move it towards
// its second match. With times left at 1, the third unlink goes through again.
TEST_F(SeamTest, CountsCallsAndFailsTheOnesAskedFor) {
    seam::start();
    seam::Rule r;
    r.fn = "unlink";
    r.nth = 2;
    r.err = ENOSPC;
    seam::add(r);
    for (const char* n : {"a", "b", "c"}) close(put(p(n), n));
    EXPECT_EQ(unlink(p("a").c_str()), 0);
    // Cleared so that the ENOSPC below can only come from the failed call.
    errno = 0;
    EXPECT_EQ(unlink(p("b").c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(exists(p("b")));
    EXPECT_EQ(unlink(p("c").c_str()), 0);
    EXPECT_EQ(seam::calls("unlink"), 3u);
    EXPECT_EQ(seam::calls("open"), 3u);
    EXPECT_EQ(seam::calls("write"), 3u);
    EXPECT_EQ(seam::calls("close"), 3u);
    // Three files cost 3 opens, 3 writes and 3 closes, plus 3 unlinks, the failed one included:
    // 12. The total also requires that exists() adds no counted call.
    EXPECT_EQ(seam::calls(), 12u);
}

// After the mkdir of "gate" succeeds, every rename with "/to-" in either path fails, since times
// is -1. The first rename matches by path but comes too early to count.
TEST_F(SeamTest, RulesPickByPathAndByAnEarlierCall) {
    seam::start();
    seam::Rule r;
    r.fn = "rename";
    r.pathHas = "/to-";
    r.afterFn = "mkdir";
    r.afterPathHas = "/gate";
    r.times = -1;
    seam::add(r);
    close(put(p("x"), "x"));
    close(put(p("y"), "y"));
    EXPECT_EQ(rename(p("x").c_str(), p("to-x").c_str()), 0);  // before the gate
    ASSERT_EQ(mkdir(p("gate").c_str(), 0755), 0);
    EXPECT_EQ(rename(p("to-x").c_str(), p("other").c_str()), -1);  // source matches
    EXPECT_EQ(errno, EIO);
    // Neither "/y" nor "/plain" contains "/to-", so this passes even with the gate open.
    EXPECT_EQ(rename(p("y").c_str(), p("plain").c_str()), 0);
    EXPECT_EQ(rename(p("plain").c_str(), p("to-y").c_str()), -1);  // destination matches
}

TEST_F(SeamTest, SkipPretendsAndCrashEndsTheProcessAtTheCall) {
    seam::start();
    seam::Rule skip;
    skip.fn = "mkdir";
    skip.pathHas = "/skipped";
    skip.action = seam::Action::Skip;
    seam::add(skip);
    EXPECT_EQ(mkdir(p("skipped").c_str(), 0755), 0);
    EXPECT_FALSE(exists(p("skipped")));

    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the parent's rules by fork; start() drops them and sets the counters
        // back to zero.
        seam::start();
        seam::Rule crash;
        crash.fn = "mkdir";
        crash.pathHas = "/second";
        crash.action = seam::Action::Crash;
        crash.exitCode = 42;
        seam::add(crash);
        mkdir(p("first").c_str(), 0755);
        mkdir(p("second").c_str(), 0755);
        // Reached only if the crash rule did not act. Status 0 then differs from the expected 42,
        // and _exit keeps the child from running on into the rest of the test program.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_TRUE(exists(p("first")));
    EXPECT_FALSE(exists(p("second")));
}

TEST_F(SeamTest, SeesTheEngineCommitIncludingItsRawRename) {
    // The files to be changed are made before start(), so the log holds only what happens from the
    // engine's writes on.
    writeFile(p("old"), "old");
    mkdir(p("d").c_str(), 0755);
    auto tx = txfs::begin(0, "");
    seam::start();
    seam::keepLog(true);
    ASSERT_TRUE(writeThrough(*tx, p("new"), "new").ok());
    ASSERT_TRUE(writeThrough(*tx, p("old"), "changed").ok());
    ASSERT_TRUE(txfs::rename(*tx, p("d"), p("e")).ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());
    // Ends the recording but must leave the entries in place, as the loop below reads them.
    seam::keepLog(false);
    EXPECT_GE(seam::calls("fsync"), 4u);
    bool record = false, renamedDir = false;
    for (const seam::Call& c : seam::log()) {
        // The decided marker: one sector written into the commit log.
        if (std::string(c.fn) == "pwrite" && c.path.find("/log-") != std::string::npos && c.result == 512)
            record = true;
        if (std::string(c.fn) == "renameat2" && c.path == p("d") && c.path2 == p("e")) renamedDir = true;
    }
    EXPECT_TRUE(record) << "the commit record's decided marker";
    EXPECT_TRUE(renamedDir) << "the replay's no-replace rename, a raw system call";
}

// ---- The power-cut model ------------------------------------------------------------------------

TEST_F(SeamTest, ACutKeepsTheStartAndDropsWhatWasNeverSynced) {
    // Everything made before the Disk is constructed counts as already durable, so this is the
    // state the cut must return to.
    close(put(p("a"), "old"));
    chmod(p("a").c_str(), 0640);
    lsetxattr(p("a").c_str(), "user.DOSATTRIB", "0x2", 3, 0);
    mkdir(p("d").c_str(), 0750);
    close(put(p("d/in"), "in"));
    Snapshot start = plainSnapshot(root);

    seam::start();
    powercut::Disk disk({root}, spare());
    // observe() has to follow start(), which drops observers.
    seam::observe(&disk);
    close(put(p("a"), "new"));
    chmod(p("a").c_str(), 0600);
    close(put(p("b"), "b"));
    mkdir(p("c").c_str(), 0755);
    unlink(p("d/in").c_str());
    // None of the changes above was followed by an fsync of a file or directory, so all of them
    // are undone: content, mode, new names and the removal.
    disk.materialise();
    seam::stop();
    EXPECT_EQ(plainSnapshot(root), start);
    EXPECT_TRUE(disk.anomalies().empty());
}

TEST_F(SeamTest, AFileNeedsItsOwnSyncForContentAndItsDirectorysForItsName) {
    seam::start();
    powercut::Disk disk({root}, spare());
    seam::observe(&disk);
    int fd = put(p("synced"), "content");
    fsync(fd);
    close(fd);
    close(put(p("unsynced"), "lost"));
    disk.materialise();
    EXPECT_FALSE(exists(p("synced"))) << "its name was never synced";

    // The model goes on watching after a cut, so the same steps can be repeated from the restored
    // tree, this time with the directory synced.
    fd = put(p("synced"), "content");
    fsync(fd);
    close(fd);
    close(put(p("unsynced"), "lost"));
    syncPath(root);
    disk.materialise();
    seam::stop();
    EXPECT_EQ(readFile(p("synced")), "content");
    ASSERT_TRUE(exists(p("unsynced")));
    EXPECT_EQ(readFile(p("unsynced")), "") << "never synced: empty";
}

TEST_F(SeamTest, ModeAndAttributesAreDurableWithTheFilesSync) {
    close(put(p("f"), "f"));
    seam::start();
    powercut::Disk disk({root}, spare());
    seam::observe(&disk);
    chmod(p("f").c_str(), 0400);
    lsetxattr(p("f").c_str(), "user.DOSATTRIB", "0x2", 3, 0);
    disk.materialise();
    // No sync followed the chmod and the attribute, so the cut returns the file to no flags and
    // the 0644 it was created with.
    EXPECT_EQ(plainFlags(p("f")), 0u);
    struct stat st;
    lstat(p("f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    chmod(p("f").c_str(), 0400);
    lsetxattr(p("f").c_str(), "user.DOSATTRIB", "0x2", 3, 0);
    syncPath(p("f"));
    disk.materialise();
    seam::stop();
    EXPECT_EQ(plainFlags(p("f")), 2u);
    lstat(p("f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST_F(SeamTest, ARenameIsDurableInBothDirectoriesOnceEitherIsSynced) {
    mkdir(p("x").c_str(), 0755);
    mkdir(p("y").c_str(), 0755);
    close(put(p("x/f"), "f"));
    close(put(p("x/g"), "g"));
    seam::start();
    powercut::Disk disk({root}, spare());
    seam::observe(&disk);
    ASSERT_EQ(rename(p("x/f").c_str(), p("y/f").c_str()), 0);
    ASSERT_EQ(rename(p("x/g").c_str(), p("y/g").c_str()), 0);
    // Only y is synced, yet both files must also be gone from x: a rename may not survive as two
    // names or none.
    syncPath(p("y"));  // the destination only
    disk.materialise();
    EXPECT_FALSE(exists(p("x/f")));
    EXPECT_EQ(readFile(p("y/f")), "f");

    ASSERT_EQ(rename(p("y/f").c_str(), p("x/f2").c_str()), 0);
    syncPath(p("y"));  // the source only
    disk.materialise();
    seam::stop();
    EXPECT_FALSE(exists(p("y/f")));
    EXPECT_EQ(readFile(p("x/f2")), "f");
    EXPECT_FALSE(exists(p("x/g")));
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(disk.anomalies().empty()) << disk.anomalies().front();
}

TEST_F(SeamTest, ANewDirectoryHasOnlyTheEntriesItsOwnSyncKept) {
    seam::start();
    powercut::Disk disk({root}, spare());
    seam::observe(&disk);
    mkdir(p("n").c_str(), 0755);
    int fd = put(p("n/f"), "f");
    fsync(fd);
    close(fd);
    // The file's own fsync saves its content, but its name is an entry of n, which is not synced;
    // after the cut n exists and is empty.
    syncPath(root);  // the new directory's name, not its entries
    disk.materialise();
    EXPECT_TRUE(exists(p("n")));
    EXPECT_FALSE(exists(p("n/f")));

    mkdir(p("m").c_str(), 0755);
    fd = put(p("m/f"), "f");
    fsync(fd);
    close(fd);
    syncPath(p("m"));
    syncPath(root);
    disk.materialise();
    seam::stop();
    EXPECT_EQ(readFile(p("m/f")), "f");
}

// The engine's records name entries by inode: a cut must bring back the very inodes.
TEST_F(SeamTest, ACutKeepsTheInodesOfWhatItBringsBack) {
    close(put(p("removed"), "removed"));
    close(put(p("replaced"), "replaced"));
    close(put(p("changed"), "changed"));
    mkdir(p("dir").c_str(), 0755);
    mkdir(p("dir/sub").c_str(), 0755);
    close(put(p("dir/sub/f"), "f"));
    // Gives 0 for a missing entry, so one that the cut fails to bring back shows up as a mismatch
    // below.
    auto inode = [&](const std::string& rel) {
        struct stat st;
        return lstat(p(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::map<std::string, ino_t> before;
    for (const char* n : {"removed", "replaced", "changed", "dir", "dir/sub", "dir/sub/f"}) before[n] = inode(n);
    Snapshot start = plainSnapshot(root);

    seam::start();
    powercut::Disk disk({root}, spare());
    seam::observe(&disk);
    ASSERT_EQ(unlink(p("removed").c_str()), 0);
    close(put(p("new"), "new"));
    // Renaming over "replaced" removes its last name, so the old inode has to be brought back and
    // not just a file with equal content.
    ASSERT_EQ(rename(p("new").c_str(), p("replaced").c_str()), 0);
    close(put(p("changed"), "changed, unsynced"));
    ASSERT_EQ(unlink(p("dir/sub/f").c_str()), 0);
    ASSERT_EQ(rmdir(p("dir/sub").c_str()), 0);
    ASSERT_EQ(rename(p("dir").c_str(), p("moved").c_str()), 0);
    ASSERT_EQ(rmdir(p("moved").c_str()), 0);
    // An observer may carry out a call in its own way, so rmdir's errors are checked with the
    // model attached: ENOTDIR for a file, ENOTEMPTY for a directory with an entry.
    errno = 0;
    EXPECT_EQ(rmdir(p("changed").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    mkdir(p("full").c_str(), 0755);
    close(put(p("full/f"), "f"));
    EXPECT_EQ(rmdir(p("full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    disk.materialise();
    seam::stop();
    EXPECT_EQ(plainSnapshot(root), start);
    for (const auto& [n, ino] : before) EXPECT_EQ(inode(n), ino) << n;
    EXPECT_TRUE(disk.anomalies().empty());
}

TEST_F(SeamTest, ACutAtACallRunsItsActionRightAfterIt) {
    pid_t pid = fork();
    if (pid == 0) {
        seam::start();
        powercut::Disk disk({root}, spare());
        seam::observe(&disk);
        // The action runs once the fsync has returned, so the file's content is synced but its
        // name in root is not. Exit code 99 shows that the action ran; 0 would mean that it never
        // did.
        seam::atCall(3, [&] {
            disk.materialise();
            _exit(99);
        });
        int fd = put(p("f"), "f");  // calls 1 (open) and 2 (write)
        fsync(fd);                  // call 3
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 99);
    EXPECT_FALSE(exists(p("f"))) << "the file's name was never synced";
}

}  // namespace
