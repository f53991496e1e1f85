// Fuzzes the Windows path forms: GetFullPathNameW's return rules and buffer bounds, its agreement
// with the layer's own path conversion, and the device-name and paging-file screens over it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"
#include "internal.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

size_t unitsUpToNul(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

// Input: one byte choosing a buffer length, then the path as UTF-16 units (little-endian pairs).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chosen = data[0];
    std::vector<WCHAR> units;
    for (size_t i = 1; i + 1 < size; i += 2) units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));

    // The counted form refuses any NUL among its units: a cut path would name another entry.
    {
        std::string posix;
        DWORD error = 0;
        bool ok = winapi::toPosixPath(units.data(), units.size(), posix, &error);
        bool hasNul = false;
        for (WCHAR u : units) hasNul |= u == 0;
        if (hasNul) check(!ok && error == ERROR_INVALID_NAME, "a NUL inside a counted path is refused");
        if (ok) check(!posix.empty() && posix[0] == '/', "a converted path is absolute");
    }

    units.push_back(0);
    const WCHAR* path = units.data();
    const size_t n = unitsUpToNul(path);

    // Asked with no buffer: the size needed, terminator included, or 0 with a reason.
    SetLastError(0);
    DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (need == 0) {
        check(GetLastError() != 0, "a failure says why");
    } else {
        // Exactly that size: the length without the terminator, and the text terminated there.
        std::vector<WCHAR> exact(need);
        WCHAR* part = nullptr;
        DWORD got = GetFullPathNameW(path, need, exact.data(), &part);
        check(got == need - 1, "a buffer of the size asked for takes the path");
        check(exact[got] == 0 && unitsUpToNul(exact.data()) == got, "the full path is terminated at its length");
        check(part == nullptr || (part >= exact.data() && part < exact.data() + got), "the file part lies in the path");

        // Any other size, in a heap block of exactly that many units so that an overrun shows.
        size_t len = chosen;
        WCHAR* block = static_cast<WCHAR*>(std::malloc((len ? len : 1) * sizeof(WCHAR)));
        DWORD again = GetFullPathNameW(path, static_cast<DWORD>(len), len ? block : nullptr, nullptr);
        if (len >= need) {
            check(again == need - 1 && std::memcmp(block, exact.data(), need * sizeof(WCHAR)) == 0,
                  "a larger buffer gets the same path");
        } else {
            check(again == need, "a short buffer is told the size needed");
        }
        std::free(block);

        // The full form reads back as the same POSIX path as the form it came from.
        std::string fromInput, fromFull;
        DWORD e1 = 0, e2 = 0;
        bool ok1 = winapi::toPosixPath(path, fromInput, &e1);
        bool ok2 = winapi::toPosixPath(exact.data(), fromFull, &e2);
        check(ok1 && ok2 && fromInput == fromFull, "the full path names what the path named");

        // The device screen answers only for the device prefix and a name of 3 or 4 characters.
        if (isDosDeviceName(path) == 1) {
            check(got == 7 || got == 8, "a device name has 3 or 4 characters after the prefix");
            check(exact[0] == '\\' && exact[1] == '\\' && exact[2] == '.' && exact[3] == '\\',
                  "a device name has the device prefix");
        }
    }

    int paging = endsWithPagingFileName(path);
    check(paging == 0 || paging == 1, "the paging-file screen answers 0 or 1");
    if (paging == 1) check(n >= 12, "the paging-file name has 12 characters");
    return 0;
}
