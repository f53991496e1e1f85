// Windows path forms to POSIX paths, and GetFullPathNameW over the same folding rules.
//
// Both functions parse a path the same way, as POSIX does: only `/` separates, and `\` is a
// character of a name like any other (the JDK's java.io.File has it so on POSIX). The one Windows
// form recognised is the one the library itself makes, a leading device prefix `\\.\` written
// exactly so (GetFullPathNameW gives it back for such a path, and the device-name screen asks for
// it). "." and ".." fold, never climbing above the root. POSIX has no drive letters and no DOS
// devices, so "C:" and "CON" are ordinary names, and trailing dots and blanks are part of a name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "internal.h"

namespace winapi {
namespace {

bool isSep(char c) { return c == '/'; }

constexpr std::string_view kDevicePrefix = "\\\\.\\";

struct ParsedPath {
    bool device = false;    // began with the device prefix
    bool absolute = false;  // rooted (after the prefix, if any)
    std::string folded;     // "/a/b": the folded components, each after a `/`; empty for none
};

// Folds the components of s[from..] onto `into`. A ".." at the root stays at the root; for an
// unrooted path that will be joined to the current directory, the caller joins first so that
// ".." may climb out of it.
void foldInto(std::string_view s, size_t from, std::string& into) {
    into.reserve(into.size() + s.size() - std::min(from, s.size()) + 1);
    size_t i = from;
    while (i < s.size()) {
        while (i < s.size() && isSep(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !isSep(s[i])) ++i;
        if (i == start) break;
        std::string_view part = s.substr(start, i - start);
        if (part == ".") continue;
        if (part == "..") {
            size_t slash = into.rfind('/');
            into.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        into += '/';
        into += part;
    }
}

bool currentDirectory(std::string& into, DWORD* error) {
    char stackBuf[512];
    if (getcwd(stackBuf, sizeof stackBuf) != nullptr) {
        foldInto(stackBuf, 0, into);
        return true;
    }
    std::string buf(sizeof stackBuf, '\0');
    while (errno == ERANGE && buf.size() <= (1u << 20)) {
        buf.resize(buf.size() * 2);
        if (getcwd(buf.data(), buf.size()) != nullptr) {
            foldInto(buf.c_str(), 0, into);
            return true;
        }
    }
    *error = errnoToWin32(errno, true);
    return false;
}

// Parses a UTF-8 path. An unrooted path without the device prefix is joined to the current
// directory here; one with the prefix is folded on its own first, as Windows keeps ".." from
// climbing above the prefix.
// True for a path that folding leaves as it is: rooted, its components joined by single `/`, none
// of them empty, "." or "..", nothing after the last component.
bool isFolded(std::string_view s) {
    if (s.size() < 2 || s[0] != '/') return false;
    for (size_t start = 1;;) {
        size_t end = std::min(s.find('/', start), s.size());
        size_t len = end - start;
        if (len == 0 || (len <= 2 && s[start] == '.' && (len == 1 || s[start + 1] == '.'))) return false;
        if (end == s.size()) return true;
        start = end + 1;
    }
}

bool parse(const std::string& s, ParsedPath& p, DWORD* error) {
    size_t i = 0;
    if (std::string_view(s).starts_with(kDevicePrefix)) {
        p.device = true;
        i = kDevicePrefix.size();
    }
    if (!p.device && isFolded(s)) {  // most paths the library builds: nothing to fold
        p.absolute = true;
        p.folded = s;
        return true;
    }
    p.absolute = i < s.size() && isSep(s[i]);
    if (!p.absolute && !p.device) {
        if (!currentDirectory(p.folded, error)) return false;
        p.absolute = true;
    }
    foldInto(s, i, p.folded);
    return true;
}

// A unit 0 inside the path is refused; UTF-8 has a byte 0 for it and for nothing else.
bool toUtf8Path(const WCHAR* path, size_t n, std::string& out, DWORD* error) {
    if (!utf16ToUtf8(path, n, out) || out.find('\0') != std::string::npos) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

}  // namespace

bool toPosixPath(const WCHAR* path, size_t n, std::string& out, DWORD* error) {
    DWORD ignored;
    if (error == nullptr) error = &ignored;
    out.clear();
    if (path == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (n == 0) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Most paths the library builds are folded already: converted straight into `out`, whose
    // room a caller may keep from one call to the next, they cost no allocation.
    if (!toUtf8Path(path, n, out, error)) {
        out.clear();
        return false;
    }
    if (isFolded(out)) return true;
    // A buffer per thread: its room stays for the next call; the room an unusually long path took
    // is given back at the next call.
    thread_local std::string utf8;
    if (utf8.capacity() > kKeptPathRoom) std::string().swap(utf8);
    utf8.assign(out);
    ParsedPath p;
    if (!parse(utf8, p, error)) return false;
    out.clear();
    if (!p.absolute) {
        if (!currentDirectory(out, error)) return false;
        out += p.folded;
    } else {
        out = std::move(p.folded);
    }
    if (out.empty()) out = "/";
    return true;
}

bool toPosixPath(const WCHAR* path, std::string& out, DWORD* error) {
    size_t n = 0;
    if (path != nullptr)
        while (path[n] != 0) ++n;
    return toPosixPath(path, n, out, error);
}

namespace {

// Of a rooted path in the folded form, the length in units; 0 for any other path. A `\` or a
// surrogate sends the path to the full conversion, which knows what to make of them.
size_t foldedWideLength(const WCHAR* s) {
    if (s[0] != '/' || s[1] == 0) return 0;
    size_t componentStart = 1, i = 1;
    for (;; ++i) {
        WCHAR c = s[i];
        if (c == '/' || c == 0) {
            size_t len = i - componentStart;
            if (len == 0 || (len <= 2 && s[componentStart] == '.' && (len == 1 || s[componentStart + 1] == '.')))
                return 0;
            if (c == 0) return i;
            componentStart = i + 1;
        } else if (c == '\\' || (c >= 0xD800 && c <= 0xDFFF)) {
            return 0;
        }
    }
}

}  // namespace
}  // namespace winapi

// The full path in the form toPosixPath reads back to the same POSIX path: an ordinary path comes
// out as an absolute POSIX path; a device path keeps its `\\.\` prefix, followed by its folded
// rest (rooted or not). A trailing separator is not kept, so only a bare root has no file part.
extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
    if (winapi::injectedFault("GetFullPathNameW")) return 0;
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The paths the library builds are mostly absolute and folded already: such a path is its
    // own full path, and answering it costs one scan, with the same return rules as below.
    if (size_t folded = winapi::foldedWideLength(lpFileName); folded != 0) {
        if (lpBuffer == nullptr || folded >= nBufferLength) return static_cast<DWORD>(folded + 1);
        size_t lastSlash = 0;
        for (size_t k = 0; k < folded; ++k) {
            lpBuffer[k] = lpFileName[k];
            if (lpFileName[k] == '/') lastSlash = k;
        }
        lpBuffer[folded] = 0;
        if (lpFilePart != nullptr) *lpFilePart = lpBuffer + lastSlash + 1;
        return static_cast<DWORD>(folded);
    }
    size_t n = 0;
    while (lpFileName[n] != 0) ++n;
    DWORD error = ERROR_SUCCESS;
    thread_local std::string utf8;  // as in toPosixPath
    if (utf8.capacity() > winapi::kKeptPathRoom) std::string().swap(utf8);
    winapi::ParsedPath p;
    if (n == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (!winapi::toUtf8Path(lpFileName, n, utf8, &error) || !winapi::parse(utf8, p, &error)) {
        SetLastError(error);
        return 0;
    }
    std::string full;
    if (!p.device) {
        full = p.folded.empty() ? std::string("/") : std::move(p.folded);
    } else if (p.absolute) {
        full = "\\\\.\\" + (p.folded.empty() ? "/" : p.folded);
    } else {
        full = "\\\\.\\" + (p.folded.empty() ? p.folded : p.folded.substr(1));
    }
    std::u16string wide = winapi::utf8ToUtf16(full);
    if (wide.size() >= 0xFFFFFFFFu) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (lpBuffer == nullptr || wide.size() >= nBufferLength) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    wide.copy(lpBuffer, wide.size());
    lpBuffer[wide.size()] = 0;
    if (lpFilePart != nullptr) {
        // Components hold no separator, so the file part follows the last one (or the device
        // prefix), if anything does.
        size_t partStart = wide.find_last_of(u'/') + 1;
        if (p.device && partStart < winapi::kDevicePrefix.size()) partStart = winapi::kDevicePrefix.size();
        *lpFilePart = partStart < wide.size() ? lpBuffer + partStart : nullptr;
    }
    return static_cast<DWORD>(wide.size());
}
