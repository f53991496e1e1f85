// StringCchPrintfW: its three results, truncation, and the wide-format conversions.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "winapi/windows.h"

namespace {

// Runs StringCchPrintfW against literal expected strings, covering its result codes, its
// truncation and its conversions. fmt() serves the cases that must fit: it formats into 512 units,
// expects S_OK and returns the text. The capacity and truncation tests call the function directly,
// because they need small buffers, other result codes and a view of the units beyond the capacity.
std::u16string fmt(const char16_t* f, auto... args) {
    WCHAR buf[512];
    EXPECT_EQ(StringCchPrintfW(buf, 512, f, args...), S_OK);
    return buf;
}

}  // namespace

TEST(StringCchPrintf, TheLibrarysMessageFormat) {
    const WCHAR* text = u"The file cannot be found.\r\n";
    EXPECT_EQ(fmt(u"system error( %d : %s )", 2, text), u"system error( 2 : The file cannot be found.\r\n )");
    // The cast gives the variadic argument a pointer type; a bare nullptr would not have the type
    // that %s reads.
    EXPECT_EQ(fmt(u"system error( %d : %s )", 6800, static_cast<const WCHAR*>(nullptr)),
              u"system error( 6800 : (null) )");
    // A code above INT_MAX prints as a negative number.
    EXPECT_EQ(fmt(u"system error( %d : %s )", DWORD(0x80070057), u"x"), u"system error( -2147024809 : x )");
}

TEST(StringCchPrintf, InvalidCapacityWritesNothing) {
    // The filler shows whether a refused call wrote even a terminator.
    WCHAR buf[4] = {u'k', u'k', u'k', u'k'};
    EXPECT_EQ(StringCchPrintfW(buf, 0, u"abc"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchPrintfW(buf, size_t(STRSAFE_MAX_CCH) + 1, u"abc"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buf[0], u'k');
    EXPECT_EQ(StringCchPrintfW(nullptr, 4, u"abc"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(StringCchPrintf, TruncationKeepsCapacityMinusOneAndTerminates) {
    // The full text "err 123 : ab" has 12 units and needs 13 with its terminator. Capacity 5
    // therefore keeps 4 units, "err ", and capacity 12 loses just the final b.
    struct Case {
        size_t cap;
        HRESULT want;
        std::u16string text;
    } cases[] = {
        {1, STRSAFE_E_INSUFFICIENT_BUFFER, u""},
        {5, STRSAFE_E_INSUFFICIENT_BUFFER, u"err "},
        {11, STRSAFE_E_INSUFFICIENT_BUFFER, u"err 123 : "},
        {12, STRSAFE_E_INSUFFICIENT_BUFFER, u"err 123 : a"},
        {13, S_OK, u"err 123 : ab"},  // fits exactly with its terminator
        {20, S_OK, u"err 123 : ab"},
    };
    for (const Case& c : cases) {
        WCHAR buf[24];
        // The filler makes an overrun visible at buf[c.cap]. That index must stay inside the
        // array, so a new case needs a capacity of at most 23.
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(StringCchPrintfW(buf, c.cap, u"err %d : %s", 123, u"ab"), c.want) << c.cap;
        EXPECT_EQ(std::u16string(buf), c.text) << c.cap;
        EXPECT_EQ(buf[c.cap], u'#') << "nothing written past the capacity";
    }
    // A huge width is bounded by the buffer, not by the width.
    WCHAR small[8];
    // Capacity 8 leaves 7 units of text: here 7 of the padding spaces, next the first 7 characters
    // of 1.000..., then 7 of the 4998 leading zeros before 42.
    EXPECT_EQ(StringCchPrintfW(small, 8, u"%*d", INT_MAX, 1), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"       ");
    EXPECT_EQ(StringCchPrintfW(small, 8, u"%.100000f", 1.0), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"1.00000");
    EXPECT_EQ(StringCchPrintfW(small, 8, u"%.5000d", 42), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"0000000");
}

TEST(StringCchPrintf, Conversions) {
    struct Case {
        std::u16string got, want;
    } cases[] = {
        {fmt(u"%d|%i|%u", -5, 7, 4000000000u), u"-5|7|4000000000"},
        {fmt(u"%x|%X|%#x|%o|%#o", 255u, 255u, 255u, 8u, 8u), u"ff|FF|0xff|10|010"},
        {fmt(u"%#x|%#o|%#.0o|%#.3o|%#08x", 0u, 0u, 0u, 8u, 255u), u"0|0|0|010|0x0000ff"},
        {fmt(u"[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42), u"[   42][42   ][-0042][+42][ 42]"},
        {fmt(u"[%.3d][%.0d][%8.3d]", 7, 0, -7), u"[007][][    -007]"},
        {fmt(u"[%*d][%-*d][%.*s]", 4, 1, 3, 2, 2, u"abc"), u"[   1][2  ][ab]"},
        {fmt(u"%ld|%lu|%lx", 0x7fffffff, DWORD(0xFFFFFFFF), DWORD(0xDEAD)), u"2147483647|4294967295|dead"},
        {fmt(u"%lld|%llu|%I64d", -9000000000LL, 18446744073709551615ULL, 1LL << 40),
         u"-9000000000|18446744073709551615|1099511627776"},
        {fmt(u"%hd|%hu|%hhu", 70000, 70000, 300), u"4464|4464|44"},
        {fmt(u"%zu|%Iu", size_t(1) << 33, size_t(5)), u"8589934592|5"},
        {fmt(u"%s|%ls|%ws|%hs|%S", u"w\u00e9", u"l", u"w", "h\xc3\xa9", "S"), u"w\u00e9|l|w|h\u00e9|S"},
        {fmt(u"%hs|%S", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)), u"(null)|(null)"},
        {fmt(u"[%6s][%-6s][%.2s]", u"ab", u"ab", static_cast<const WCHAR*>(nullptr)), u"[    ab][ab    ][(n]"},
        {fmt(u"%c%c%lc%hc%C", u'\u30c6', u'b', u'c', 'd', 'e'), u"\u30c6bcde"},
        {fmt(u"100%%"), u"100%"},
        {fmt(u"%.2f|%e|%g", 3.14159, 1.5, 0.25), u"3.14|1.500000e+00|0.25"},
        {fmt(u"%p", reinterpret_cast<void*>(0xABC)), u"0000000000000ABC"},
        {fmt(u"%y|%n|%", 1), u"%y|%n|%"},  // unknown and unsafe conversions are copied, taking nothing
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}
