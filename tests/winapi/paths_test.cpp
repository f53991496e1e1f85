// Windows path forms to POSIX paths (toPosixPath) and GetFullPathNameW, which must agree.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal.h"

using winapi::toPosixPath;

namespace {

// Runs each test in a fresh, known current directory.
class Paths : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/winapi-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir = real;
        ASSERT_EQ(getcwd(old, sizeof old), old);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old), 0);
        rmdir(dir.c_str());
    }
    static std::string posix(const std::u16string& w) {
        std::string out;
        DWORD error = 0;
        EXPECT_TRUE(toPosixPath(w.c_str(), out, &error)) << error;
        return out;
    }
    static std::u16string full(const std::u16string& w) {
        WCHAR buf[1024];
        DWORD n = GetFullPathNameW(w.c_str(), 1024, buf, nullptr);
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, 1024u);
        return std::u16string(buf, n);
    }
    static std::u16string wide(const std::string& s) { return winapi::utf8ToUtf16(s); }

    std::string dir;
    char old[PATH_MAX];
};

}  // namespace

// Only `/` separates, as on POSIX; `\` is a character of a name. The device prefix the library
// makes is the one Windows form read.
TEST_F(Paths, ToPosixFoldsSeparatorsDotsAndDeviceForms) {
    struct Case {
        std::u16string in;
        std::string want;  // "~" stands for the current directory
    } cases[] = {
        {u"/tmp/a/b", "/tmp/a/b"},
        {u"\\tmp\\a\\b", "~/\\tmp\\a\\b"},
        {u"/tmp//a\\/b/", "/tmp/a\\/b"},
        {u"/tmp/./a/../b", "/tmp/b"},
        {u"/../..", "/"},
        {u"/", "/"},
        {u"x", "~/x"},
        {u"x/../../y", "~/../y"},  // a relative ".." climbs out of the current directory
        {u".", "~"},
        {u"CON", "~/CON"},        // no DOS devices on POSIX
        {u"C:\\x", "~/C:\\x"},    // nor drive letters
        {u"name. ", "~/name. "},  // trailing dots and blanks are part of a POSIX name
        {u"\\\\.\\CON", "~/CON"},
        {u"\\\\.\\a/../../b", "~/b"},   // ".." stops at the device prefix
        {u"//./a/../..\\b", "/..\\b"},  // no device prefix: an ordinary absolute path
        {u"\\\\.\\/tmp/x", "/tmp/x"},
        {u"\\\\.\\a\\b", "~/a\\b"},
        {u"\\\\?\\C:\\x", "~/\\\\?\\C:\\x"},  // no prefix the library makes
        {u"\\\\server\\share\\f", "~/\\\\server\\share\\f"},
        {u"/tmp/\u00e9t\u00e9\U0001F600", "/tmp/\xc3\xa9t\xc3\xa9\xf0\x9f\x98\x80"},
        // Names of dots that are not "." or "..", and the forms that only look folded.
        {u"/.a/a./.../..b/b..", "/.a/a./.../..b/b.."},
        {u"/a/.", "/a"},
        {u"/a/..", "/"},
        {u"/./a", "/a"},
        {u"/a/", "/a"},
        {u"/a\\b", "/a\\b"},
        {u"/a\\..\\b", "/a\\..\\b"},
        {u"/a/\\", "/a/\\"},
        {u"//a", "/a"},
        {u"/a//b", "/a/b"},
    };
    for (const Case& c : cases) {
        std::string want = c.want;
        if (want[0] == '~') {
            want = dir + want.substr(1);
            if (want.find("/../") != std::string::npos) want = dir.substr(0, dir.rfind('/')) + "/y";
        }
        EXPECT_EQ(posix(c.in), want);
    }
}

TEST_F(Paths, ToPosixRefusesBadInput) {
    std::string out;
    DWORD error = 0;
    const char16_t nul[] = {u'/', u'a', 0, u'b'};
    EXPECT_FALSE(toPosixPath(nul, 4, out, &error));
    EXPECT_EQ(error, ERROR_INVALID_NAME);
    const char16_t lone[] = {u'/', 0xD800, 0};
    EXPECT_FALSE(toPosixPath(lone, out, &error));
    EXPECT_EQ(error, ERROR_INVALID_NAME);
    EXPECT_FALSE(toPosixPath(u"", out, &error));
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(toPosixPath(nullptr, out, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST_F(Paths, FullPathFormsAndRoundTrip) {
    struct Case {
        std::u16string in, want;  // u"~" stands for the current directory
    } cases[] = {
        {u"/tmp/./a/../b", u"/tmp/b"},
        {u"\\tmp\\b\\", u"~/\\tmp\\b\\"},
        {u"/", u"/"},
        {u"CON", u"~/CON"},
        {u"a\\b", u"~/a\\b"},
        {u"\\\\.\\con", u"\\\\.\\con"},
        {u"\\\\.\\COM1", u"\\\\.\\COM1"},
        {u"\\\\.\\x/y/../z", u"\\\\.\\x/z"},
        {u"\\\\.\\x\\y", u"\\\\.\\x\\y"},
        {u"//./x/y/../z", u"/x/z"},
        {u"\\\\.\\../lpt1", u"\\\\.\\lpt1"},
        {u"\\\\.\\/tmp/q", u"\\\\.\\/tmp/q"},
        {u"\\\\.\\", u"\\\\.\\"},
        // Folded already, or all but folded: dot-names that are not "." or "..", doubled and
        // trailing separators, a character beyond the BMP.
        {u"/tmp/.x/..y/...", u"/tmp/.x/..y/..."},
        {u"/a//b", u"/a/b"},
        {u"/a/b/", u"/a/b"},
        {u"/a/b/..", u"/a"},
        {u"/x/\U0001F600", u"/x/\U0001F600"},
    };
    for (const Case& c : cases) {
        std::u16string want = c.want[0] == u'~' ? wide(dir) + c.want.substr(1) : c.want;
        std::u16string got = full(c.in);
        EXPECT_EQ(got, want);
        EXPECT_EQ(posix(got), posix(c.in)) << "round trip";
    }
}

TEST_F(Paths, FullPathReturnRulesAndFilePart) {
    const std::u16string in = u"/tmp/dir/../file.txt";
    const std::u16string want = u"/tmp/file.txt";  // 13 characters
    WCHAR buf[32];
    WCHAR* part = buf;
    // Too small: the size needed, terminator included.
    EXPECT_EQ(GetFullPathNameW(in.c_str(), 0, nullptr, nullptr), 14u);
    EXPECT_EQ(GetFullPathNameW(in.c_str(), 13, buf, &part), 14u);
    // Fits exactly with its terminator: the length without it.
    EXPECT_EQ(GetFullPathNameW(in.c_str(), 14, buf, &part), 13u);
    EXPECT_EQ(std::u16string(buf), want);
    EXPECT_EQ(part, buf + 5);
    // The same rules for a path that is its own full path.
    EXPECT_EQ(GetFullPathNameW(want.c_str(), 0, nullptr, nullptr), 14u);
    EXPECT_EQ(GetFullPathNameW(want.c_str(), 13, buf, &part), 14u);
    part = nullptr;
    EXPECT_EQ(GetFullPathNameW(want.c_str(), 14, buf, &part), 13u);
    EXPECT_EQ(std::u16string(buf), want);
    EXPECT_EQ(part, buf + 5);
    // A root has no file part.
    EXPECT_EQ(GetFullPathNameW(u"/", 32, buf, &part), 1u);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(GetFullPathNameW(u"\\\\.\\nul", 32, buf, &part), 7u);
    EXPECT_EQ(part, buf + 4);
    // `\` is part of a name, and so of the file part.
    EXPECT_EQ(GetFullPathNameW(u"/tmp/a\\b", 32, buf, &part), 8u);
    EXPECT_EQ(part, buf + 5);
    // The device screen's 9-character buffer: 7 and 8 fit, anything longer asks for more.
    WCHAR nine[9] = {};
    EXPECT_EQ(GetFullPathNameW(u"\\\\.\\LPT9", 9, nine, nullptr), 8u);
    EXPECT_EQ(GetFullPathNameW(u"\\\\.\\LPT10", 9, nine, nullptr), 10u);
    EXPECT_GT(GetFullPathNameW(u"CON", 9, nine, nullptr), 9u);  // an ordinary name below this directory
}

TEST_F(Paths, FullPathFailures) {
    WCHAR buf[16];
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", 16, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    const char16_t lone[] = {u'a', 0xDFFF, 0};
    EXPECT_EQ(GetFullPathNameW(lone, 16, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(GetFullPathNameW(nullptr, 16, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Paths, LongCurrentDirectoryIsJoinedWhole) {
    const std::string part(100, 'd');
    std::string deep = dir;
    for (int i = 0; i < 8; ++i) {
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_EQ(posix(u"x/../y"), deep + "/y");
    EXPECT_EQ(full(u"y"), wide(deep + "/y"));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(rmdir(deep.c_str()), 0);
        deep.resize(deep.rfind('/'));
    }
}
