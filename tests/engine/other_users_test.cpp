// Another user on the machine against a transaction of root's: what they swap in at a staged name
// is never acted on with root's rights, and a replaced file keeps who may read it.
#include <sys/xattr.h>

#include <cstring>

#include "../../txfs/src/record.h"
#include "snapshot.h"
#include "users.h"

using namespace testsupport;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class OtherUsers : public AsRootTest {
  protected:
    // A directory that every user may write, as a shared project folder may be.
    std::string shared() {
        std::string d = p("shared");
        mkdir(d.c_str(), 0777);
        chmod(d.c_str(), 0777);
        return d;
    }
    // A file only root may read.
    std::string secret() {
        std::string f = p("secret");
        writeFile(f, "root only");
        chmod(f.c_str(), 0600);
        return f;
    }
    // The one staged name in dir.
    static std::string stagedIn(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (txfs::isStagedName(e->d_name)) names.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? dir + "/none" : names[0];
    }
    // As nobody: replaces the entry at `name` by a link to `target`, keeping what was there at
    // `keep` if one is given.
    static bool plantLink(const std::string& name, const std::string& target, const std::string& keep = "") {
        return runAs(kNobody, kNogroup, {}, [&] {
                   bool moved = keep.empty() ? unlink(name.c_str()) == 0 : rename(name.c_str(), keep.c_str()) == 0;
                   return moved && symlink(target.c_str(), name.c_str()) == 0 ? 0 : 1;
               }) == 0;
    }
};

TEST_F(OtherUsers, ALinkPlantedAtAStagedNameFailsTheCommitAndTouchesNothingElse) {
    std::string dir = shared(), victim = secret();
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, dir + "/new.txt", "staged", txfs::Disposition::CreateNew).ok());
    std::string staged = stagedIn(dir);
    ASSERT_TRUE(plantLink(staged, victim));

    EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::Conflict);
    EXPECT_EQ(modeOf(victim), 0600u) << "the commit gave the victim the new file's mode";
    EXPECT_EQ(readFile(victim), "root only");
    EXPECT_FALSE(exists(dir + "/new.txt"));
    struct stat st;
    ASSERT_EQ(lstat(staged.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "what the other user planted is theirs, and stays";
}

TEST_F(OtherUsers, AStagedCopySwappedForALinkIsNeverReachedThroughIt) {
    std::string dir = shared(), victim = secret();
    writeFile(dir + "/f", "old");
    struct stat before;
    ASSERT_EQ(stat(victim.c_str(), &before), 0);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, dir + "/f", "mine").ok());
    ASSERT_TRUE(plantLink(stagedIn(dir), victim));

    // What the transaction made is gone; what is at its name now is not taken for it.
    EXPECT_EQ(viewContent(*tx, dir + "/f"), "<unreadable>");
    EXPECT_EQ(txfs::setAttributes(*tx, dir + "/f", {true, false, true, 0x2}).error, txfs::Error::Conflict);
    EXPECT_EQ(txfs::setModifiedTime(*tx, dir + "/f", {1000000000, 0}).error, txfs::Error::Conflict);
    txfs::Info info;
    EXPECT_EQ(txfs::stat(*tx, dir + "/f", info).error, txfs::Error::Conflict);

    struct stat after;
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(plainFlags(victim), 0u);
    EXPECT_EQ(readFile(victim), "root only");
    EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::Conflict);
    EXPECT_EQ(readFile(dir + "/f"), "old");
}

TEST_F(OtherUsers, ANewDirectorySwappedForALinkIsNeverMadeInThroughIt) {
    std::string dir = shared(), closed = p("closed");
    mkdir(closed.c_str(), 0700);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(txfs::makeDirectory(*tx, dir + "/d").ok());
    ASSERT_TRUE(writeThrough(*tx, dir + "/d/before", "made before", txfs::Disposition::CreateNew).ok());
    ASSERT_TRUE(plantLink(stagedIn(dir), closed, dir + "/moved-away"));

    EXPECT_EQ(writeThrough(*tx, dir + "/d/f", "inside", txfs::Disposition::CreateNew).error, txfs::Error::Conflict);
    EXPECT_EQ(txfs::makeDirectory(*tx, dir + "/d/sub").error, txfs::Error::Conflict);
    EXPECT_EQ(viewContent(*tx, dir + "/d/before"), "<unreadable>");
    std::vector<std::string> inClosed;
    walk(closed, "", inClosed);
    EXPECT_TRUE(inClosed.empty()) << "made in root's own folder: " << inClosed[0];

    EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::Conflict);
    EXPECT_FALSE(exists(dir + "/d"));
    // Moved out of its staged name, the directory is at a name the other user chose: the engine
    // no longer reaches it, nor anything at that name.
    EXPECT_EQ(readFile(dir + "/moved-away/before"), "made before");
}

TEST_F(OtherUsers, RollbackLeavesADirectoryMovedOntoAStagedName) {
    std::string dir = shared(), theirs = dir + "/theirs";
    mkdir(theirs.c_str(), 0755);
    writeFile(theirs + "/keep", "theirs");
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chown((theirs + "/keep").c_str(), kNobody, kNogroup), 0);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(txfs::makeDirectory(*tx, dir + "/d").ok());
    std::string staged = stagedIn(dir);
    ASSERT_EQ(runAs(kNobody, kNogroup, {},
                    [&] {
                        return rename(staged.c_str(), (dir + "/ours").c_str()) == 0 &&
                                       rename(theirs.c_str(), staged.c_str()) == 0
                                   ? 0
                                   : 1;
                    }),
              0);

    ASSERT_TRUE(txfs::rollback(*tx).ok());
    EXPECT_EQ(readFile(staged + "/keep"), "theirs");
}

// The replay changes the entry a record names through a descriptor of it: even when the entry is
// a link, what it points to is left as it is.
TEST_F(OtherUsers, ReplayedMetadataChangesTheEntryNotWhatALinkPointsTo) {
    std::string victim = secret(), link = p("link");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    struct stat before, st;
    ASSERT_EQ(stat(victim.c_str(), &before), 0);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    std::vector<txfs::Op> ops(3);
    for (txfs::Op& op : ops) {
        op.src = link;
        op.dev = st.st_dev;
        op.ino = st.st_ino;
    }
    ops[0].type = txfs::Op::SetMode;
    ops[0].value = 0666;
    ops[1].type = txfs::Op::SetFlags;
    ops[1].value = 0x2;
    ops[2].type = txfs::Op::SetTime;
    ops[2].sec = 1000000000;
    txfs::replay(ops, nullptr);

    struct stat after;
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(plainFlags(victim), 0u);
}

// The check that a staged copy is made in the directory the view resolved follows a link to a
// directory on the way, as the view does.
class StagingPlace : public ScratchTest {};

TEST_F(StagingPlace, AFileReachedThroughALinkedFolderIsReplacedThere) {
    mkdir(p("real").c_str(), 0755);
    writeFile(p("real/f"), "old");
    ASSERT_EQ(symlink(p("real").c_str(), p("link").c_str()), 0);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, p("link/f"), "new").ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_EQ(readFile(p("real/f")), "new");
}

// ---- A replaced file keeps who may read it ----

// A POSIX access ACL in the kernel's extended-attribute form: owner rw, the named user r, group r,
// mask r, others nothing (mode 0640).
std::string accessAcl(uid_t named) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, named}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    std::string out(4, '\0');
    out[0] = 2;  // version
    for (const Entry& e : entries) out.append(reinterpret_cast<const char*>(&e), sizeof e);
    return out;
}

std::string xattrOf(const std::string& path, const char* name) {
    char buf[256];
    ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

class Ownership : public AsRootTest {};

// A member of a file's group writes it through a transaction: the group and mode stay, as a
// plain write leaves them; only the owner cannot be kept.
TEST_F(Ownership, AGroupMembersReplacementKeepsTheGroupAndMode) {
    constexpr gid_t kGroup = 4242;
    std::string dir = p("d"), file = dir + "/f", state = p("nobody-state");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    mkdir(state.c_str(), 0700);
    ASSERT_EQ(chown(state.c_str(), kNobody, kNogroup), 0);
    writeFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(file.c_str(), 0660), 0);

    ChildRun run = runEngineChild({"XDG_STATE_HOME=" + state}, {"write", file, "new"}, kNobody, kNogroup, {kGroup});
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kGroup) << "the file went to the writer's own group";
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(Ownership, AReplacementKeepsOwnerModeAclAndExtendedAttributes) {
    std::string file = p("f"), acl = accessAcl(1234);
    writeFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), kNobody, 4242), 0);
    ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(setxattr(file.c_str(), "user.note", "kept", 4, 0), 0);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, file, "new").ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(xattrOf(file, "system.posix_acl_access"), acl);
    EXPECT_EQ(xattrOf(file, "user.note"), "kept");
}

// A directory whose default ACL would give a new file entries of its own: the replacement has
// only what the original had.
TEST_F(Ownership, AReplacementGetsNoAclTheOriginalLacked) {
    std::string dir = p("d"), file = dir + "/f";
    mkdir(dir.c_str(), 0755);
    writeFile(file, "old");
    chmod(file.c_str(), 0600);
    std::string inherited = accessAcl(1234);
    ASSERT_EQ(setxattr(dir.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(writeThrough(*tx, file, "new").ok());
    ASSERT_TRUE(txfs::commit(*tx).ok());
    EXPECT_EQ(xattrOf(file, "system.posix_acl_access"), "<none>");
    EXPECT_EQ(modeOf(file), 0600u);
}

}  // namespace
