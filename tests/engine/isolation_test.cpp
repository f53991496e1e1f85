// Isolation, both ways, for every kind of change: invisible to plain POSIX calls until commit,
// visible through the transaction, all there after commit, none after any way of not committing.
#include <thread>

#include "snapshot.h"

using namespace testsupport;

namespace {

// Each entry of kChanges makes one kind of change on the tree setUpTree builds, and the Isolation
// suite runs it once for each Ending. The test takes its expectations from snapshots: the plain
// state before, the transaction's own view, and what plain calls and a second transaction see, so
// a change states no result of its own. The Staging tests look at the staged files beside their
// targets and at what an open does to them. The View test checks how paths resolve through changes
// still pending.
struct Change {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing: what they need
    // must come in through tx and root.
    void (*run)(txfs::Transaction& tx, const std::string& root);
};

// ASSERT_TRUE returns from the function it stands in, so this fits only functions returning void.
#define OK(expr) ASSERT_TRUE((expr).ok()) << #expr

// The paths the changes start from must exist here: file, secret, dir with inner, and empty, which
// has to stay without entries for "remove dir".
void setUpTree(const std::string& root) {
    writeFile(root + "/file", "committed");
    writeFile(root + "/secret", "private");
    chmod((root + "/secret").c_str(), 0600);
    mkdir((root + "/dir").c_str(), 0755);
    writeFile(root + "/dir/inner", "inner");
    mkdir((root + "/empty").c_str(), 0755);
}

// The index into this table is the test parameter, so a new entry is run with each ending. It must
// leave something a snapshot shows, or the check that the view differs from the state before
// fails.
const Change kChanges[] = {
    {"create", [](txfs::Transaction& tx, const std::string& r) { OK(writeThrough(tx, r + "/new", "fresh")); }},
    {"write", [](txfs::Transaction& tx, const std::string& r) { OK(writeThrough(tx, r + "/file", "rewritten")); }},
    {"delete", [](txfs::Transaction& tx, const std::string& r) { OK(txfs::removeFile(tx, r + "/file")); }},
    {"rename file",
     [](txfs::Transaction& tx, const std::string& r) { OK(txfs::rename(tx, r + "/file", r + "/dir/moved")); }},
    {"rename dir with changes inside",
     [](txfs::Transaction& tx, const std::string& r) {
         // Two changes are staged under the old name and one under the new: the rename must carry
         // the first two along, so that dir2 ends with inner, added and after.
         OK(writeThrough(tx, r + "/dir/inner", "changed inside"));
         OK(writeThrough(tx, r + "/dir/added", "added inside"));
         OK(txfs::rename(tx, r + "/dir", r + "/dir2"));
         OK(writeThrough(tx, r + "/dir2/after", "after the rename"));
     }},
    {"copy",
     [](txfs::Transaction& tx, const std::string& r) { OK(txfs::copy(tx, r + "/secret", r + "/copy", false)); }},
    {"attributes",
     [](txfs::Transaction& tx, const std::string& r) {
         OK(txfs::setAttributes(tx, r + "/file", {true, false, true, 0x22}));
         OK(txfs::setAttributes(tx, r + "/dir", {false, true, true, 0x4}));
     }},
    {"time",
     [](txfs::Transaction& tx, const std::string& r) {
         // A fixed time long past cannot equal the one setUpTree has just given the file.
         OK(txfs::setModifiedTime(tx, r + "/file", {1000000000, 0}));
     }},
    {"new tree",
     [](txfs::Transaction& tx, const std::string& r) {
         // Nothing of tree is committed when sub is renamed, and then a committed file moves into
         // the renamed directory. The view ends with leaf and taken in tree/sub2, and dir empty.
         OK(txfs::makeDirectory(tx, r + "/tree"));
         OK(txfs::makeDirectory(tx, r + "/tree/sub"));
         OK(writeThrough(tx, r + "/tree/sub/leaf", "leaf"));
         OK(txfs::rename(tx, r + "/tree/sub", r + "/tree/sub2"));
         OK(txfs::rename(tx, r + "/dir/inner", r + "/tree/sub2/taken"));
     }},
    {"remove dir", [](txfs::Transaction& tx, const std::string& r) { OK(txfs::removeDirectory(tx, r + "/empty")); }},
    {"delete and recreate",
     [](txfs::Transaction& tx, const std::string& r) {
         // Names are freed and taken again in one transaction. CreateNew works only if the removed
         // inner no longer counts as there; at the end file holds "private" and secret is gone.
         OK(txfs::removeFile(tx, r + "/dir/inner"));
         OK(txfs::removeDirectory(tx, r + "/dir"));
         OK(txfs::makeDirectory(tx, r + "/dir"));
         OK(writeThrough(tx, r + "/dir/inner", "reborn", txfs::Disposition::CreateNew));
         OK(txfs::removeFile(tx, r + "/file"));
         OK(txfs::rename(tx, r + "/secret", r + "/file"));
     }},
};

enum class Ending { Commit, Rollback, Drop, TimeOut };

class Isolation : public ScratchTest, public ::testing::WithParamInterface<std::tuple<int, Ending>> {};

TEST_P(Isolation, InvisibleUntilCommitAndAllOrNothing) {
    const Change& change = kChanges[std::get<0>(GetParam())];
    Ending ending = std::get<1>(GetParam());
    setUpTree(root);
    Snapshot before = plainSnapshot(root);
    // Only the TimeOut case gets a limit, 300, which must leave room for the change and the
    // snapshots; the 400 ms sleep below then outlasts it.
    auto tx = txfs::begin(ending == Ending::TimeOut ? 300 : 0, "");
    change.run(*tx, root);
    // A failed OK inside the change leaves only the lambda, so the test has to stop here itself.
    if (HasFatalFailure()) return;

    Snapshot view = viewSnapshot(*tx, root);
    EXPECT_NE(view, before) << change.name << ": the transaction sees its change";
    EXPECT_EQ(plainSnapshot(root), before) << change.name << ": nobody else does";
    // Kept open past the commit on purpose: its view must then show the committed state, not the
    // one from when it began.
    auto other = txfs::begin(0, "");
    EXPECT_EQ(viewSnapshot(*other, root), before) << change.name << ": nor another transaction";

    switch (ending) {
        case Ending::Commit:
            ASSERT_TRUE(txfs::commit(*tx).ok());
            // The view was taken before the commit, so the commit must produce exactly what the
            // transaction had been shown.
            EXPECT_EQ(plainSnapshot(root), view) << change.name;
            EXPECT_EQ(viewSnapshot(*other, root), view) << change.name;
            break;
        case Ending::Rollback:
            ASSERT_TRUE(txfs::rollback(*tx).ok());
            break;
        case Ending::Drop:
            // Letting go of the transaction without ending it must undo as much as a rollback.
            tx.reset();
            break;
        case Ending::TimeOut:
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::AlreadyAborted);
            break;
    }
    if (ending != Ending::Commit) EXPECT_EQ(plainSnapshot(root), before) << change.name;
    // Checked after a commit too: staged names must be gone whichever way the transaction ended.
    EXPECT_TRUE(stagedLeftovers(root).empty()) << change.name;
}

// Range leaves out its end, so the indexes run from 0 to the last entry of kChanges.
INSTANTIATE_TEST_SUITE_P(EveryChange, Isolation,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kChanges))),
                                            ::testing::Values(Ending::Commit, Ending::Rollback, Ending::Drop,
                                                              Ending::TimeOut)));

class Staging : public ScratchTest {};

TEST_F(Staging, StagedCopiesNeverWidenPermissions) {
    writeFile(p("secret"), "private");
    chmod(p("secret").c_str(), 0600);
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("secret"), "still private"));
    OK(txfs::makeDirectory(*tx, p("newdir")));
    OK(writeThrough(*tx, p("newfile"), "x"));
    for (auto& rel : stagedLeftovers(root)) {
        struct stat st;
        ASSERT_EQ(lstat(p(rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << rel;  // owner-only while staged
    }
    ASSERT_TRUE(txfs::commit(*tx).ok());
    struct stat st;
    stat(p("secret").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // umask can be read only by setting it, so it is put back at once. With a mask of 022, newdir
    // must end as 0755 and newfile as 0644.
    mode_t mask = umask(0);
    umask(mask);
    stat(p("newdir").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
    stat(p("newfile").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(Staging, StagedNamesAreRefusedAndNeverListed) {
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("a"), "x"));
    auto staged = stagedLeftovers(root);
    ASSERT_EQ(staged.size(), 1u);
    txfs::Info info;
    // The first name is really on disk and the second was never staged, so the refusal has to come
    // from the form of the name, not from what exists.
    EXPECT_EQ(txfs::stat(*tx, p(staged[0]), info).error, txfs::Error::InvalidName);
    EXPECT_EQ(txfs::makeDirectory(*tx, p(".~vls.mine")).error, txfs::Error::InvalidName);
    std::vector<ViewEntry> entries;
    OK(listView(*tx, root, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a");
}

TEST_F(Staging, TruncatingOpenDoesNotCopyAndWriteOpenKeepsTheTime) {
    writeFile(p("big"), std::string(1 << 20, 'x'));
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    struct timespec old[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
    utimensat(AT_FDCWD, p("big").c_str(), old, 0);
    auto tx = txfs::begin(0, "");
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::CreateAlways;
    txfs::OpenResult res;
    OK(txfs::open(*tx, p("big"), req, res));
    struct stat st;
    fstat(res.fd, &st);
    // Size 0 straight after the open shows that none of the 1 MiB was carried into the staged
    // file.
    EXPECT_EQ(st.st_size, 0);
    close(res.fd);
    writeFile(p("other"), "keep");
    utimensat(AT_FDCWD, p("other").c_str(), old, 0);
    // OpenExisting keeps the content, so here the staged file must hold "keep". Nothing is written
    // before the close, so the old time must stay as well.
    req.disposition = txfs::Disposition::OpenExisting;
    OK(txfs::open(*tx, p("other"), req, res));
    close(res.fd);
    txfs::Info info;
    OK(txfs::stat(*tx, p("other"), info));
    EXPECT_EQ(info.mtime.tv_sec, 1234567890);
    EXPECT_EQ(viewContent(*tx, p("other")), "keep");
}

}  // namespace

namespace {

TEST_F(Staging, OpeningALinkOpensItsTargetInTheView) {
    mkdir(p("real").c_str(), 0755);
    writeFile(p("real/target"), "old");
    // The link is relative and resolves from the directory it stands in.
    ASSERT_EQ(symlink("real/target", p("link").c_str()), 0);
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("link"), "new"));
    EXPECT_EQ(viewContent(*tx, p("real/target")), "new");
    EXPECT_EQ(readFile(p("real/target")), "old");
    ASSERT_TRUE(txfs::commit(*tx).ok());
    struct stat st;
    // lstat looks at the link itself: a commit that put a regular file over the link's name would
    // fail here.
    ASSERT_EQ(lstat(p("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(p("real/target")), "new");
}

}  // namespace

class View : public ScratchTest {};

// The overlay's keys around a path in sort order (a renamed parent, a changed entry beside the
// path, names that share a prefix without a separator) must not hide what names the path.
TEST_F(View, ResolvesEveryPathThroughTheKeysThatSortAroundIt) {
    mkdir(p("d").c_str(), 0755);
    mkdir(p("d/b").c_str(), 0755);
    mkdir(p("d/c").c_str(), 0755);
    writeFile(p("d/c/f"), "deep");
    writeFile(p("d/b/x"), "x");
    // Shares the letter d with the renamed directory but is not inside it, so the rename must
    // leave it alone.
    writeFile(p("dz"), "sibling");
    auto tx = txfs::begin(0, "");
    OK(txfs::rename(*tx, p("d"), p("e")));
    OK(writeThrough(*tx, p("e/b/x"), "changed x"));
    // '0' sorts directly after '/', so e/c0 comes right behind the entries inside e/c without
    // being one of them.
    OK(writeThrough(*tx, p("e/c0"), "new"));
    OK(writeThrough(*tx, p("e/c/g"), "new g"));
    // Sizes are the lengths of the contents, such as 9 for "changed x", and 0 for the directory
    // e/b. A missing last name gives NotFound, as for d; a missing directory on the way gives
    // PathNotFound, as for d/c/f.
    struct Case {
        const char* rel;
        txfs::Error error;
        uint64_t size;
    } cases[] = {
        {"e/c/f", txfs::Error::None, 4},         {"e/c/g", txfs::Error::None, 5},
        {"e/c0", txfs::Error::None, 3},          {"e/b/x", txfs::Error::None, 9},
        {"e/b", txfs::Error::None, 0},           {"dz", txfs::Error::None, 7},
        {"d/c/f", txfs::Error::PathNotFound, 0}, {"d", txfs::Error::NotFound, 0},
        {"e/c/none", txfs::Error::NotFound, 0},  {"e/none/f", txfs::Error::PathNotFound, 0},
    };
    for (const Case& c : cases) {
        txfs::Info info;
        txfs::Status s = txfs::stat(*tx, p(c.rel), info);
        EXPECT_EQ(s.error, c.error) << c.rel;
        if (s.ok()) EXPECT_EQ(info.size, c.size) << c.rel;
    }
    txfs::rollback(*tx);
}
