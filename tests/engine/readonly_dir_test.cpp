// Names changed inside a directory that the same transaction makes read-only are all changed at
// commit: the directory loses its write access only after them.
#include <sys/wait.h>

#include "support.h"

using namespace testsupport;

namespace {

class ReadOnlyDirectory : public ScratchTest {};

TEST_F(ReadOnlyDirectory, ChangesInsideItAreAppliedBeforeItCloses) {
    // Permission bits bind only a user other than root: as root, the work runs as nobody.
    constexpr uid_t kNobody = 65534;
    bool asRoot = geteuid() == 0;
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    writeFile(p("d/gone"), "x");
    writeFile(p("d/moved"), "y");
    // The process's journal goes back to its user afterwards, with what the child made in it, so
    // that the tests after this one in the same process may use it.
    struct GiveBack {
        bool asRoot;
        ~GiveBack() {
            if (!asRoot) return;
            std::vector<std::string> inside;
            walk(stateHome(), "", inside);
            for (const std::string& rel : inside) lchown((stateHome() + "/" + rel).c_str(), 0, 0);
            lchown(stateHome().c_str(), 0, 0);
        }
    } giveBack{asRoot};
    if (asRoot) {
        mkdir((stateHome() + "/vellis").c_str(), 0700);  // the journal, if no test made it yet
        for (const std::string& path : {root, p("d"), p("d/gone"), p("d/moved"), stateHome(), stateHome() + "/vellis"})
            ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (asRoot && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(10);
        auto tx = txfs::begin(0, "");
        txfs::AttrChange readOnly;
        readOnly.setOwnerWritable = true;
        readOnly.ownerWritable = false;
        bool ok = txfs::removeFile(*tx, p("d/gone")).ok() && txfs::rename(*tx, p("d/moved"), p("d/kept")).ok() &&
                  txfs::setAttributes(*tx, p("d"), readOnly).ok() && txfs::commit(*tx).ok();
        _exit(ok ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(p("d/gone")));
    EXPECT_FALSE(exists(p("d/moved")));
    EXPECT_EQ(readFile(p("d/kept")), "y");
    struct stat st;
    ASSERT_EQ(lstat(p("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
    chmod(p("d").c_str(), 0755);  // so that the scratch directory can go
}

}  // namespace
