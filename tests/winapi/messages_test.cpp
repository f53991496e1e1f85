// FormatMessageW, local memory, lstrlenW and GetVersionExW.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "internal.h"
#include "winapi/fault.h"

namespace {

// Exercises message lookup, local memory, string length and the version query through their public
// calls, checking return values together with the last error. systemText() does the usual round
// trip: FormatMessageW allocates the text, the helper copies it, and LocalFree releases it. Tests
// that arm faults use the Faults fixture, since an armed fault is shared state that would
// otherwise reach later tests.
constexpr DWORD kSystemFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;

// The allocated text for `code`, or an empty optional-like pair on failure.
struct Text {
    DWORD result;
    std::u16string text;
};

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
// hence the cast of &p. p starts as null so that a failed call yields an empty text and frees
// nothing. The count n leaves out the terminator, so the block must hold at least n + 1 units.
Text systemText(DWORD code) {
    WCHAR* p = nullptr;
    DWORD n = FormatMessageW(kSystemFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&p), 0, nullptr);
    Text t{n, p ? std::u16string(p) : std::u16string()};
    if (p) {
        EXPECT_GE(LocalSize(p), (n + 1) * sizeof(WCHAR));
        EXPECT_EQ(LocalFree(p), nullptr);
    }
    return t;
}

// Clearing on both sides keeps a fault that never fired, or one left by an earlier test, from
// failing an unrelated call.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override { VellisClearFaults(); }
    void TearDown() override { VellisClearFaults(); }
};

}  // namespace

TEST(FormatMessage, EveryCodeInTheHeaderHasOneLineEndingInCrLf) {
    std::ifstream header(WINAPI_ERRORS_HEADER);
    ASSERT_TRUE(header) << WINAPI_ERRORS_HEADER;
    // Matches only ERROR_ names defined as a plain decimal number, with an optional u. A define in
    // hexadecimal or with a trailing comment is passed over and its text goes unchecked.
    std::regex define(R"(^#define\s+(ERROR_\w+)\s+(\d+)u?\s*$)");
    std::string line;
    int seen = 0;
    while (std::getline(header, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, define)) continue;
        ++seen;
        DWORD code = static_cast<DWORD>(std::stoul(m[2]));
        SetLastError(0);
        Text t = systemText(code);
        // More than 2 units means there is text besides the closing CR and LF.
        ASSERT_GT(t.result, 2u) << m[1] << " has no text";
        EXPECT_EQ(t.result, t.text.size()) << m[1];
        EXPECT_EQ(t.text.substr(t.text.size() - 2), u"\r\n") << m[1];
        EXPECT_EQ(t.text.find(u'\n'), t.text.size() - 1) << m[1] << " is one line";
    }
    // Guards against a pass in which the pattern matched few lines or none.
    EXPECT_GT(seen, 30);
}

TEST(FormatMessage, UnknownCodesAndUnsupportedRequestsFail) {
    for (DWORD code : {DWORD(7), DWORD(99999), DWORD(0xFFFFFFFF)}) {
        WCHAR* p = nullptr;
        // Reset so that the code read below must come from this call and not from the previous
        // round.
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&p), 0, nullptr), 0u);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
        EXPECT_EQ(p, nullptr);
    }
    WCHAR* p = nullptr;
    // A language the table does not have.
    EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, 2, 0x411, reinterpret_cast<LPWSTR>(&p), 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
    // 317's text has inserts, which are only given out unexpanded on request.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 317, 0,
                             reinterpret_cast<LPWSTR>(&p), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(systemText(317).text.find(u"%1"), std::u16string::npos);
}

TEST(FormatMessage, CallerBufferAndWidthMask) {
    Text t = systemText(ERROR_FILE_NOT_FOUND);
    WCHAR buf[128];
    const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    // t.result + 1 is the smallest buffer that fits, text plus terminator; one unit less must
    // fail.
    EXPECT_EQ(FormatMessageW(flags, nullptr, 2, 0, buf, t.result + 1, nullptr), t.result);
    EXPECT_EQ(std::u16string(buf), t.text);
    EXPECT_EQ(FormatMessageW(flags, nullptr, 2, 0, buf, t.result, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // With the width mask the line end goes.
    EXPECT_EQ(FormatMessageW(flags | 0xFF, nullptr, 2, 0, buf, 128, nullptr), t.result - 2);
    EXPECT_EQ(std::u16string(buf) + u"\r\n", t.text);
}

TEST_F(Faults, FormatMessageAndLocalAllocFailOnDemand) {
    // The last argument is the number of calls let through first: 0 fails the next call, 1 fails
    // the one after it. A fault fires once, so the second systemText(2) succeeds.
    VellisArmFault("FormatMessageW", ERROR_NOT_ENOUGH_MEMORY, 0);
    Text t = systemText(2);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_GT(systemText(2).result, 0u);

    // FormatMessageW allocates through LocalAlloc, so that failure shows through it too.
    VellisArmFault("LocalAlloc", ERROR_OUTOFMEMORY, 1);
    HLOCAL first = LocalAlloc(LPTR, 8);
    EXPECT_NE(first, nullptr);
    LocalFree(first);
    WCHAR* p = nullptr;
    EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, 2, 0, reinterpret_cast<LPWSTR>(&p), 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
    EXPECT_EQ(p, nullptr);
}

TEST_F(Faults, GetFullPathNameFailsOnDemand) {
    VellisArmFault("GetFullPathNameW", ERROR_INVALID_NAME, 0);
    WCHAR buf[16];
    EXPECT_EQ(GetFullPathNameW(u"/x", 16, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The fault is spent, so the same call now returns 2, the length of "/x" without its
    // terminator.
    EXPECT_EQ(GetFullPathNameW(u"/x", 16, buf, nullptr), 2u);
}

TEST(LocalMemory, ZeroFilledSizedAndFreed) {
    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 1000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(LocalSize(p), 1000u);
    EXPECT_EQ(LocalFree(p), nullptr);

    // A request for 0 bytes still yields a real block, which has to be freed like any other.
    HLOCAL fixed = LocalAlloc(LMEM_FIXED, 0);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(LocalSize(fixed), 0u);
    LocalFree(fixed);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, SIZE_MAX), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LocalAlloc(0x2 /* LMEM_MOVEABLE */, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Lstrlen, CountsUpToTheTerminator) {
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u""), 0);
    // The last character lies outside the basic plane and takes two UTF-16 units, so the count is
    // 3 + 2.
    EXPECT_EQ(lstrlenW(u"abc\U0001F600"), 5);
}

TEST(Version, ReportsNt61ForBothStructureSizes) {
    // 276 bytes is the plain structure: five 4-byte fields and 128 units of 2 bytes. 284 is the
    // extended one, with 8 bytes more.
    for (DWORD size : {DWORD(276), DWORD(284)}) {
        unsigned char raw[284];
        // A non-zero fill proves that the fields were written, and lets the 276-byte case detect a
        // write into the 8 bytes behind it.
        memset(raw, 0xAB, sizeof raw);
        auto* v = reinterpret_cast<OSVERSIONINFOW*>(raw);
        v->dwOSVersionInfoSize = size;
        ASSERT_TRUE(GetVersionExW(v)) << size;
        EXPECT_EQ(v->dwMajorVersion, 6u);
        EXPECT_EQ(v->dwMinorVersion, 1u);
        EXPECT_EQ(v->dwPlatformId, VER_PLATFORM_WIN32_NT);
        EXPECT_EQ(v->szCSDVersion[0], 0);
        if (size == 276) {
            EXPECT_EQ(raw[276], 0xAB) << "nothing past the structure is touched";
        }
    }
    // The size must match exactly: 280 lies between the two accepted values and is refused, as is
    // 275, one byte short.
    for (DWORD size : {DWORD(0), DWORD(275), DWORD(280), DWORD(1000)}) {
        OSVERSIONINFOW v{};
        v.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExW(&v)) << size;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // A refused call leaves the platform field at its initial 0.
        EXPECT_EQ(v.dwPlatformId, 0u);
    }
}
