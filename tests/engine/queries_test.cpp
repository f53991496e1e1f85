// Queries of a transaction with changes: a folder asked about once is remembered as untouched, and
// each later change of the transaction in it, above it or below it shows in the next query.
// SPDX-License-Identifier: Apache-2.0
#include "snapshot.h"

using namespace testsupport;

namespace {

#define OK(expr) ASSERT_TRUE((expr).ok()) << #expr

class Queries : public ScratchTest {
  protected:
    txfs::Error statOf(txfs::Transaction& tx, const std::string& rel, txfs::Info* info = nullptr) {
        txfs::Info scratch;
        return txfs::stat(tx, p(rel), info ? *info : scratch).error;
    }
    txfs::Error targetOf(txfs::Transaction& tx, const std::string& rel, txfs::Info& info) {
        return txfs::statTarget(tx, p(rel), false, info).error;
    }
};

TEST_F(Queries, AFolderAskedAboutBeforeShowsEachLaterChangeInIt) {
    mkdir(p("dir").c_str(), 0755);
    writeFile(p("dir/f"), "f");
    writeFile(p("dir/g"), "gg");
    ASSERT_EQ(symlink("dir/g", p("link").c_str()), 0);
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("elsewhere"), "x"));  // queries now go through the view
    txfs::Info info;
    auto askAll = [&] {  // remembers dir (and the root) as untouched, where they are
        statOf(*tx, "dir/f");
        statOf(*tx, "dir/g");
        targetOf(*tx, "link", info);
    };
    askAll();
    EXPECT_EQ(statOf(*tx, "dir/f"), txfs::Error::None);

    OK(txfs::removeFile(*tx, p("dir/f")));
    EXPECT_EQ(statOf(*tx, "dir/f"), txfs::Error::NotFound);
    askAll();
    OK(writeThrough(*tx, p("dir/new"), "new!"));
    EXPECT_EQ(statOf(*tx, "dir/new", &info), txfs::Error::None);
    EXPECT_EQ(info.size, 4u);
    askAll();
    OK(txfs::makeDirectory(*tx, p("dir/sub")));
    EXPECT_EQ(statOf(*tx, "dir/sub", &info), txfs::Error::None);
    EXPECT_TRUE(info.isDirectory);
    askAll();
    OK(writeThrough(*tx, p("dir/g"), "changed"));
    EXPECT_EQ(targetOf(*tx, "link", info), txfs::Error::None);
    EXPECT_EQ(info.size, 7u) << "the link leads to the transaction's content";
    askAll();
    OK(txfs::rename(*tx, p("dir"), p("moved")));
    EXPECT_EQ(statOf(*tx, "dir/g"), txfs::Error::PathNotFound);
    EXPECT_EQ(targetOf(*tx, "link", info), txfs::Error::PathNotFound);
    EXPECT_EQ(statOf(*tx, "moved/g", &info), txfs::Error::None);
    EXPECT_EQ(info.size, 7u);
    // Nothing of it outside the transaction.
    auto other = txfs::begin(0, "");
    EXPECT_EQ(statOf(*other, "dir/f"), txfs::Error::None);
    EXPECT_EQ(statOf(*other, "dir/new"), txfs::Error::NotFound);
}

// A folder below which the transaction changed something is not taken as untouched, nor is one
// whose committed path is reached through a link.
TEST_F(Queries, AFolderWithChangesBelowOrALinkOnTheWayIsWalked) {
    mkdir(p("dir").c_str(), 0755);
    mkdir(p("dir/sub").c_str(), 0755);
    writeFile(p("dir/f"), "f");
    ASSERT_EQ(symlink("dir", p("dlnk").c_str()), 0);
    auto tx = txfs::begin(0, "");
    OK(writeThrough(*tx, p("dir/sub/deep"), "deep"));
    txfs::Info info;
    EXPECT_EQ(statOf(*tx, "dir/f", &info), txfs::Error::None);
    EXPECT_EQ(statOf(*tx, "dir/sub/deep", &info), txfs::Error::None);
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(statOf(*tx, "dlnk/sub/deep", &info), txfs::Error::None);
    EXPECT_EQ(info.size, 4u);
    OK(txfs::removeFile(*tx, p("dlnk/f")));
    EXPECT_EQ(statOf(*tx, "dir/f"), txfs::Error::NotFound);
    EXPECT_EQ(statOf(*tx, "dlnk/f"), txfs::Error::NotFound);
}

}  // namespace
