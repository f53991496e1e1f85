// Fuzzes the listing's search pattern: trailing blanks trimmed (the Windows rule) or kept, then
// "*" after a bare root or a drive, "\*" after anything else, all within the n + 4 units allotted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "winapi/windows.h"

extern "C" void VellisTestSearchPattern(const WCHAR* path, WCHAR* out, int trimTrailingSpaces);

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

std::u16string expectedPattern(std::u16string p, bool trim) {
    if (trim) {
        while (!p.empty() && p.back() == u' ') p.pop_back();
    }
    size_t n = p.size();
    bool bareRoot = (n == 1 && p[0] == u'\\') || (n >= 2 && p[1] == u':' && (n == 2 || (n == 3 && p[2] == u'\\')));
    return p + (bareRoot ? u"*" : u"\\*");
}

}  // namespace

// Input: one byte (its low bit: trim), then the path as UTF-16 units up to the first 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool trim = data[0] & 1;
    std::u16string path;
    for (size_t i = 1; i + 1 < size; i += 2) {
        char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (u == 0) break;
        path.push_back(u);
    }
    // Exactly the room the listing allocates, on the heap, so that one unit more shows.
    size_t room = path.size() + 4;
    WCHAR* out = static_cast<WCHAR*>(std::malloc(room * sizeof(WCHAR)));
    VellisTestSearchPattern(path.c_str(), out, trim ? 1 : 0);
    size_t len = 0;
    while (len < room && out[len] != 0) ++len;
    check(len < room, "the pattern is terminated within its buffer");
    check(std::u16string(out, len) == expectedPattern(path, trim), "the pattern follows the rule");
    std::free(out);
    return 0;
}
