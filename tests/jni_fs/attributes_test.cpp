// Attribute queries and changes through the exported natives, on real files inside a real
// transaction: kinds and hidden bits, the access table, lengths, times and their conversions.
#include <sys/time.h>

#include <functional>

#include "fs_fixture.h"
#include "interpose.h"

namespace fs_test {
namespace {

// Runs the natives on files made on disk and compares the answers with values worked out by hand.
// Most calls share the fixture's open transaction `tx`: a change made through it is seen by later
// natives on the same transaction, but reaches the disk only at commit, so a test that looks with
// stat either commits first or expects the old state. Times move between FILETIME ticks of 100 ns
// since 1601 and Java milliseconds since 1970, and these constants link the two. The table built
// by everyNative lets the last tests put many natives through the same failures.
const long long kEpochTicks = 116444736000000000LL;  // 1970-01-01 as a FILETIME
const long long kY2kTicks = 125911584000000000LL;    // 2000-01-01
// Java time is ticks / 10000 minus this offset. For kY2kTicks that is 12591158400000 -
// 11644473600000 = 946684800000.
const long long kEpochOffsetMs = 11644473600000LL;

// Gives a committed file the last-write time `ticks` (a FILETIME), to the 100 ns.
void setFileTimeOutside(const std::string& path, long long ticks) {
    // `ticks` should not lie before kEpochTicks: the remainder below could turn negative, which
    // tv_nsec does not allow. Example: kY2kTicks + 9999 gives 946684800 s and 999900 ns.
    long long ns = (ticks - kEpochTicks) * 100;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is, so only the last-write time changes.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = ns / 1000000000LL;
    times[1].tv_nsec = ns % 1000000000LL;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

using AttributesTest = FsTest;

TEST_F(AttributesTest, BooleanAttributesGiveKindAndHiddenBit) {
    writeFile(at("plain"), "x");
    writeFile(at(".dotfile"), "x");
    writeFile(at("stored-hidden"), "x");
    writeFile(at("CON"), "x");  // an ordinary name on POSIX
    makeDir(at("dir"));
    makeDir(at(".dotdir"));
    makeDir(at("stored-hidden-dir"));
    // The hidden bit is stored through the same transaction that the queries below use, so they
    // see it without a commit.
    ASSERT_TRUE(SetFileAttributesTransactedW(utf16(at("stored-hidden")).c_str(), FILE_ATTRIBUTE_HIDDEN, txHandle()));
    ASSERT_TRUE(SetFileAttributesTransactedW(utf16(at("stored-hidden-dir")).c_str(),
                                             FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, txHandle()));
    // The result is a sum of bits: 1 exists, 2 regular file, 4 directory, 8 hidden. A hidden file
    // gives 1 + 2 + 8 = 11, a hidden directory 1 + 4 + 8 = 13, and a missing entry 0. A leading
    // dot and the stored attribute count equally as hidden.
    struct Case {
        const char* name;
        jint expected;
    } cases[] = {
        {"plain", 3},    {".dotfile", 11},          {"stored-hidden", 11}, {"CON", 3},           {"dir", 5},
        {".dotdir", 13}, {"stored-hidden-dir", 13}, {"missing", 0},        {"missing/child", 0},
    };
    for (const Case& c : cases) {
        LocalFrame frame(env);
        EXPECT_EQ(Java_org_corvane_txf_Vellis_getBooleanAttributes(env, vellis, tx, entry(c.name)), c.expected)
            << c.name;
        EXPECT_EQ(pending(), "");
    }
}

TEST_F(AttributesTest, SharingViolationMeansExistsAndThePagingFileIsRegular) {
    // None of these files is created; the answer comes from the error and the name alone. A
    // sharing violation proves that something exists but not its kind, hence 1. The paging file is
    // known by its whole name in either case, hence 3, while pagefile.sys.bak gets no such
    // treatment.
    struct Case {
        const char* name;
        jint expected;
    } cases[] = {{"busy", 1}, {"pagefile.sys", 3}, {"PageFile.SYS", 3}, {"pagefile.sys.bak", 1}};
    for (const Case& c : cases) {
        LocalFrame frame(env);
        failNextAttributeRead(ERROR_SHARING_VIOLATION);
        EXPECT_EQ(Java_org_corvane_txf_Vellis_getBooleanAttributes(env, vellis, tx, entry(c.name)), c.expected)
            << c.name;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << "the reason stays for the caller";
        EXPECT_EQ(pending(), "");
    }
    // Any other reading of the rule would show here: access denied does not count as proof of
    // existence.
    failNextAttributeRead(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getBooleanAttributes(env, vellis, tx, entry("denied")), 0);
}

TEST_F(AttributesTest, CheckAccessFollowsTheReadOnlyBitAndKnowsThreeCodes) {
    writeFile(at("writable"), "x");
    writeFile(at("readonly"), "x");
    // Without write permission the file appears with the read-only attribute.
    ASSERT_EQ(::chmod(at("readonly").c_str(), 0444), 0);
    //                                  code: 0      1     2      3      4     5      6      7      8
    const bool writable[] = {false, true, true, false, true, false, false, false, false};
    const bool readonly[] = {false, true, false, false, true, false, false, false, false};
    for (jint code = 0; code <= 8; ++code) {
        LocalFrame frame(env);
        EXPECT_EQ(Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry("writable"), code) != 0,
                  writable[code])
            << "writable, code " << code;
        EXPECT_EQ(Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry("readonly"), code) != 0,
                  readonly[code])
            << "read-only, code " << code;
        EXPECT_FALSE(Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry("missing"), code))
            << "missing, code " << code;
    }
    EXPECT_EQ(pending(), "");
}

TEST_F(AttributesTest, LengthIsTheFullSixtyFourBitSize) {
    writeFile(at("empty"), "");
    writeFile(at("ten"), "0123456789");
    // 1 in the high half and 5 in the low one; sparse, so it costs no disk.
    int fd = ::open(at("big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Keeping only the low half would give 5, and swapping the halves would give 5 * 2^32 + 1, so
    // either mistake shows.
    ASSERT_EQ(::ftruncate(fd, 4294967301LL), 0);
    ::close(fd);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLength(env, vellis, tx, entry("empty")), 0);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLength(env, vellis, tx, entry("ten")), 10);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLength(env, vellis, tx, entry("big")), 4294967301LL);
    // A missing file gives 0 just as an empty one does, so the length alone cannot tell them
    // apart.
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLength(env, vellis, tx, entry("missing")), 0);
    EXPECT_EQ(pending(), "");
}

TEST_F(AttributesTest, LastModifiedDropsTheSubMillisecondTicks) {
    // One millisecond is 10000 ticks. 9999 ticks past a whole millisecond must be cut off, not
    // rounded up, and one tick more must move the result by exactly 1.
    struct Case {
        long long ticks;
        jlong expected;
    } cases[] = {
        {kEpochTicks, 0},
        {kEpochTicks + 9999, 0},
        {kEpochTicks + 10000, 1},
        {kY2kTicks, 946684800000LL},
        {kY2kTicks + 9999, 946684800000LL},
        {kY2kTicks + 10000, 946684800001LL},
    };
    writeFile(at("timed"), "x");
    for (const Case& c : cases) {
        LocalFrame frame(env);
        setFileTimeOutside(at("timed"), c.ticks);
        // A fresh transaction each time: the time is read as committed.
        jobject reader = begin();
        EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, reader, entry("timed")), c.expected)
            << c.ticks;
        // Closed within the loop, so that no reader is still open when the next case changes the
        // time from outside.
        closeTx(reader);
    }
    // Tested apart from files because Windows opens a directory handle only with
    // FILE_FLAG_BACKUP_SEMANTICS.
    makeDir(at("dir"));
    setFileTimeOutside(at("dir"), kY2kTicks);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, entry("dir")), 946684800000LL)
        << "directories open too";
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, entry("missing")), 0);
    EXPECT_EQ(pending(), "");
}

TEST_F(AttributesTest, LastModifiedFailsWhenTheTimeOrTheCloseFails) {
    writeFile(at("timed"), "x");
    setFileTimeOutside(at("timed"), kY2kTicks);
    VellisArmFault("GetFileTime", ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, entry("timed")), 0);
    // Here the time has been read successfully, yet a failing close still turns the result into 0.
    // The last call, with no fault armed, gets the real time, so the zeros came from the faults
    // and not from the file.
    VellisArmFault("CloseHandle", ERROR_INVALID_HANDLE, 0);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, entry("timed")), 0);
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, entry("timed")), 946684800000LL);
}

TEST_F(AttributesTest, SetLastModifiedRoundTripsFrom1601On) {
    // ext4 keeps times from 1901 to 2446 only; tmpfs keeps any, so the whole range goes there.
    char shm[] = "/dev/shm/vellis-jnifs-XXXXXX";
    if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::string timed = std::string(shm) + "/timed";
    writeFile(timed, "x");
    // The first entry is one millisecond after the start of FILETIME, or 10000 ticks. The last
    // becomes 265046774399999 * 10000 ticks, which still fits a signed 64-bit number. -1 is an
    // ordinary time just before 1970 and must not be taken for an error mark.
    const jlong times[] = {
        -kEpochOffsetMs + 1,  // 1601-01-01 00:00:00.001
        -kEpochOffsetMs + 86400000LL,
        -2208988800000LL,  // 1900-01-01
        -1,
        0,
        1,
        946684800000LL,
        4102444800000LL,    // 2100-01-01
        253402300799999LL,  // 9999-12-31 23:59:59.999
    };
    for (jlong t : times) {
        LocalFrame frame(env);
        EXPECT_TRUE(Java_org_corvane_txf_Vellis_setLastModified(env, vellis, tx, file(timed), t)) << t;
        // Reads the time back before any commit, through the transaction that wrote it.
        EXPECT_EQ(Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, file(timed)), t);
    }
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_setLastModified(env, vellis, tx, entry("missing"), 0));
    EXPECT_EQ(pending(), "");
    // The transaction holds changes to a file in the directory, so it is closed before the
    // directory is removed. Clearing `tx` keeps the fixture from holding on to a closed
    // transaction.
    closeTx(tx);
    tx = nullptr;
    // The overload with an error code reports trouble here instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    stdfs::remove_all(shm, ignored);
}

TEST_F(AttributesTest, SetLastModifiedWritesTheFileTimeOfTheJavaTime) {
    writeFile(at("timed"), "x");
    makeDir(at("dir"));
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_setLastModified(env, vellis, tx, entry("timed"), 946684800123LL));
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_setLastModified(env, vellis, tx, entry("dir"), 0));
    // stat looks at the disk outside the transaction, so the new times must be committed first.
    commit();
    struct stat st;
    ASSERT_EQ(::stat(at("timed").c_str(), &st), 0);
    // 946684800123 ms splits into 946684800 s and 123 ms, which is 123000000 ns. The directory was
    // given 0, which must be stored as 1970 and not be read as "no time".
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    ASSERT_EQ(::stat(at("dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

TEST_F(AttributesTest, SetReadOnlyAddsTheBitAndSucceedsWhenItIsSet) {
    writeFile(at("file"), "x");
    writeFile(at("readonly"), "x");
    ASSERT_EQ(::chmod(at("readonly").c_str(), 0444), 0);
    makeDir(at("dir"));
    // "readonly" has the bit already, and setting it again must still count as success. The write
    // check, code 2, then fails for all three, while kind and hidden bits stay at 3 for files and
    // 5 for the directory.
    for (const char* name : {"file", "readonly", "dir"}) {
        LocalFrame frame(env);
        EXPECT_TRUE(Java_org_corvane_txf_Vellis_setReadOnly(env, vellis, tx, entry(name))) << name;
        EXPECT_FALSE(Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry(name), 2)) << name;
        EXPECT_EQ(Java_org_corvane_txf_Vellis_getBooleanAttributes(env, vellis, tx, entry(name)),
                  std::string(name) == "dir" ? 5 : 3)
            << "nothing else changes: " << name;
    }
    EXPECT_FALSE(Java_org_corvane_txf_Vellis_setReadOnly(env, vellis, tx, entry("missing")));
    // Seen from outside the transaction, the file keeps its owner write bit.
    struct stat st;
    ASSERT_EQ(::stat(at("file").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "not before commit";
    EXPECT_EQ(pending(), "");
}

TEST_F(AttributesTest, SetPermissionActsOnTheReadOnlyBitForEveryCodeButReadAndExecute) {
    writeFile(at("file"), "x");
    for (jint code = 0; code <= 8; ++code) {
        // Read and execute are always granted on Windows as far as this bit goes, so asking to
        // grant them succeeds, asking to revoke them fails, and neither touches the file. Every
        // other code, even 0 or 8, sets or clears the read-only bit.
        bool readOrExecute = code == 1 || code == 4;
        for (jboolean enable : {JNI_FALSE, JNI_TRUE}) {
            LocalFrame frame(env);
            // Start writable when revoking and read-only when granting, so every change shows.
            ASSERT_TRUE(
                Java_org_corvane_txf_Vellis_setPermission(env, vellis, tx, entry("file"), 2, !enable, JNI_TRUE));
            jboolean result =
                Java_org_corvane_txf_Vellis_setPermission(env, vellis, tx, entry("file"), code, enable, JNI_FALSE);
            // Example for code 2 with enable false: the setup made the file writable, the call
            // returns true, and this check must now give false.
            bool writable = Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, entry("file"), 2);
            if (readOrExecute) {
                EXPECT_EQ(result, enable) << "code " << code;
                EXPECT_EQ(writable, !enable) << "unchanged, code " << code;
            } else {
                EXPECT_TRUE(result) << "code " << code;
                EXPECT_EQ(writable, enable != JNI_FALSE) << "code " << code;
            }
            bool missing =
                Java_org_corvane_txf_Vellis_setPermission(env, vellis, tx, entry("missing"), code, enable, JNI_TRUE);
            // Granting read or execute succeeds even for a missing file, because there is nothing
            // to change; the other combinations need the file and fail.
            EXPECT_EQ(missing, readOrExecute && enable) << "missing, code " << code;
        }
    }
    EXPECT_EQ(pending(), "");
}

// Every native, with the arguments that would succeed but for the transaction object.
std::vector<std::pair<const char*, std::function<bool(JNIEnv*, jobject, jobject, jobject)>>> everyNative(
    jclass hostClass) {
    // Each function returns true when its native failed in its own way: 0, false or null. Callers
    // therefore need no knowledge of the result type, and a native added here is covered by both
    // tests that walk the table.
    return {
        {"getBooleanAttributes",
         [](JNIEnv* e, jobject h, jobject t, jobject f) {
             return Java_org_corvane_txf_Vellis_getBooleanAttributes(e, h, t, f) == 0;
         }},
        {"checkAccess", [](JNIEnv* e, jobject h, jobject t,
                           jobject f) { return !Java_org_corvane_txf_Vellis_checkAccess(e, h, t, f, 4); }},
        {"getLastModified", [](JNIEnv* e, jobject h, jobject t,
                               jobject f) { return Java_org_corvane_txf_Vellis_getLastModified(e, h, t, f) == 0; }},
        {"getLength", [](JNIEnv* e, jobject h, jobject t,
                         jobject f) { return Java_org_corvane_txf_Vellis_getLength(e, h, t, f) == 0; }},
        {"getAttributeRecord",
         [](JNIEnv* e, jobject h, jobject t, jobject f) {
             return Java_org_corvane_txf_Vellis_getAttributeRecord(e, h, t, f) == nullptr;
         }},
        {"setLastModified", [](JNIEnv* e, jobject h, jobject t,
                               jobject f) { return !Java_org_corvane_txf_Vellis_setLastModified(e, h, t, f, 5); }},
        {"setReadOnly", [](JNIEnv* e, jobject h, jobject t,
                           jobject f) { return !Java_org_corvane_txf_Vellis_setReadOnly(e, h, t, f); }},
        {"setPermission",
         [](JNIEnv* e, jobject h, jobject t, jobject f) {
             // Granting read, code 4, would succeed even for a missing file, so a failure here
             // points to the transaction or the path lookup.
             return !Java_org_corvane_txf_Vellis_setPermission(e, h, t, f, 4, JNI_TRUE, JNI_TRUE);
         }},
        {"createFileExclusively",
         [hostClass](JNIEnv* e, jobject, jobject t, jobject) {
             // This native is static and takes a path String, so it gets the host class instead of
             // the host object and ignores the File. The class is captured by value because the
             // lambda outlives the call to everyNative.
             return !Java_org_corvane_txf_Vellis_createFileExclusively(e, hostClass, t, e->NewStringUTF("/tmp/x"));
         }},
        {"createDirectory", [](JNIEnv* e, jobject h, jobject t,
                               jobject f) { return !Java_org_corvane_txf_Vellis_createDirectory(e, h, t, f); }},
        {"delete",
         [](JNIEnv* e, jobject h, jobject t, jobject f) { return !Java_org_corvane_txf_Vellis_delete(e, h, t, f); }},
        {"rename",
         [](JNIEnv* e, jobject h, jobject t, jobject f) { return !Java_org_corvane_txf_Vellis_rename(e, h, t, f, f); }},
        {"copy",
         [](JNIEnv* e, jobject h, jobject t, jobject f) { return !Java_org_corvane_txf_Vellis_copy(e, h, t, f, f); }},
        {"list", [](JNIEnv* e, jobject h, jobject t,
                    jobject f) { return Java_org_corvane_txf_Vellis_list(e, h, t, f) == nullptr; }},
    };
}

TEST_F(AttributesTest, NoUsableTransactionFailsEveryNativeBeforeAnyPathIsAsked) {
    writeFile(at("file"), "x");
    // Three carriers without a usable handle: four signed bytes of -1, a null array whose length
    // still says 4, and no object at all.
    struct Carrier {
        const char* what;
        jobject object;
    } carriers[] = {
        {"all bytes 0xFF", carrier({-1, -1, -1, -1}, 4)},
        {"null array", carrier({}, 4, true)},
        {"null object", nullptr},
    };
    for (const Carrier& c : carriers) {
        for (auto& [name, fails] : everyNative(countingHostClass)) {
            LocalFrame frame(env);
            // The count is reset before each native and must still be 0 afterwards: the
            // transaction is checked before the host is asked for a path.
            setHostCalls(0);
            EXPECT_TRUE(fails(env, countingHost, c.object, entry("file"))) << name << ", " << c.what;
            EXPECT_EQ(pending(), "") << name << ", " << c.what;
            EXPECT_EQ(hostCalls(), 0) << name << ", " << c.what;
        }
    }
    // The table includes delete, rename and copy, so the unchanged content shows that none of them
    // acted.
    EXPECT_EQ(readFile(at("file")), "x");
}

TEST_F(AttributesTest, AnUnresolvablePathFailsAndAThrowingCallbackStaysPending) {
    for (auto& [name, fails] : everyNative(countingHostClass)) {
        // Compared as std::string because `name` is a pointer, and == on pointers would not
        // compare the text.
        if (std::string(name) == "createFileExclusively") continue;  // takes a String; see its own tests
        LocalFrame frame(env);
        // A path that cannot be resolved gives the failure value and no exception, unlike the
        // throwing callback in the next loop.
        EXPECT_TRUE(fails(env, countingHost, tx, entry("unresolvable"))) << name;
        EXPECT_EQ(pending(), "") << name;
    }
    for (auto& [name, fails] : everyNative(countingHostClass)) {
        if (std::string(name) == "createFileExclusively") continue;
        LocalFrame frame(env);
        EXPECT_TRUE(fails(env, countingHost, tx, entry("throwing"))) << name;
        // Checked inside the loop because JNI permits few calls while an exception is pending.
        expectPending("java.lang.IllegalStateException: no path for throwing");
    }
    // java.io.File has no static callback: the lookup's error reaches the caller.
    jobject notAHost = entry("file");
    EXPECT_EQ(Java_org_corvane_txf_Vellis_getLength(env, notAHost, tx, entry("file")), 0);
    expectPending("java.lang.NoSuchMethodError");
}

}  // namespace
}  // namespace fs_test
