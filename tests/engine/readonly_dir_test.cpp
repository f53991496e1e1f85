// Directories whose permissions bind the caller: names changed inside one that the same
// transaction makes read-only are all changed at commit, the directory losing its write access
// only after them; a directory the caller may search and write but not read takes new files; a
// sticky directory lets the caller replace and remove only its own entries.
#include <sys/wait.h>

#include <functional>

#include "snapshot.h"
#include "support.h"

using namespace testsupport;

namespace {

// Permission bits bind only a user other than root: as root, the work runs as nobody, owning the
// scratch directory, what is named, and the journal.
class ReadOnlyDirectory : public ScratchTest {
  protected:
    static constexpr uid_t kNobody = 65534;
    bool asRoot = geteuid() == 0;

    void TearDown() override {
        // The process's journal goes back to its user, with what the child made in it, so that
        // the tests after this one in the same process may use it.
        if (asRoot) {
            std::vector<std::string> inside;
            walk(stateHome(), "", inside);
            for (const std::string& rel : inside) lchown((stateHome() + "/" + rel).c_str(), 0, 0);
            lchown(stateHome().c_str(), 0, 0);
        }
        ScratchTest::TearDown();
    }
    // Hands the paths (relative) and the journal, with what earlier tests left in it, to the user
    // the child runs as.
    void handOver(const std::vector<std::string>& rels) {
        if (!asRoot) return;
        mkdir((stateHome() + "/vellis").c_str(), 0700);  // the journal, if no test made it yet
        std::vector<std::string> paths{root, stateHome()}, inside;
        walk(stateHome(), "", inside);
        for (const std::string& rel : inside) paths.push_back(stateHome() + "/" + rel);
        for (const std::string& rel : rels) paths.push_back(p(rel));
        for (const std::string& path : paths) ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    // The exit status of `work` run in a child process as that user.
    int asUser(const std::function<int()>& work) {
        pid_t child = fork();
        if (child == 0) {
            if (asRoot && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(10);
            _exit(work());
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

TEST_F(ReadOnlyDirectory, ChangesInsideItAreAppliedBeforeItCloses) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    writeFile(p("d/gone"), "x");
    writeFile(p("d/moved"), "y");
    handOver({"d", "d/gone", "d/moved"});
    ASSERT_EQ(asUser([&] {
                  auto tx = txfs::begin(0, "");
                  txfs::AttrChange readOnly;
                  readOnly.setOwnerWritable = true;
                  readOnly.ownerWritable = false;
                  bool ok = txfs::removeFile(*tx, p("d/gone")).ok() &&
                            txfs::rename(*tx, p("d/moved"), p("d/kept")).ok() &&
                            txfs::setAttributes(*tx, p("d"), readOnly).ok() && txfs::commit(*tx).ok();
                  return ok ? 0 : 11;
              }),
              0);
    EXPECT_FALSE(exists(p("d/gone")));
    EXPECT_FALSE(exists(p("d/moved")));
    EXPECT_EQ(readFile(p("d/kept")), "y");
    struct stat st;
    ASSERT_EQ(lstat(p("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
    chmod(p("d").c_str(), 0755);  // so that the scratch directory can go
}

// Searchable and writable, not readable (mode 0300): new files are made and files replaced there,
// read back in the transaction, and a rollback leaves nothing behind.
TEST_F(ReadOnlyDirectory, AFolderThatCannotBeReadTakesStagedFiles) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0700), 0);
    writeFile(p("d/old"), "old");
    handOver({"d", "d/old"});
    ASSERT_EQ(chmod(p("d").c_str(), 0300), 0);
    ASSERT_EQ(asUser([&] {
                  auto tx = txfs::begin(0, "");
                  if (!writeThrough(*tx, p("d/a"), "a").ok() || !writeThrough(*tx, p("d/b"), "b").ok() ||
                      !writeThrough(*tx, p("d/old"), "new").ok())
                      return 11;
                  for (const auto& [name, data] : {std::pair{"a", "a"}, {"b", "b"}, {"old", "new"}}) {
                      txfs::OpenRequest read;
                      read.read = true;
                      txfs::OpenResult r;
                      if (!txfs::open(*tx, p("d/") + name, read, r).ok()) return 12;
                      char buf[8] = {};
                      ssize_t n = ::read(r.fd, buf, sizeof buf);
                      close(r.fd);
                      if (std::string(buf, n > 0 ? n : 0) != data) return 13;
                  }
                  return txfs::rollback(*tx).ok() ? 0 : 14;
              }),
              0);
    ASSERT_EQ(chmod(p("d").c_str(), 0700), 0);
    std::vector<std::string> names;
    walk(p("d"), "", names);
    EXPECT_EQ(names, std::vector<std::string>{"old"});
    EXPECT_EQ(readFile(p("d/old")), "old");
}

// A shared directory with the sticky bit (as /tmp): another user's file, writable by all, is
// neither replaced nor removed, while the caller's own entries beside it are.
TEST_F(ReadOnlyDirectory, AStickyFolderKeepsAnotherUsersEntries) {
    if (!asRoot) GTEST_SKIP() << "needs a second user: runs as root, the work as nobody";
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(chmod(p("d").c_str(), 01777), 0);
    writeFile(p("d/theirs"), "theirs");
    ASSERT_EQ(chmod(p("d/theirs").c_str(), 0666), 0);
    writeFile(p("d/mine"), "mine");
    writeFile(p("d/mine2"), "mine2");
    handOver({"d/mine", "d/mine2"});
    ASSERT_EQ(asUser([&] {
                  auto tx = txfs::begin(0, "");
                  if (writeThrough(*tx, p("d/theirs"), "x").error != txfs::Error::AccessDenied ||
                      txfs::removeFile(*tx, p("d/theirs")).error != txfs::Error::AccessDenied)
                      return 11;
                  if (!writeThrough(*tx, p("d/mine"), "new").ok() || !txfs::removeFile(*tx, p("d/mine2")).ok())
                      return 12;
                  return txfs::commit(*tx).ok() ? 0 : 13;
              }),
              0);
    EXPECT_EQ(readFile(p("d/theirs")), "theirs");
    EXPECT_EQ(readFile(p("d/mine")), "new");
    EXPECT_FALSE(exists(p("d/mine2")));
}

}  // namespace
