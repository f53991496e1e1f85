// Staged leftovers of a process that died where its stage list did not reach the disk (what a
// power cut leaves of a list that is not synced): the next listing or recovery of the folder
// removes them, and only them.
// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <signal.h>

#include "support.h"
#include "users.h"

using namespace testsupport;

namespace {

class Leftovers : public ScratchTest {
  protected:
    // Staged names in `dir`, as the kernel lists them.
    std::vector<std::string> stagedIn(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* de = readdir(d))
                if (std::string(de->d_name).rfind(".~vls.", 0) == 0) names.push_back(de->d_name);
            closedir(d);
        }
        return names;
    }

    // A child of the user stages `content` at `path`, then is killed before its commit; its list is
    // then emptied, as a power cut leaves a list never synced. The child's staged name, which only
    // a staged name's own word can now say is dead.
    std::string stagedByKilledChild(const std::string& path, const std::string& content, bool keepList = false) {
        std::string dir = path.substr(0, path.rfind('/'));
        std::vector<std::string> before = stagedIn(dir);
        std::string journal = txfs::journalDirectory();  // started first: its recovery is not the one tested
        ChildRun run = runEngineChild({"XDG_STATE_HOME=" + stateHome()}, {"stage", path, content});
        EXPECT_EQ(run.status, -1) << "the child was to die by SIGKILL: " << run.output;
        for (const std::string& n : stagedIn(dir)) {
            if (std::find(before.begin(), before.end(), n) != before.end()) continue;
            std::string stageFile = journal + "/stage-" + n.substr(6, 16);
            EXPECT_TRUE(exists(stageFile)) << "the child's stage file, locked while it lived";
            if (!keepList) EXPECT_EQ(truncate(stageFile.c_str(), 0), 0);
            return dir + "/" + n;
        }
        ADD_FAILURE() << "the child staged nothing in " << dir;
        return {};
    }
};

TEST_F(Leftovers, ADeadProcessesStagingOutsideItsListGoesWithTheNextListingAndNothingElseDoes) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    // This process lives and stages in the same folder: its staging stays, and commits.
    auto mine = txfs::begin(0, "");
    txfs::OpenRequest req;
    req.write = true;
    req.disposition = txfs::Disposition::CreateAlways;
    txfs::OpenResult res;
    ASSERT_TRUE(txfs::open(*mine, p("d/mine"), req, res).ok());
    ASSERT_EQ(write(res.fd, "mine", 4), 4);
    close(res.fd);
    std::string lost = stagedByKilledChild(p("d/f"), "lost");
    ASSERT_FALSE(lost.empty());
    // Names whose makers cannot be told dead: an earlier build's (all hex), another program's.
    std::string older = p("d/.~vls.0123456789abcdef.1.1"), foreign = p("d/.~vls.00112233445566778899aabbccddeeff.1");
    writeFile(older, "older");
    writeFile(foreign, "theirs");

    txfs::recover();
    EXPECT_TRUE(exists(lost)) << "recovery cannot know a folder the list lost";
    EXPECT_FALSE(exists(txfs::journalDirectory() + "/stage-" + lost.substr(lost.rfind('/') + 7, 16)));

    txfs::Listing listing;
    ASSERT_TRUE(txfs::list(*mine, p("d"), listing).ok());
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_STREQ(listing.nameOf(listing.entries[0]), "mine");
    EXPECT_FALSE(exists(lost)) << "the listing leaves the dead process's leftover";
    EXPECT_EQ(readFile(older), "older");
    EXPECT_EQ(readFile(foreign), "theirs");
    ASSERT_TRUE(txfs::commit(*mine).ok());
    EXPECT_EQ(readFile(p("d/mine")), "mine");
    EXPECT_FALSE(exists(p("d/f")));
}

TEST_F(Leftovers, RecoveryOfAFolderAlsoTakesWhatAnotherDeadProcessLeftOutsideItsList) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    std::string lost = stagedByKilledChild(p("d/a"), "lost");
    std::string listed = stagedByKilledChild(p("d/b"), "listed", true);
    ASSERT_FALSE(lost.empty());
    ASSERT_FALSE(listed.empty());

    txfs::recover();
    EXPECT_FALSE(exists(listed)) << "a listed folder's staging goes with recovery";
    EXPECT_FALSE(exists(lost)) << "and so does another dead process's in the folder recovery cleans";
    EXPECT_TRUE(stagedIn(p("d")).empty());
    EXPECT_FALSE(exists(p("d/a")));
    EXPECT_FALSE(exists(p("d/b")));
}

}  // namespace
