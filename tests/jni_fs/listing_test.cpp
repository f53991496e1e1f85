// Directory listing through the exported native: exact names and counts around the array's
// growth, odd names, failures midway, the search pattern, and the local references it holds.
#include <algorithm>
#include <set>

#include "fs_fixture.h"
#include "interpose.h"

namespace fs_test {
namespace {

// Compares whole listings with the names put on disk. The list() helpers turn the native's array
// into C++ strings, with "<null>" for a null result, and sorted() removes the dependence on
// directory order, which nothing guarantees. Creation through populate() happens outside the
// transaction, yet the listing is asked inside it.
class ListingTest : public FsTest {
  protected:
    std::vector<std::u16string> list(const std::u16string& path) {
        // The names are copied into the vector before the frame goes, so calling this in a loop
        // does not pile up references.
        LocalFrame frame(env);
        jobjectArray names = Java_org_corvane_txf_Vellis_list(env, vellis, tx, file(path));
        EXPECT_EQ(pending(), "");
        return strings(names);
    }
    std::vector<std::u16string> list(const std::string& path) { return list(utf16(path)); }

    static std::vector<std::u16string> sorted(std::vector<std::u16string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Names "n00", "n01", ... made on disk, sorted.
    std::vector<std::u16string> populate(const std::string& sub, int count) {
        // makeDir fails on an existing name, so a test must use a new `sub` for each call.
        makeDir(at(sub));
        std::vector<std::u16string> names;
        for (int i = 0; i < count; ++i) {
            char name[16];
            // Five digits with leading zeros make creation order equal sorted order: 7 gives
            // "n00007", 99999 gives "n99999". That holds up to 100000 entries, so the result needs
            // no sort.
            std::snprintf(name, sizeof name, "n%05d", i);
            writeFile(at(sub + "/" + name), "");
            names.push_back(utf16(name));
        }
        return names;
    }
};

TEST_F(ListingTest, CountsAroundTheGrowthsOfTheWorkingArray) {
    // The counts stand on both sides of 16, 32 and 64, where an off-by-one while growing or
    // trimming the array would lose a name or leave a null element. Zero must give an empty list,
    // not null.
    for (int count : {0, 1, 15, 16, 17, 32, 33, 64, 65}) {
        std::string sub = "d" + std::to_string(count);
        std::vector<std::u16string> names = populate(sub, count);
        EXPECT_EQ(sorted(list(at(sub))), names) << count << " entries";
    }
}

TEST_F(ListingTest, ListsEveryKindAndEveryNameButDotAndDotDot) {
    makeDir(at("d"));
    std::u16string longName(255, u'x');
    // Both long names reach the 255-byte limit of a Linux file name: 85 characters of 3 bytes make
    // 255 bytes, but only 85 UTF-16 units.
    std::u16string longWideName(85, u'\u65E5');  // 255 bytes in UTF-8, 85 units in UTF-16
    std::string longWidePosix;
    for (int i = 0; i < 85; ++i) longWidePosix += "\xE6\x97\xA5";
    std::vector<std::string> posixNames = {
        ".hidden",
        "...",
        "..x",
        "sub",
        std::string(255, 'x'),
        longWidePosix,
        "\xC3\xA9t\xC3\xA9",         // été
        "\xE6\x97\xA5\xE6\x9C\xAC",  // 日本
        "\xF0\x9F\x98\x80",          // an emoji, a surrogate pair in UTF-16
        "name with spaces ",
        "CON",
    };
    for (const std::string& n : posixNames) {
        if (n == "sub") {
            // One entry is a directory, so the listing is shown not to filter by kind.
            makeDir(at("d/" + n));
        } else {
            writeFile(at("d/" + n), "");
        }
    }
    std::vector<std::u16string> expected = {
        u".hidden",   u"...",           u"..x",          u"sub",        longName,
        longWideName, u"\u00E9t\u00E9", u"\u65E5\u672C", u"\U0001F600", u"name with spaces ",
        u"CON",
    };
    // Comparing the full sets also proves that "." and ".." are left out, while "..." and "..x",
    // which merely begin like them, are kept.
    EXPECT_EQ(sorted(list(at("d"))), sorted(expected));
}

TEST_F(ListingTest, SeesTheDirectoryAsTheTransactionDoes) {
    populate("d", 3);
    // Three committed files, one directory added and one file deleted within the transaction leave
    // n00001, n00002 and new. A listing of the plain file system would still show n00000 and miss
    // new.
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, entry("d/new")));
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_delete(env, vellis, tx, entry("d/n00000")));
    ASSERT_TRUE(Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, entry("made")));
    EXPECT_EQ(sorted(list(at("d"))), (std::vector<std::u16string>{u"n00001", u"n00002", u"new"}));
    EXPECT_EQ(list(at("made")), std::vector<std::u16string>{}) << "a new empty directory is empty, not null";
}

TEST_F(ListingTest, NullForWhatIsNoReadableDirectory) {
    writeFile(at("file"), "x");
    for (const char* name : {"file", "missing", "missing/child", "file/child"}) {
        EXPECT_EQ(list(at(name)), std::vector<std::u16string>{u"<null>"}) << name;
    }
    setHostCalls(0);
    LocalFrame frame(env);
    // The counting host gives no path for this name. The result is null without an exception, and
    // the count of 1 shows that the path is asked for once.
    EXPECT_EQ(Java_org_corvane_txf_Vellis_list(env, countingHost, tx, entry("unresolvable")), nullptr);
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(hostCalls(), 1);
}

TEST_F(ListingTest, NamesEndingInSpacesNameTheirOwnDirectory) {
    populate("d", 2);
    // Two directories differ only by the trailing space. If the pattern lost the space, the
    // listing would return n00000 and n00001 from "d" instead of only-here.
    makeDir(at("d "));
    writeFile(at("d /only-here"), "");
    EXPECT_EQ(list(at("d ")), std::vector<std::u16string>{u"only-here"});
}

TEST_F(ListingTest, AFailureMidwayGivesNullAndClosesTheSearch) {
    populate("d", 40);
    // The skip is the number of FindNextFileW calls that succeed first: failing at once, after a
    // few names, and after 20, when more than 16 names have been gathered. Names already collected
    // must not come back as a partial list.
    for (unsigned skip : {0u, 5u, 20u}) {
        // Drops handles recorded by earlier rounds, so the count of one below speaks for this
        // listing alone.
        takeOpenedSearches();
        VellisArmFault("FindNextFileW", ERROR_ACCESS_DENIED, skip);
        EXPECT_EQ(list(at("d")), std::vector<std::u16string>{u"<null>"}) << "fault after " << skip;
        std::vector<HANDLE> opened = takeOpenedSearches();
        // Must be an assertion: the next line indexes the vector.
        ASSERT_EQ(opened.size(), 1u);
        // Closing the handle again must fail, which shows that the native closed it on its error
        // path.
        EXPECT_FALSE(FindClose(opened[0])) << "already closed, fault after " << skip;
    }
    EXPECT_EQ(list(at("d")).size(), 40u) << "the next listing is whole";
}

TEST_F(ListingTest, AFailedFirstSearchIsEmptyOnlyForFileNotFound) {
    populate("d", 2);
    // The same directory with two entries gives two answers, as only the injected code differs:
    // file-not-found means that nothing matched, hence an empty array, while another error means
    // that the directory could not be read, hence null.
    failNextSearch(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(list(at("d")), std::vector<std::u16string>{});
    failNextSearch(ERROR_ACCESS_DENIED);
    EXPECT_EQ(list(at("d")), std::vector<std::u16string>{u"<null>"});
}

std::u16string searchPattern(const std::u16string& path, bool trim) {
    // Room for the backslash, the asterisk and the zero, with one unit to spare. For "C:x" that is
    // 7 units, of which "C:x\\*" and its zero take 6. The filler is not zero, so a missing
    // terminator shows up in the result.
    std::vector<WCHAR> out(path.size() + 4, u'#');
    VellisTestSearchPattern(path.c_str(), out.data(), trim ? 1 : 0);
    return std::u16string(out.data());
}

// A root here is an empty path, a lone backslash, or a drive with or without its backslash.
// Trimming comes before that choice: "C:  " trimmed is the root "C:" and gives "C:*", but
// untrimmed it ends in a space and gets a backslash first.
TEST(SearchPatternTest, RootsTakeTheAsteriskAloneAndEverythingElseBackslashAsterisk) {
    struct Case {
        const char16_t* path;
        const char16_t* trimmed;    // Windows: trailing spaces go first
        const char16_t* untrimmed;  // POSIX: they belong to the name
    } cases[] = {
        {u"\\", u"\\*", u"\\*"},
        {u"C:", u"C:*", u"C:*"},
        {u"C:\\", u"C:\\*", u"C:\\*"},
        {u"1:", u"1:*", u"1:*"},  // the unit before the colon is not tested
        {u"C:\\dir", u"C:\\dir\\*", u"C:\\dir\\*"},
        {u"C:\\dir\\", u"C:\\dir\\\\*", u"C:\\dir\\\\*"},
        {u"C:x", u"C:x\\*", u"C:x\\*"},
        {u"/tmp/d", u"/tmp/d\\*", u"/tmp/d\\*"},
        {u"C:\\dir  ", u"C:\\dir\\*", u"C:\\dir  \\*"},
        {u"C:  ", u"C:*", u"C:  \\*"},
        {u"\\ ", u"\\*", u"\\ \\*"},
        {u"   ", u"\\*", u"   \\*"},
        {u"", u"\\*", u"\\*"},
    };
    for (const Case& c : cases) {
        std::u16string path = c.path;
        // Narrowing the path serves the failure message only and works because the paths in the
        // table are ASCII.
        EXPECT_EQ(searchPattern(path, true), c.trimmed) << std::string(path.begin(), path.end());
        EXPECT_EQ(searchPattern(path, false), c.untrimmed) << std::string(path.begin(), path.end());
    }
}

// Takes the second number of statm, the resident pages, and scales it: 1000 pages of 4096 bytes
// give 4000 KiB. Failure gives a negative number, which the caller must check before trusting a
// difference.
long residentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Adds no members; it gives the slow tests a suite name of their own, which a test filter can
// select or leave out.
class LargeListingTest : public ListingTest {};

TEST_F(LargeListingTest, HundredThousandEntriesInTheDefaultSixteenLocalReferences) {
    const int count = 100000;
    std::vector<std::u16string> names = populate("big", count);
    // Created before the small frame is pushed, so it does not use up one of the 16 references.
    jobject dirFile = entry("big");
    ASSERT_EQ(env->PushLocalFrame(16), 0);
    // -Xcheck:jni reports any moment at which the frame held more than 16 references.
    jobjectArray result = Java_org_corvane_txf_Vellis_list(env, vellis, tx, dirFile);
    // Popping with the array as argument moves it to the outer frame under a new reference; the
    // old one is dead, hence the assignment.
    result = static_cast<jobjectArray>(env->PopLocalFrame(result));
    EXPECT_EQ(pending(), "");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(sorted(strings(result)), names);
}

TEST_F(LargeListingTest, RepeatedListingsDoNotGrowTheProcess) {
    // Many listings of a small directory: what a listing leaks natively (a search, its buffers,
    // references) adds up, while the Java garbage of the names stays small.
    populate("d", 20);
    jobject dirFile = entry("d");
    // The assertions inside return from the lambda only, so a failure ends that series while the
    // test itself continues.
    auto listMany = [&](int times) {
        for (int i = 0; i < times; ++i) {
            LocalFrame frame(env, 16);
            jobjectArray names = Java_org_corvane_txf_Vellis_list(env, vellis, tx, dirFile);
            ASSERT_NE(names, nullptr);
            ASSERT_EQ(env->GetArrayLength(names), 20);
        }
    };
    listMany(2000);  // lets the Java heap and the allocator settle
    long before = residentKiB();
    // The limit of 65536 KiB over 20000 listings lets through about 3.3 KiB a listing; a steady
    // leak above that fails the test.
    listMany(20000);
    long after = residentKiB();
    // residentKiB() reports failure as a negative number, which would make the difference below
    // meaningless.
    ASSERT_GT(before, 0);
    // A leak of 4 KiB a listing would pass 78 MiB; the young generation's own growth stays below.
    EXPECT_LT(after - before, 64 * 1024) << "KiB before " << before << ", after " << after;
}

}  // namespace
}  // namespace fs_test
