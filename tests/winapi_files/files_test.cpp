// The transacted file functions as a Windows caller sees them: dispositions and their last
// errors, attribute words, times, name-space changes, listings, and the codes of conflicts.
#include <sys/xattr.h>

#include <functional>

#include "support.h"
#include "winapi/fault.h"
#include "winapi/windows.h"

using namespace testsupport;

namespace {

// Drives the transacted file calls on real files in a scratch directory and compares two views:
// what a transaction sees through its own calls, and what plain POSIX calls see outside it. The
// fixture opens one transaction per test, and its helpers turn names relative to the scratch
// directory into full paths and use that transaction unless given another. Tests stage changes,
// usually close the handles, check that the outside is unchanged, then commit and look again. Last
// errors are part of the results, so each is read before another call can replace it. This helper
// widens byte by byte, which is right for ASCII only; tests with other characters build their
// UTF-16 names themselves.
std::u16string w(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Holds the transaction that a test works in by default. A test that commits it cannot go on
// working through it and needs a new one, as the tests with a second transaction show.
class Files : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The description parameter is a pointer to non-const characters, so a string literal
        // cannot be passed directly and a writable array is needed.
        static WCHAR desc[] = u"test";
        tx = CreateTransaction(nullptr, nullptr, 1, 0, 0, 0, desc);
        ASSERT_NE(tx, INVALID_HANDLE_VALUE);
    }
    // The transaction is closed before the base class cleans up, so that whatever a test left
    // uncommitted is rolled back while the scratch directory still exists.
    void TearDown() override {
        CloseHandle(tx);
        ScratchTest::TearDown();
    }
    // A null `t` selects the fixture's transaction, so this helper cannot pass a null transaction
    // through to the call. The caller owns the handle returned and has to close it; on failure the
    // last error is left for the caller to read.
    HANDLE open(const std::string& rel, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL,
                HANDLE t = nullptr) {
        return CreateFileTransactedW(w(p(rel)).c_str(), access, 3, nullptr, disposition, flags, nullptr, t ? t : tx,
                                     nullptr, nullptr);
    }
    // Folds failure into INVALID_FILE_ATTRIBUTES, as the plain Windows query does, and leaves the
    // last error in place. Tests therefore check GetLastError directly after this returns.
    DWORD attrs(const std::string& rel, HANDLE t = nullptr) {
        WIN32_FILE_ATTRIBUTE_DATA d;
        if (!GetFileAttributesTransactedW(w(p(rel)).c_str(), GetFileExInfoStandard, &d, t ? t : tx))
            return INVALID_FILE_ATTRIBUTES;
        return d.dwFileAttributes;
    }
    // A handle opened with read, write or append access has its descriptor number as its value,
    // which lets tests call read, write and lseek on it. This does not hold for a handle opened
    // with no access, whose value is 0x40000000 or more.
    static int fd(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
    HANDLE tx = INVALID_HANDLE_VALUE;
};

// The rows run in order in one transaction and share its view. "new1" and "new2" are separate
// names because a row that creates a file leaves it there for later rows: a second OPEN_ALWAYS on
// the same name would report ERROR_ALREADY_EXISTS instead of ERROR_SUCCESS. For the same reason no
// row may create "missing".
TEST_F(Files, DispositionsGiveWindowsResultsAndLastErrors) {
    writeFile(p("old"), "0123456789");
    mkdir(p("dir").c_str(), 0755);
    struct Case {
        const char* name;
        // The flags decide whether a directory can be opened: "dir" is refused with 0x80 and opens
        // with 0x02000080, even for GENERIC_WRITE.
        DWORD access, disposition, flags;
        bool ok;
        // Checked on success too. OPEN_ALWAYS on "old" succeeds and still reports
        // ERROR_ALREADY_EXISTS, which is how a Windows caller learns that the file was there
        // before.
        DWORD lastError;
    } cases[] = {
        {"old", GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0x80, false, ERROR_FILE_EXISTS},
        {"old", GENERIC_WRITE, OPEN_ALWAYS, 0x80, true, ERROR_ALREADY_EXISTS},
        {"old", GENERIC_READ, OPEN_EXISTING, 0x80, true, ERROR_SUCCESS},
        {"new1", GENERIC_WRITE, CREATE_ALWAYS, 0x80, true, ERROR_SUCCESS},
        {"new2", GENERIC_WRITE, OPEN_ALWAYS, 0x80, true, ERROR_SUCCESS},
        {"missing", GENERIC_READ, OPEN_EXISTING, 0x80, false, ERROR_FILE_NOT_FOUND},
        {"nodir/x", GENERIC_WRITE, CREATE_ALWAYS, 0x80, false, ERROR_PATH_NOT_FOUND},
        {"missing", GENERIC_WRITE, TRUNCATE_EXISTING, 0x80, false, ERROR_FILE_NOT_FOUND},
        {"dir", GENERIC_READ, OPEN_EXISTING, 0x80, false, ERROR_ACCESS_DENIED},
        {"dir", 0, OPEN_EXISTING, 0x02000080, true, ERROR_SUCCESS},
        {"dir", GENERIC_WRITE, OPEN_EXISTING, 0x02000080, true, ERROR_SUCCESS},
        {".~vls.abc", GENERIC_READ, OPEN_EXISTING, 0x80, false, ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        // A value that no row expects. Rows that want ERROR_SUCCESS pass only if the call itself
        // resets the last error; leaving it alone would show 12345.
        SetLastError(12345);
        HANDLE h = open(c.name, c.access, c.disposition, c.flags);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.name << " " << c.disposition;
        EXPECT_EQ(GetLastError(), c.lastError) << c.name << " " << c.disposition;
        if (h != INVALID_HANDLE_VALUE) EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(readFile(p("old")), "0123456789");  // opens for writing changed nothing outside
}

// Three handles are opened one after the other on the same file, and each sees what the one before
// it staged, while the committed content stays as it was until the commit.
TEST_F(Files, CreateAlwaysTruncatesInTheViewOnlyAndAppendWritesAtTheEnd) {
    writeFile(p("f"), "committed");
    HANDLE h = open("f", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS over an existing file succeeds and says so through the last error, so this has
    // to be read before the write.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_EQ(write(fd(h), "new", 3), 3);
    CloseHandle(h);
    h = open("f", FILE_APPEND_DATA, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Moves the position to the start on purpose. An append handle has to ignore it: if the write
    // went to offset 0, "+" would replace the "n" and the file would hold "+ew".
    lseek(fd(h), 0, SEEK_SET);
    ASSERT_EQ(write(fd(h), "+", 1), 1);
    CloseHandle(h);
    h = open("f", GENERIC_READ, OPEN_EXISTING);
    char buf[16] = {};
    // Four bytes are the three of "new" plus the appended one. The buffer is larger and zeroed, so
    // a longer leftover of "committed" would show in the count and the string below is terminated.
    EXPECT_EQ(read(fd(h), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "new+");
    CloseHandle(h);
    EXPECT_EQ(readFile(p("f")), "committed");
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_EQ(readFile(p("f")), "new+");
}

// Checks where each attribute bit comes from and where it is stored: the file mode, the extended
// attribute, the file type or the name itself.
TEST_F(Files, AttributeWordMapsModeFlagsAndDotNames) {
    writeFile(p("plain"), "x");
    writeFile(p(".dot"), "x");
    mkdir(p("dir").c_str(), 0755);
    // FILE_ATTRIBUTE_NORMAL stands for a word with no other bit set. It does not appear together
    // with the hidden or directory bits below.
    EXPECT_EQ(attrs("plain"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(attrs(".dot"), FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(attrs("dir"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attrs("missing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing last component and a missing parent give different codes: "missing" is a file not
    // found, "missing/x" a path not found.
    EXPECT_EQ(attrs("missing/x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    ASSERT_TRUE(SetFileAttributesTransactedW(
        w(p("plain")).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, tx));
    ASSERT_TRUE(SetFileAttributesTransactedW(w(p("dir")).c_str(), FILE_ATTRIBUTE_SYSTEM, tx));
    ASSERT_TRUE(SetFileAttributesTransactedW(w(p(".dot")).c_str(), 0, tx));  // a dot-name stays hidden
    EXPECT_EQ(attrs("plain"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    // Only the system bit was passed in, yet the directory bit is still reported: it follows from
    // what the entry is and cannot be cleared by setting attributes.
    EXPECT_EQ(attrs("dir"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(attrs(".dot"), FILE_ATTRIBUTE_HIDDEN);

    // Isolated until commit.
    struct stat st;
    stat(p("plain").c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    char buf[32];
    // A negative result means that the attribute is absent outside. Together with the write bit
    // above, it shows that neither store was touched before the commit.
    EXPECT_LT(getxattr(p("plain").c_str(), "user.DOSATTRIB", buf, sizeof buf), 0);
    ASSERT_TRUE(CommitTransaction(tx));
    stat(p("plain").c_str(), &st);
    // Read-only is kept as a missing owner write bit in the mode, not in the extended attribute.
    EXPECT_FALSE(st.st_mode & S_IWUSR);
    ssize_t n = getxattr(p("plain").c_str(), "user.DOSATTRIB", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // Hidden is 0x2 and archive 0x20, which together give 0x22. Read-only, 0x1, is left out
    // because the mode carries it. The string is built with the returned length, since getxattr
    // adds no terminator.
    EXPECT_EQ(std::string(buf, n), "0x22");
}

// Runs the same steps on a file and on a directory, then commits once and checks both. A time set
// through one handle must be seen by a later handle of the same transaction but not outside.
TEST_F(Files, TimesThroughDescriptorsFollowTheTransaction) {
    writeFile(p("f"), "x");
    mkdir(p("dir").c_str(), 0755);
    for (const char* name : {"f", "dir"}) {
        HANDLE h = open(name, GENERIC_WRITE, OPEN_EXISTING, 0x02000080);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        FILETIME ft;
        // FILETIME counts units of 100 nanoseconds from 1601. Dividing by 10000000 gives
        // 12591158400 seconds, and subtracting the 11644473600 seconds between 1601 and 1970 gives
        // 946684800, the Unix time compared below.
        uint64_t ticks = 125911584000000000ull;  // 2000-01-01
        ft.dwLowDateTime = static_cast<DWORD>(ticks);
        ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        // The two null pointers stand for the creation and access times, which are left as they
        // are; only the last-write time is set.
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        EXPECT_LT(write(fd(h), "x", 1), 0);  // opened for its times, not its content
        CloseHandle(h);
        EXPECT_TRUE(stagedLeftovers(root).empty()) << name << ": nothing copied to set a time";
        // Opened anew, so the time read back comes from the transaction's view and not from
        // anything the closed handle remembered.
        h = open(name, 0, OPEN_EXISTING, 0x02000080);
        FILETIME back{};
        ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &back));
        EXPECT_EQ((static_cast<uint64_t>(back.dwHighDateTime) << 32) | back.dwLowDateTime, ticks) << name;
        CloseHandle(h);
        struct stat st;
        stat(p(name).c_str(), &st);
        // Inside the loop the transaction is still open, so the time outside must differ from the
        // one set. The second loop expects equality after the commit.
        EXPECT_NE(st.st_mtim.tv_sec, 946684800) << name;
    }
    ASSERT_TRUE(CommitTransaction(tx));
    for (const char* name : {"f", "dir"}) {
        struct stat st;
        stat(p(name).c_str(), &st);
        EXPECT_EQ(st.st_mtim.tv_sec, 946684800) << name;
    }
}

TEST_F(Files, GetFileTimeHonoursFaultsAndBadHandles) {
    writeFile(p("f"), "x");
    HANDLE h = open("f", 0, OPEN_EXISTING, 0x02000080);
    FILETIME ft;
    // The last argument is the number of calls let through before the failure, so 0 makes the very
    // next GetFileTime fail. The fault fires once: the same call succeeds right after it.
    VellisArmFault("GetFileTime", ERROR_ACCESS_DENIED, 0);
    EXPECT_FALSE(GetFileTime(h, nullptr, nullptr, &ft));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
    // A transaction handle is valid but of another kind, and is refused as an invalid handle
    // rather than read as a file.
    EXPECT_FALSE(GetFileTime(tx, nullptr, nullptr, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Keeps faults armed here from reaching tests that run later in the same process.
    VellisClearFaults();
}

// An open with no access gives a table handle that holds the entry as the view showed it and no
// descriptor; each function that takes a handle takes it for what it is.
TEST_F(Files, OpenWithNoAccessHoldsTheViewAndNoDescriptor) {
    writeFile(p("f"), "x");
    mkdir(p("dir").c_str(), 0755);
    // The link targets are relative, so they resolve inside the scratch directory: "link" leads to
    // "f", and "dangling" to a name that no step creates.
    ASSERT_EQ(symlink("f", p("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", p("dangling").c_str()), 0);
    // UTIME_OMIT leaves the access time alone; only the modification time becomes 1000000000.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), times, 0), 0);
    // Unix seconds are shifted to the 1601 epoch and then scaled to units of 100 nanoseconds:
    // 12644473600 seconds become 126444736000000000 ticks.
    const uint64_t committed = (1000000000ull + 11644473600ull) * 10000000ull;
    const uint64_t inView = 125911584000000000ull;  // 2000-01-01, set in the transaction
    // Gives "dir" a time that exists only in the transaction. The "dir" row below can then pass
    // only if a handle with no access takes its data from the view and not from the disk.
    HANDLE writer = open("dir", GENERIC_WRITE, OPEN_EXISTING, 0x02000080);
    // The members are filled in order, low half first; the narrowing cast drops the upper 32 bits
    // of the first value.
    FILETIME set{static_cast<DWORD>(inView), static_cast<DWORD>(inView >> 32)};
    ASSERT_TRUE(SetFileTime(writer, nullptr, nullptr, &set));
    CloseHandle(writer);
    auto ticks = [](const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };

    struct Case {
        const char* name;
        DWORD flags;
        DWORD error;  // ERROR_SUCCESS: opens, with this last-write time
        uint64_t time;
    } cases[] = {
        {"f", 0x02000080, ERROR_SUCCESS, committed},
        {"link", 0x80, ERROR_SUCCESS, committed},  // followed, as any open follows it
        {"dir", 0x02000080, ERROR_SUCCESS, inView},
        {"dir", 0x80, ERROR_ACCESS_DENIED, 0},
        {"dangling", 0x02000080, ERROR_FILE_NOT_FOUND, 0},
        {"missing", 0x02000080, ERROR_FILE_NOT_FOUND, 0},
        {"missing/x", 0x02000080, ERROR_PATH_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        // Counted anew for each row and compared while the handle is still open, so a descriptor
        // held behind the handle would show as one more.
        int descriptors = openDescriptorCount();
        SetLastError(12345);
        HANDLE h = open(c.name, 0, OPEN_EXISTING, c.flags);
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
        // Table handles have values from 0x40000000 up, far above ordinary descriptor numbers, so
        // the two kinds can be told apart by value alone.
        EXPECT_GE(reinterpret_cast<uintptr_t>(h), 0x40000000u) << c.name;
        EXPECT_EQ(openDescriptorCount(), descriptors) << c.name;
        FILETIME written{}, accessed{}, created{};
        ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written)) << c.name;
        EXPECT_EQ(ticks(written), c.time) << c.name;
        // The creation time reported is the last-write time, also where that time is known only to
        // the transaction.
        EXPECT_EQ(ticks(created), c.time) << c.name;
        EXPECT_TRUE(CloseHandle(h)) << c.name;
    }

    // Every other function that takes a handle: refused where it needs another kind, with the
    // code Windows gives (a handle without write access may not set times).
    HANDLE h = open("f", 0, OPEN_EXISTING, 0x02000080);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAW found;
    WIN32_FILE_ATTRIBUTE_DATA data;
    GUID id;
    FILETIME ft = set;
    // Each call is wrapped in a function so that one loop can check all of them. The lambdas
    // capture by reference and share `h`, so a call that closed or changed it would spoil the rows
    // after it and the checks below the loop.
    struct Refusal {
        const char* call;
        std::function<bool()> run;
        DWORD error;
    } refusals[] = {
        {"SetFileTime", [&] { return SetFileTime(h, nullptr, nullptr, &ft) != 0; }, ERROR_ACCESS_DENIED},
        {"FindNextFileW", [&] { return FindNextFileW(h, &found) != 0; }, ERROR_INVALID_HANDLE},
        {"FindClose", [&] { return FindClose(h) != 0; }, ERROR_INVALID_HANDLE},
        {"CommitTransaction", [&] { return CommitTransaction(h) != 0; }, ERROR_INVALID_HANDLE},
        {"RollbackTransaction", [&] { return RollbackTransaction(h) != 0; }, ERROR_INVALID_HANDLE},
        {"GetTransactionId", [&] { return GetTransactionId(h, &id) != 0; }, ERROR_INVALID_HANDLE},
        {"GetFileAttributesTransactedW",
         [&] { return GetFileAttributesTransactedW(w(p("f")).c_str(), GetFileExInfoStandard, &data, h) != 0; },
         ERROR_INVALID_HANDLE},
        {"CreateFileTransactedW", [&] { return open("f", 0, OPEN_EXISTING, 0x02000080, h) != INVALID_HANDLE_VALUE; },
         ERROR_INVALID_HANDLE},
        {"FindFirstFileTransactedW",
         [&] {
             return FindFirstFileTransactedW(w(root + "/*").c_str(), FindExInfoStandard, &found, FindExSearchNameMatch,
                                             nullptr, 0, h) != INVALID_HANDLE_VALUE;
         },
         ERROR_INVALID_HANDLE},
    };
    for (const Refusal& r : refusals) {
        // Clears the code left by the row before; several rows expect the same error, and an old
        // one could otherwise pass for a new one.
        SetLastError(0);
        EXPECT_FALSE(r.run()) << r.call;
        EXPECT_EQ(GetLastError(), r.error) << r.call;
    }
    FILETIME written{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written));  // none of them closed or changed it
    EXPECT_EQ(ticks(written), committed);
    EXPECT_TRUE(CloseHandle(h));
    // Once closed, the value names nothing: both closing it again and reading a time through it
    // must fail with the invalid-handle code.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetFileTime(h, nullptr, nullptr, &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CommitTransaction(tx));  // the transaction was never touched through it
}

// A handle opened with no access holds its entry's times until it is closed, however many of them
// one thread opens and closes around it.
TEST_F(Files, HandlesWithNoAccessEachHoldTheirOwnEntry) {
    auto ticks = [](const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
    // The lambda has to return void because ASSERT_EQ returns from the function it stands in. A
    // failure here therefore ends only the lambda, not the test.
    auto stamp = [&](const std::string& rel, time_t sec) {
        writeFile(p(rel), rel);
        struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, p(rel).c_str(), times, 0), 0);
    };
    auto written = [&](HANDLE h) {
        FILETIME ft{};
        EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &ft));
        return ticks(ft);
    };
    // The same conversion as for a committed time above, so each of the three files has an
    // expected value that cannot be mistaken for another's.
    auto expected = [](time_t sec) { return (static_cast<uint64_t>(sec) + 11644473600ull) * 10000000ull; };
    stamp("a", 1000000000);
    stamp("b", 1100000000);
    stamp("c", 1200000000);
    HANDLE a = open("a", 0, OPEN_EXISTING, 0x02000080);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // "a" stays open through all the rounds while other handles come and go around it. Repeating
    // the round makes places freed by earlier closes available again, where a mix-up with the
    // entry of "a" would show.
    for (int round = 0; round < 3; ++round) {
        HANDLE b = open("b", 0, OPEN_EXISTING, 0x02000080);
        ASSERT_NE(b, INVALID_HANDLE_VALUE);
        EXPECT_EQ(written(b), expected(1100000000));
        EXPECT_TRUE(CloseHandle(b));
        // Opened right after the first handle on "b" was closed, and before "b" is opened again.
        // If a reused place kept its old contents, this handle would report the time of "b".
        HANDLE c = open("c", 0, OPEN_EXISTING, 0x02000080);
        HANDLE b2 = open("b", 0, OPEN_EXISTING, 0x02000080);
        ASSERT_NE(c, INVALID_HANDLE_VALUE);
        ASSERT_NE(b2, INVALID_HANDLE_VALUE);
        EXPECT_EQ(written(c), expected(1200000000));
        EXPECT_EQ(written(b2), expected(1100000000));
        EXPECT_TRUE(CloseHandle(c));
        EXPECT_TRUE(CloseHandle(b2));
        // All the output pointers are null, so only the handle can decide the result. The value
        // must stay dead even after two more handles were opened and closed.
        EXPECT_FALSE(GetFileTime(b, nullptr, nullptr, nullptr)) << "a closed handle names nothing";
        EXPECT_EQ(written(a), expected(1000000000)) << "round " << round;
    }
    EXPECT_TRUE(CloseHandle(a));
}

// One transaction runs through a series of changes, with each refused call placed next to one that
// succeeds. The order matters: "d" must exist in the view before anything is put into it, and
// "full" can be removed only after "full/x" is deleted.
TEST_F(Files, NameSpaceChangesAndTheirCodes) {
    writeFile(p("a"), "a");
    writeFile(p("b"), "b");
    mkdir(p("full").c_str(), 0755);
    writeFile(p("full/x"), "x");
    // Returns a temporary string, which lives until the end of the full expression; the c_str()
    // pointers taken from it are valid during the call and not after it.
    auto W = [&](const char* rel) { return w(p(rel)); };
    EXPECT_FALSE(CreateDirectoryTransactedW(nullptr, W("a").c_str(), nullptr, tx));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CreateDirectoryTransactedW(nullptr, W("d").c_str(), nullptr, tx));
    // An existing target is reported differently by the two calls: a move gives
    // ERROR_ALREADY_EXISTS, a copy ERROR_FILE_EXISTS.
    EXPECT_FALSE(MoveFileTransactedW(W("a").c_str(), W("b").c_str(), nullptr, nullptr, MOVEFILE_COPY_ALLOWED, tx));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CopyFileTransactedW(W("a").c_str(), W("b").c_str(), nullptr, nullptr, nullptr, 0x801, tx));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(readFile(p("b")), "b");
    // The parent "d" exists only inside the transaction, so this works only if the target path is
    // resolved in the view.
    EXPECT_TRUE(CopyFileTransactedW(W("a").c_str(), W("d/a2").c_str(), nullptr, nullptr, nullptr, 0x801, tx));
    EXPECT_TRUE(MoveFileTransactedW(W("b").c_str(), W("d/b2").c_str(), nullptr, nullptr, MOVEFILE_COPY_ALLOWED, tx));
    EXPECT_FALSE(RemoveDirectoryTransactedW(W("full").c_str(), tx));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // Using the wrong call for the kind of entry has its own codes: removing a file as a directory
    // gives ERROR_DIRECTORY, deleting a directory as a file ERROR_ACCESS_DENIED.
    EXPECT_FALSE(RemoveDirectoryTransactedW(W("a").c_str(), tx));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(DeleteFileTransactedW(W("full").c_str(), tx));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A read-only file cannot be deleted, and the attribute counts as soon as it is staged. It has
    // to be cleared again before the delete below can succeed.
    ASSERT_TRUE(SetFileAttributesTransactedW(W("a").c_str(), FILE_ATTRIBUTE_READONLY, tx));
    EXPECT_FALSE(DeleteFileTransactedW(W("a").c_str(), tx));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributesTransactedW(W("a").c_str(), 0, tx));
    EXPECT_TRUE(DeleteFileTransactedW(W("a").c_str(), tx));
    EXPECT_TRUE(DeleteFileTransactedW(W("full/x").c_str(), tx));
    EXPECT_TRUE(RemoveDirectoryTransactedW(W("full").c_str(), tx));
    // The first delete is not committed yet, but the transaction already sees its own effect and
    // reports the name as missing.
    EXPECT_FALSE(DeleteFileTransactedW(W("a").c_str(), tx));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(exists(p("a")) && exists(p("b")) && exists(p("full/x")) && !exists(p("d")));
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_FALSE(exists(p("a")) || exists(p("b")) || exists(p("full")));
    // The copy was staged before "a" was deleted, so its content has to outlive its source through
    // the commit.
    EXPECT_EQ(readFile(p("d/a2")), "a");
    EXPECT_EQ(readFile(p("d/b2")), "b");
    EXPECT_TRUE(stagedLeftovers(root).empty());
}

// Collects a whole listing as narrow strings, which suits ASCII names only. A search that cannot
// start gives a single "<error N>" entry, so that a failure shows up in the comparison with the
// code in it.
std::vector<std::string> listing(HANDLE tx, const std::u16string& pattern, DWORD* endError = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileTransactedW(pattern.c_str(), FindExInfoStandard, &d, FindExSearchNameMatch, nullptr, 0, tx);
    if (h == INVALID_HANDLE_VALUE) return {"<error " + std::to_string(GetLastError()) + ">"};
    do {
        std::u16string n(d.cFileName);
        names.emplace_back(n.begin(), n.end());
    } while (FindNextFileW(h, &d));
    // Taken before FindClose, which may replace the last error. It is the code that ended the
    // loop, ERROR_NO_MORE_FILES for a complete listing.
    if (endError) *endError = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST_F(Files, ListingShowsDotsThenTheSortedViewWithoutStagedNames) {
    writeFile(p("b"), "");
    writeFile(p("c"), "");
    writeFile(p("z"), "");
    HANDLE h = open("a", GENERIC_WRITE, CREATE_NEW);
    CloseHandle(h);
    h = open("z", GENERIC_WRITE, OPEN_EXISTING);  // staged next to it
    CloseHandle(h);
    // With this the view differs from the disk in three ways: "a" is only staged, "z" has a staged
    // copy, and "c" is gone. The listing must merge them into one sorted list.
    DeleteFileTransactedW(w(p("c")).c_str(), tx);
    DWORD end = 0;
    std::vector<std::string> expect = {".", "..", "a", "b", "z"};
    EXPECT_EQ(listing(tx, w(root + "\\*"), &end), expect);
    EXPECT_EQ(end, ERROR_NO_MORE_FILES);
    EXPECT_EQ(listing(tx, w(root + "/*")), expect);
    // The pattern matches without regard to case, and the two dot entries are given although they
    // do not match "B*". The exact name below gives its one entry without them.
    EXPECT_EQ(listing(tx, w(root + "/B*")), (std::vector<std::string>{".", "..", "b"}));
    EXPECT_EQ(listing(tx, w(root + "/z")), std::vector<std::string>{"z"});
    // The number is the value of ERROR_PATH_NOT_FOUND: the directory part of the pattern is what
    // is missing.
    EXPECT_EQ(listing(tx, w(p("missing") + "\\*")), std::vector<std::string>{"<error 3>"});

    // One call is let through first, so the first FindNextFileW succeeds and the second fails.
    // FindFirstFileTransactedW is not counted.
    VellisArmFault("FindNextFileW", ERROR_ACCESS_DENIED, 1);
    WIN32_FIND_DATAW d;
    HANDLE s = FindFirstFileTransactedW(w(root + "\\*").c_str(), FindExInfoStandard, &d, FindExSearchNameMatch, nullptr,
                                        0, tx);
    EXPECT_TRUE(FindNextFileW(s, &d));
    EXPECT_FALSE(FindNextFileW(s, &d));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A failed step does not end the search: the handle is still open and has to be closed, once
    // only.
    EXPECT_TRUE(FindClose(s));
    EXPECT_FALSE(FindClose(s));
    VellisClearFaults();
}

// Each name as UTF-16: each byte that is not UTF-8 becomes the lone surrogate U+DC80 + (byte - 0x80),
// a character beyond the BMP a surrogate pair, and the longest names fill cFileName up to its
// terminator.
TEST_F(Files, ListingHandsOutEachNameInUtf16) {
    // 63 four-byte characters and three more: 255 bytes, 129 units.
    std::string emoji;
    std::u16string emojiWide;
    // Both strings grow together so that they stay the same name in two encodings: four bytes on
    // one side, two units on the other.
    for (int i = 0; i < 63; ++i) emoji += "\xf0\x9f\x98\x80", emojiWide += u"\U0001F600";
    // In the "bad" row 0xff is 0x7f above 0x80, so it becomes U+DCFF; 0xc0 and 0xaf become U+DCC0
    // and U+DCAF in the same way, each byte on its own.
    const struct Case {
        std::string name;
        std::u16string wide;
    } cases[] = {
        {"plain", u"plain"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"bad\xff\xc0\xaf", u"bad\xDCFF\xDCC0\xDCAF"},
        {"smile\xf0\x9f\x98\x80", u"smile\U0001F600"},
        {std::string(255, 'x'), std::u16string(255, u'x')},
        {emoji + "abc", emojiWide + u"abc"},
    };
    for (const Case& c : cases) {
        // The row's index, found by pointer difference, gives every case its own directory, so the
        // listing holds just the dots and the one name under test.
        std::string dir = "u" + std::to_string(&c - cases);
        mkdir(p(dir).c_str(), 0755);
        writeFile(p(dir + "/" + c.name), "");
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileTransactedW(w(p(dir) + "/*").c_str(), FindExInfoStandard, &d, FindExSearchNameMatch,
                                            nullptr, 0, tx);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << dir;
        std::vector<std::u16string> names;
        do names.emplace_back(d.cFileName);
        while (FindNextFileW(h, &d));
        FindClose(h);
        EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", c.wide})) << dir;
    }
}

// The names of a listing, in the form the library asks for it (the directory, then `\*`).
static std::vector<std::u16string> listed(const std::u16string& dir, HANDLE tx) {
    WIN32_FIND_DATAW d;
    std::vector<std::u16string> names;
    HANDLE h =
        FindFirstFileTransactedW((dir + u"\\*").c_str(), FindExInfoStandard, &d, FindExSearchNameMatch, nullptr, 0, tx);
    // An empty result means that the search failed. A directory with nothing in it still lists "."
    // and "..", so the two cases differ.
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.emplace_back(d.cFileName);
    while (FindNextFileW(h, &d));
    FindClose(h);
    return names;
}

// On POSIX `\` is a character of a name, as java.io.File has it there: "a\b" and "a/b" are two
// entries, and deleting one leaves the other.
TEST_F(Files, ABackslashIsPartOfAName) {
    mkdir(p("a").c_str(), 0755);
    writeFile(p("a/b"), "inside a");
    writeFile(p("a\\b"), "beside a");
    mkdir(p("x\\y").c_str(), 0755);
    writeFile(p("x\\y/f"), "in x\\y");
    EXPECT_EQ(listed(w(root), tx), (std::vector<std::u16string>{u".", u"..", u"a", u"a\\b", u"x\\y"}));
    // Only the last backslash, the one before the star, separates the pattern from the directory.
    // The one inside "x\y" stays part of the name.
    EXPECT_EQ(listed(w(p("x\\y")), tx), (std::vector<std::u16string>{u".", u"..", u"f"}));
    ASSERT_TRUE(DeleteFileTransactedW(w(p("a\\b")).c_str(), tx));
    // Queried in the same transaction straight after the delete, so a call that had taken "a\b"
    // for "a/b" shows before the commit.
    EXPECT_EQ(attrs("a/b"), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_EQ(readFile(p("a/b")), "inside a");
    EXPECT_FALSE(exists(p("a\\b")));
    EXPECT_EQ(readFile(p("x\\y/f")), "in x\\y");
}

// A name that is not UTF-8 is listed with each stray byte as a lone surrogate, and that name
// opens, renames and deletes the very file.
TEST_F(Files, ANameThatIsNotUtf8IsUsedAsListed) {
    writeFile(p("caf\xe9.txt"), "latin-1");
    writeFile(p("odd\xff\xfe"), "doomed");
    // The byte 0xe9 is 0x69 above 0x80, which gives 0xDCE9. The name is put together from pieces
    // so that the lone surrogate is added as a plain code unit.
    const std::u16string latin = std::u16string(u"caf") + char16_t(0xDCE9) + u".txt";
    const std::u16string odd = std::u16string(u"odd") + char16_t(0xDCFF) + char16_t(0xDCFE);
    EXPECT_EQ(listed(w(root), tx), (std::vector<std::u16string>{u".", u"..", latin, odd}));
    const std::u16string dir = w(root) + u"/";
    HANDLE h = CreateFileTransactedW((dir + latin).c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr, tx, nullptr, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    EXPECT_EQ(read(fd(h), buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "latin-1");
    CloseHandle(h);
    // The source uses the escaped name and the target a plain one, so after the commit the content
    // must be found under ordinary ASCII.
    ASSERT_TRUE(MoveFileTransactedW((dir + latin).c_str(), (dir + u"renamed.txt").c_str(), nullptr, nullptr, 0, tx));
    ASSERT_TRUE(DeleteFileTransactedW((dir + odd).c_str(), tx));
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_EQ(readFile(p("renamed.txt")), "latin-1");
    EXPECT_FALSE(exists(p("caf\xe9.txt")));
    EXPECT_FALSE(exists(p("odd\xff\xfe")));
    // Escapes that together spell UTF-8 are not a second name for "caf\u00e9.txt".
    const std::u16string spelled = std::u16string(u"caf") + char16_t(0xDCC3) + char16_t(0xDCA9) + u".txt";
    writeFile(p("caf\xc3\xa9.txt"), "utf-8");
    static WCHAR desc[] = u"again";
    // The fixture's transaction was committed above and is no longer active, so these queries need
    // one of their own.
    HANDLE again = CreateTransaction(nullptr, nullptr, 1, 0, 0, 0, desc);
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(GetFileAttributesTransactedW((dir + u"caf\u00e9.txt").c_str(), GetFileExInfoStandard, &data, again));
    EXPECT_FALSE(GetFileAttributesTransactedW((dir + spelled).c_str(), GetFileExInfoStandard, &data, again));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    CloseHandle(again);
}

// Two transactions meet on the same entries. Closing a handle does not give up the claim its
// transaction has on an entry, so the conflicts below appear although no file is open any more.
TEST_F(Files, ConflictsAndEndedTransactionsGiveTheirCodes) {
    writeFile(p("f"), "x");
    mkdir(p("dir").c_str(), 0755);
    writeFile(p("dir/in"), "x");
    static WCHAR desc[] = u"other";
    HANDLE other = CreateTransaction(nullptr, nullptr, 1, 0, 0, 0, desc);
    HANDLE h = open("f", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(open("f", GENERIC_WRITE, OPEN_EXISTING, 0x80, other), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Changing attributes needs the same claim as writing, and is refused with the same code.
    EXPECT_FALSE(SetFileAttributesTransactedW(w(p("f")).c_str(), FILE_ATTRIBUTE_READONLY, other));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    HANDLE n = open("new", GENERIC_WRITE, CREATE_NEW);
    CloseHandle(n);
    // A name that another transaction has created but not committed is a conflict of names, with a
    // code of its own, and not a sharing violation.
    EXPECT_EQ(open("new", GENERIC_WRITE, CREATE_NEW, 0x80, other), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTIONAL_CONFLICT);
    n = open("dir/in", GENERIC_WRITE, OPEN_EXISTING);
    CloseHandle(n);
    // The directory itself is unclaimed, but the first transaction has staged a change to a file
    // inside it; moving the directory would pull that file's path away.
    EXPECT_FALSE(MoveFileTransactedW(w(p("dir")).c_str(), w(p("dir2")).c_str(), nullptr, nullptr, 2, other));
    EXPECT_EQ(GetLastError(), ERROR_CANT_BREAK_TRANSACTIONAL_DEPENDENCY);
    // The refused one goes on with other work.
    EXPECT_TRUE(CreateDirectoryTransactedW(nullptr, w(p("mine")).c_str(), nullptr, other));
    ASSERT_TRUE(CommitTransaction(tx));
    // After the commit even a read through the old transaction is refused, although the file
    // exists and nobody holds it.
    EXPECT_EQ(open("f", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
    // Its earlier refusals must not have doomed this transaction: the directory it staged still
    // commits.
    EXPECT_TRUE(CommitTransaction(other));
    CloseHandle(other);
    EXPECT_TRUE(exists(p("mine")));
}

// Closing a transaction without a commit has to undo its changes, remove its staged files and
// release the names it claimed. Creating the same directory in another transaction proves the last
// point.
TEST_F(Files, ClosingTheLastHandleRollsBack) {
    static WCHAR desc[] = u"closed";
    HANDLE t = CreateTransaction(nullptr, nullptr, 1, 0, 0, 0, desc);
    ASSERT_TRUE(CreateDirectoryTransactedW(nullptr, w(p("d")).c_str(), nullptr, t));
    ASSERT_TRUE(CloseHandle(t));
    EXPECT_FALSE(exists(p("d")));
    EXPECT_TRUE(stagedLeftovers(root).empty());
    // Its name lock went with it.
    EXPECT_TRUE(CreateDirectoryTransactedW(nullptr, w(p("d")).c_str(), nullptr, tx));
}

}  // namespace

namespace {

TEST_F(Files, OutsideAttributeChangeIsSeenEvenForLongUnchangedEntries) {
    writeFile(p("old"), "x");
    sleep(2);  // long enough unchanged that its flags may be remembered
    EXPECT_EQ(attrs("old"), FILE_ATTRIBUTE_NORMAL);
    // Asked twice so that the second answer may come from memory. The outside change below then
    // has to be noticed in spite of it.
    EXPECT_EQ(attrs("old"), FILE_ATTRIBUTE_NORMAL);
    // Writes the three characters without a terminator, straight to the file and past the library,
    // as another program would.
    ASSERT_EQ(setxattr(p("old").c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
    EXPECT_EQ(attrs("old"), FILE_ATTRIBUTE_HIDDEN);
}

// Queries and listings both read the flags through the cache: an outside change shows at once,
// made right after the entry changed or long after.
TEST_F(Files, OutsideFlagChangeIsSeenAtOnceByQueriesAndListings) {
    // Finds the attribute word that a listing reports for one name, to compare with the direct
    // query. If the search cannot start or the name is absent, the result stays
    // INVALID_FILE_ATTRIBUTES and the comparison fails.
    auto listed = [&](const std::string& name) {
        WIN32_FIND_DATAW d;
        HANDLE s = FindFirstFileTransactedW(w(root + "/*").c_str(), FindExInfoStandard, &d, FindExSearchNameMatch,
                                            nullptr, 0, tx);
        DWORD found = INVALID_FILE_ATTRIBUTES;
        for (BOOL more = s != INVALID_HANDLE_VALUE; more; more = FindNextFileW(s, &d))
            if (std::u16string(d.cFileName) == w(name)) found = d.dwFileAttributes;
        FindClose(s);
        return found;
    };
    // Waiting times in milliseconds, so 20 becomes 20000 microseconds. The zero rounds change the
    // flags right after the file was written, and are repeated because what they test depends on
    // timing.
    for (int settle : {0, 0, 0, 20, 20}) {
        // Values of `settle` repeat, so a random part is added to give each round a new file with
        // no remembered flags.
        std::string name = "f" + std::to_string(settle) + "-" + std::to_string(rand());
        writeFile(p(name), "x");
        usleep(settle * 1000);
        EXPECT_EQ(attrs(name), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(listed(name), FILE_ATTRIBUTE_NORMAL);
        ASSERT_EQ(setxattr(p(name).c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
        EXPECT_EQ(attrs(name), FILE_ATTRIBUTE_HIDDEN) << settle;
        EXPECT_EQ(listed(name), FILE_ATTRIBUTE_HIDDEN) << settle;
        usleep(settle * 1000);
        ASSERT_EQ(setxattr(p(name).c_str(), "user.DOSATTRIB", "0x4", 3, 0), 0);
        // This time the listing is asked before the query. It has to notice the change itself and
        // cannot lean on a query that has already refreshed the flags.
        EXPECT_EQ(listed(name), FILE_ATTRIBUTE_SYSTEM) << settle;
        EXPECT_EQ(attrs(name), FILE_ATTRIBUTE_SYSTEM) << settle;
    }
}

TEST_F(Files, DeleteOnCloseDeletesAtCommit) {
    writeFile(p("temp"), "x");
    HANDLE h = open("temp", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | 0x80);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Closing the handle only records the deletion: the file stays visible in the transaction, and
    // outside it disappears at the commit.
    EXPECT_NE(attrs("temp"), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_FALSE(exists(p("temp")));
}

TEST_F(Files, CopyKeepsALinkAsALinkAndMoveCrossesFileSystemsByCopy) {
    writeFile(p("target"), "t");
    ASSERT_EQ(symlink("target", p("link").c_str()), 0);
    EXPECT_TRUE(CopyFileTransactedW(w(p("link")).c_str(), w(p("link2")).c_str(), nullptr, nullptr, nullptr, 0x801, tx));
    // Differs from the copy above only in the flag word: with 0x801 the link itself is copied,
    // with 0x1 the file it leads to.
    EXPECT_TRUE(CopyFileTransactedW(w(p("link")).c_str(), w(p("deref")).c_str(), nullptr, nullptr, nullptr, 0x1, tx));
    char other[] = "/dev/shm/vellis-move-XXXXXX";
    bool haveShm = mkdtemp(other) != nullptr;
    std::string away = std::string(other) + "/moved";
    struct stat a, b;
    // The order of the conditions matters: both stat calls have to succeed before the device
    // numbers are compared. Where there is no second file system, the part about crossing is
    // skipped and the rest still runs.
    bool crosses = haveShm && stat(root.c_str(), &a) == 0 && stat(other, &b) == 0 && a.st_dev != b.st_dev;
    if (crosses) {
        writeFile(p("mover"), "m");
        // The same move is tried twice. With no flags it is refused because a rename cannot cross
        // file systems, and the refusal must leave "mover" usable for the second try, which allows
        // a copy.
        EXPECT_FALSE(MoveFileTransactedW(w(p("mover")).c_str(), w(away).c_str(), nullptr, nullptr, 0, tx));
        EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
        EXPECT_TRUE(MoveFileTransactedW(w(p("mover")).c_str(), w(away).c_str(), nullptr, nullptr, 2, tx));
    }
    ASSERT_TRUE(CommitTransaction(tx));
    char buf[64] = {};
    // readlink writes no terminator; the zeroed buffer, much longer than the target, supplies it.
    ASSERT_GT(readlink(p("link2").c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "target");
    struct stat st;
    // lstat does not follow links, so a copy that had stayed a link would be reported as one
    // instead of as the file behind it.
    ASSERT_EQ(lstat(p("deref").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (crosses) {
        EXPECT_EQ(readFile(away), "m");
        EXPECT_FALSE(exists(p("mover")));
    }
    // This directory lies outside the scratch directory, so the test removes it itself.
    if (haveShm) removeAll(other);
}

}  // namespace

namespace {

// A FIFO, as any device or socket: what the kernel's own transactions refuse to take part in.
TEST_F(Files, ASpecialFileGivesTransactionalOpenNotAllowed) {
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0644), 0);
    // Covers the dispositions that would empty the file as well as a plain read. Nothing has the
    // other end of the FIFO open, so an ordinary blocking open would wait here; the refusal has to
    // come first.
    const std::pair<DWORD, DWORD> opens[] = {
        {GENERIC_WRITE, CREATE_ALWAYS}, {GENERIC_WRITE, TRUNCATE_EXISTING}, {GENERIC_READ, OPEN_EXISTING}};
    for (auto [access, disposition] : opens) {
        // Adds the disposition to failure messages, since the checks in the loop read the same for
        // every pair.
        SCOPED_TRACE(disposition);
        EXPECT_EQ(open("fifo", access, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED);
    }
    EXPECT_FALSE(DeleteFileTransactedW(w(p("fifo")).c_str(), tx));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED);
    struct stat st;
    // After all the refusals the entry must still be a FIFO, neither removed nor replaced by a
    // regular file.
    ASSERT_EQ(lstat(p("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
