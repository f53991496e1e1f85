// Name-space changes through the exported natives, on real entries inside a real transaction:
// exclusive creation and its errors, directories, deletion, rename and copy.
#include "fs_fixture.h"

namespace fs_test {
namespace {

// Drives the natives that change names and checks each effect twice: inside the transaction
// through attributes(), and outside through the POSIX helpers, before and after commit(). As the
// tests read it, attributes() gives 0 for no entry, 3 for an ordinary file and 5 for a directory.
// The natives report failure by returning false, so pending() is checked next to the result to
// tell a quiet false from a thrown one.
class NamespaceTest : public FsTest {
  protected:
    jclass vellisClass = nullptr;

    void SetUp() override {
        FsTest::SetUp();
        // Exclusive creation is a static native: it receives a class where the others receive an
        // instance. The lookup needs the `env` that the base SetUp prepares.
        vellisClass = vellis_test::findClass(env, "org/corvane/txf/Vellis");
    }

    jboolean createExclusively(const std::u16string& path, jclass host = nullptr) {
        // Popping the frame is allowed with an exception pending, and the exception survives it,
        // so callers can still inspect it.
        LocalFrame frame(env);
        return Java_org_corvane_txf_Vellis_createFileExclusively(env, host ? host : vellisClass, tx, str(path));
    }
    jboolean createExclusively(const std::string& path, jclass host = nullptr) {
        return createExclusively(utf16(path), host);
    }
    jint attributes(const std::string& name) {
        LocalFrame frame(env);
        return Java_org_corvane_txf_Vellis_getBooleanAttributes(env, vellis, tx, entry(name));
    }
};

TEST_F(NamespaceTest, CreateFileExclusivelyMakesAnEmptyFileSeenOnlyInTheTransaction) {
    EXPECT_TRUE(createExclusively(at("new")));
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(attributes("new"), 3);
    EXPECT_FALSE(existsOutside(at("new")));
    // The name exists only in the transaction so far, and that is enough to refuse a second
    // creation.
    EXPECT_FALSE(createExclusively(at("new"))) << "now taken";
    EXPECT_EQ(pending(), "");
    commit();
    // readFile() gives "<missing>" for an absent file, so an empty string proves both that the
    // commit made the file and that it is empty.
    EXPECT_EQ(readFile(at("new")), "");
}

TEST_F(NamespaceTest, CreateFileExclusivelyOnACommittedNameIsFalseWithoutException) {
    writeFile(at("file"), "keep");
    makeDir(at("dir"));
    makeDir(at(".hidden-dir"));
    for (const char* name : {"file", "dir", ".hidden-dir"}) {
        // The last error is read further down in the round, so no other Win32 call may come
        // between this call and that check.
        EXPECT_FALSE(createExclusively(at(name))) << name;
        EXPECT_EQ(pending(), "") << name;
        // A directory too is a taken name to the creation itself, as on Windows.
        EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << name;
    }
    EXPECT_EQ(readFile(at("file")), "keep");
}

TEST_F(NamespaceTest, CreateFileExclusivelyInAMissingDirectoryThrowsWithCode3) {
    EXPECT_FALSE(createExclusively(at("missing/new")));
    std::string thrown = expectPending("java.io.IOException");
    // Code 3 is the missing path, as opposed to 2 for a missing file: the parent directory does
    // not exist.
    EXPECT_NE(thrown.find("system error( 3 : "), std::string::npos) << thrown;
}

TEST_F(NamespaceTest, OnlyAPlainDirectoryExcusesAnOtherCreationFailure) {
    writeFile(at("file"), "x");
    makeDir(at("dir"));
    makeDir(at(".dotdir"));
    makeDir(at("stored-hidden-dir"));
    // Sets the hidden attribute explicitly on a name without a leading dot, so the table covers
    // both ways in which a directory can be hidden.
    ASSERT_TRUE(SetFileAttributesTransactedW(utf16(at("stored-hidden-dir")).c_str(),
                                             FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, txHandle()));
    struct Case {
        const char* name;
        bool throws;  // else false without an exception
    } cases[] = {{"dir", false}, {".dotdir", true}, {"stored-hidden-dir", true}, {"file", true}, {"missing", true}};
    // The injected access-denied error is the same in each round; what lies under the name
    // decides. A visible directory turns it into a plain false, while a hidden directory, a file
    // or nothing at all lets the exception with code 5 through.
    for (const Case& c : cases) {
        // One armed fault serves one creation, so it is armed again for each case.
        VellisArmFault("CreateFileTransactedW", ERROR_ACCESS_DENIED, 0);
        EXPECT_FALSE(createExclusively(at(c.name))) << c.name;
        if (c.throws) {
            std::string thrown = expectPending("java.io.IOException");
            EXPECT_NE(thrown.find("system error( 5 : "), std::string::npos) << c.name << ": " << thrown;
        } else {
            EXPECT_EQ(pending(), "") << c.name;
        }
    }
}

TEST_F(NamespaceTest, CreateFileExclusivelyRefusesAPathThatHoldsANul) {
    std::u16string path = utf16(at("cut"));
    // Appended as a single unit, since a literal with a NUL inside would be cut there when
    // converted to a string.
    path += u'\0';
    path += u"tail";
    // Clears the slot, so the code read below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(createExclusively(path));
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // "cut" is what a function reading up to the first NUL would have created.
    EXPECT_EQ(attributes("cut"), 0) << "the truncated name was not created";
}

TEST_F(NamespaceTest, CreateFileExclusivelyWithoutTheStringCallbackFails) {
    jclass fileOnly = vellis_test::findClass(env, "jnifs/FileOnlyHost");
    // This host lacks the callback that takes a string, so the method lookup itself raises the
    // error and no path is resolved.
    EXPECT_FALSE(createExclusively(at("new"), fileOnly));
    expectPending("java.lang.NoSuchMethodError");
    setHostCalls(0);
    EXPECT_FALSE(createExclusively(at("unresolvable"), countingHostClass)) << "the callback's null";
    EXPECT_EQ(pending(), "");
    // A null answer does not end the native at once: the callback is asked a second time before
    // false comes back, hence 2 calls and no exception.
    EXPECT_EQ(hostCalls(), 2);
    // Asked through the real host, which can resolve this name, so 0 means that nothing was
    // created under it.
    EXPECT_EQ(attributes("unresolvable"), 0);
    EXPECT_FALSE(createExclusively(at("throwing"), countingHostClass));
    expectPending("java.lang.IllegalStateException: no path for throwing");
}

// Three refusals follow the one success: a name just made in this transaction, a name held by a
// file, and a missing parent. None of them raises an exception, unlike exclusive file creation in
// a missing directory.
TEST_F(NamespaceTest, CreateDirectoryNeedsAFreeNameAndAParent) {
    writeFile(at("taken"), "x");
    EXPECT_TRUE(Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, entry("new")));
    EXPECT_EQ(attributes("new"), 5);
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, entry("new")));
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, entry("taken")));
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, entry("missing/new")));
    EXPECT_FALSE(existsOutside(at("new")));
    EXPECT_EQ(pending(), "");
}

TEST_F(NamespaceTest, DeleteRemovesReadOnlyFilesAndEmptyDirectories) {
    writeFile(at("readonly"), "x");
    // Without write permission the file counts as read-only, a state in which Windows refuses
    // deletion; the native must get past it.
    ASSERT_EQ(::chmod(at("readonly").c_str(), 0444), 0);
    writeFile(at(".hidden"), "x");
    makeDir(at("empty"));
    for (const char* name : {"readonly", ".hidden", "empty"}) {
        EXPECT_TRUE(Java_org_corvane_txf_Vellis_delete(env, vellis, tx, entry(name))) << name;
        // Gone inside the transaction, still present outside: the two checks together show that
        // the deletion is pending and not yet applied.
        EXPECT_EQ(attributes(name), 0) << name;
        EXPECT_TRUE(existsOutside(at(name))) << "until commit: " << name;
    }
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_delete(env, vellis, tx, entry("missing")));
    commit();
    for (const char* name : {"readonly", ".hidden", "empty"}) EXPECT_FALSE(existsOutside(at(name))) << name;
}

TEST_F(NamespaceTest, DeleteOfANonEmptyReadOnlyDirectoryFailsButClearsTheBit) {
    makeDir(at("full"));
    writeFile(at("full/child"), "x");
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_setReadOnly(env, vellis, tx, entry("full")));
    // Access 2 asks for writing. This first check proves that the read-only bit was really set, so
    // its absence later means something.
    ASSERT_FALSE(Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry("full"), 2));
    // The bit is cleared before removal is tried. Removal then fails because of the child, and the
    // bit is not restored, which the next line sees as write access regained.
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_delete(env, vellis, tx, entry("full")));
    EXPECT_TRUE(Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry("full"), 2));
    EXPECT_EQ(attributes("full"), 5);
    EXPECT_EQ(attributes("full/child"), 3);
    EXPECT_EQ(pending(), "");
}

TEST_F(NamespaceTest, RenameAndCopyNeverReplaceAnExistingTarget) {
    writeFile(at("from"), "source");
    writeFile(at("to"), "target");
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_rename(env, vellis, tx, entry("from"), entry("to")));
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_copy(env, vellis, tx, entry("from"), entry("to")));
    EXPECT_EQ(pending(), "");
    // Committing shows that the refused calls left nothing behind in the transaction that would
    // alter either file now.
    commit();
    EXPECT_EQ(readFile(at("from")), "source");
    EXPECT_EQ(readFile(at("to")), "target");
}

TEST_F(NamespaceTest, RenameAndCopyAskForToOnlyOnceFromResolved) {
    writeFile(at("from"), "x");
    // The expected calls follow the order of resolution: a source without a path stops after 1
    // call and the target is not asked for; a good source and a bad target make 2.
    struct Case {
        const char* from;
        const char* to;
        jint calls;
    } cases[] = {{"unresolvable", "to", 1}, {"from", "unresolvable", 2}};
    for (const Case& c : cases) {
        LocalFrame frame(env);
        // Reset before the rename and again before the copy, so each count belongs to one native.
        setHostCalls(0);
        EXPECT_FALSE(Java_org_corvane_txf_Vellis_rename(env, countingHost, tx, entry(c.from), entry(c.to)));
        EXPECT_EQ(pending(), "");
        EXPECT_EQ(hostCalls(), c.calls) << "rename " << c.from << " " << c.to;
        setHostCalls(0);
        EXPECT_FALSE(Java_org_corvane_txf_Vellis_copy(env, countingHost, tx, entry(c.from), entry(c.to)));
        EXPECT_EQ(pending(), "");
        EXPECT_EQ(hostCalls(), c.calls) << "copy " << c.from << " " << c.to;
    }
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(attributes("from"), 3);
}

TEST_F(NamespaceTest, RenameAndCopyWorkInsideTheTransaction) {
    writeFile(at("a"), "alpha");
    makeDir(at("dir"));
    writeFile(at("dir/inner"), "inner");
    // The copy comes first, because after the rename there is no "a" left in the transaction to
    // copy from.
    EXPECT_TRUE(Java_org_corvane_txf_Vellis_copy(env, vellis, tx, entry("a"), entry("a-copy")));
    EXPECT_TRUE(Java_org_corvane_txf_Vellis_rename(env, vellis, tx, entry("a"), entry("b")));
    EXPECT_TRUE(Java_org_corvane_txf_Vellis_rename(env, vellis, tx, entry("dir"), entry("moved")));
    EXPECT_EQ(attributes("a"), 0);
    EXPECT_EQ(attributes("b"), 3);
    // Renaming a directory carries its contents along: the child is reachable under the new name
    // without a rename of its own.
    EXPECT_EQ(attributes("moved/inner"), 3);
    EXPECT_EQ(readFile(at("a")), "alpha") << "outside, nothing moved yet";
    EXPECT_FALSE(existsOutside(at("a-copy")));
    commit();
    EXPECT_EQ(readFile(at("b")), "alpha");
    EXPECT_EQ(readFile(at("a-copy")), "alpha");
    EXPECT_EQ(readFile(at("moved/inner")), "inner");
    EXPECT_FALSE(existsOutside(at("a")));
    EXPECT_FALSE(existsOutside(at("dir")));
}

TEST_F(NamespaceTest, CopyOfASymbolicLinkCopiesTheLink) {
    writeFile(at("target"), "x");
    // The link text is relative, so the copy can be compared with the exact word "target" and not
    // a scratch path.
    ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_copy(env, vellis, tx, entry("link"), entry("link-copy")));
    commit();
    // readlink adds no closing zero. The zeroed buffer and the size less one guarantee it.
    char buffer[64] = {};
    ASSERT_GT(::readlink(at("link-copy").c_str(), buffer, sizeof buffer - 1), 0) << "a link, not a file";
    EXPECT_STREQ(buffer, "target");
}

}  // namespace
}  // namespace fs_test
