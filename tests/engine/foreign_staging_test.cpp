// Another process's staging inside a directory this transaction removes keeps the directory in
// use: the commit must fail before anything is applied, not report a removal that never happens.
#include "support.h"

using namespace testsupport;

namespace {

class ForeignStaging : public ScratchTest {};

TEST_F(ForeignStaging, KeepsARemovedDirectoryAndFailsTheCommit) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    writeFile(p("d/f"), "x");
    auto tx = txfs::begin(0, "");
    ASSERT_TRUE(txfs::removeFile(*tx, p("d/f")).ok());
    ASSERT_TRUE(txfs::removeDirectory(*tx, p("d")).ok());
    // What a transaction of another process leaves while it stages in d.
    std::string foreign = p("d/.~vls.00112233445566778899aabbccddeeff.1");
    writeFile(foreign, "theirs");

    EXPECT_EQ(txfs::commit(*tx).error, txfs::Error::Conflict);
    EXPECT_EQ(readFile(p("d/f")), "x");
    EXPECT_EQ(readFile(foreign), "theirs");
}

}  // namespace
