// Directory searches in a transaction: FindFirstFileTransactedW takes the listing of the
// transaction's view at once; FindNextFileW hands it out entry by entry.
#include <fnmatch.h>

#include <cstddef>
#include <cstring>

#include "attrword.h"
#include "txbridge.h"

using namespace winapi;

namespace {

// A search hands out "." and ".." (when the directory has them), then the listing's entries.
struct Search : HandleObject {
    Search() : HandleObject(Kind::Search) {}
    std::mutex mu;
    struct Dot {
        const char* name;
        txfs::Info info;
    } dots[2];
    size_t dotCount = 0;
    txfs::Listing listing;
    size_t next = 0;
};

// Names of these characters alone read the same in UTF-8 and UTF-16, whatever else the name
// conversion makes of the rest; every other name goes through it.
bool isPlainChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ' ' || c == '+' || c == ',' || c == '=' || c == '~' || c == '#' || c == '@' || c == '$' ||
           c == '!' || c == '%' || c == '&' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '\'' || c == '^' || c == '`';
}

// The name into cFileName, converted in place; false when it does not fit.
bool fillName(const char* name, size_t length, WCHAR* out) {
    size_t units = length;
    bool plain = length < MAX_PATH;
    for (size_t i = 0; plain && i < length; ++i) plain = isPlainChar(static_cast<unsigned char>(name[i]));
    if (plain) {
        for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(name[i]);
    } else {
        units = utf8ToUtf16(std::string(name, length), out, MAX_PATH);
    }
    // File systems here allow at most 255 bytes in a name, which never needs more than 255
    // UTF-16 units; a longer name could only be cut, and a cut name names another file.
    if (units >= MAX_PATH) return false;
    out[units] = 0;
    return true;
}

bool fill(const char* name, size_t length, const txfs::Info& info, bool dotName, WIN32_FIND_DATAW& out) {
    std::memset(&out, 0, offsetof(WIN32_FIND_DATAW, cFileName));
    if (!fillName(name, length, out.cFileName)) return false;
    std::memset(out.cAlternateFileName, 0, sizeof out.cAlternateFileName);
    WIN32_FILE_ATTRIBUTE_DATA data;
    fillAttributeData(info, std::string_view(name, length), data);
    out.dwFileAttributes = dotName ? (data.dwFileAttributes & ~FILE_ATTRIBUTE_HIDDEN) : data.dwFileAttributes;
    if (out.dwFileAttributes == 0) out.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    out.ftCreationTime = data.ftCreationTime;
    out.ftLastAccessTime = data.ftLastAccessTime;
    out.ftLastWriteTime = data.ftLastWriteTime;
    out.nFileSizeHigh = data.nFileSizeHigh;
    out.nFileSizeLow = data.nFileSizeLow;
    return true;
}

// The search's next entry that can be handed out into `out`; false at the end.
bool fillNext(Search& search, WIN32_FIND_DATAW& out) {
    while (search.next < search.dotCount + search.listing.entries.size()) {
        size_t at = search.next++;
        if (at < search.dotCount) {
            const Search::Dot& dot = search.dots[at];
            if (fill(dot.name, std::strlen(dot.name), dot.info, true, out)) return true;
            continue;
        }
        const txfs::Listing::Entry& e = search.listing.entries[at - search.dotCount];
        if (fill(search.listing.nameOf(e), e.length, e.info, false, out)) return true;
    }
    return false;
}

// Splits "<dir>\*", the search the library makes of a directory, or else "<dir>/<pattern>" (a bare
// pattern means the current directory). `\` is part of a name everywhere else.
void splitPattern(const WCHAR* p, std::u16string& dir, std::u16string& pattern) {
    std::u16string all(p);
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, u"\\*") == 0) {
        dir = all.size() == 2 ? u"." : all.substr(0, all.size() - 2);
        pattern = u"*";
        return;
    }
    size_t cut = all.rfind(u'/');
    if (cut == std::u16string::npos) {
        dir = u".";
        pattern = all;
        return;
    }
    dir = all.substr(0, cut + 1);
    pattern = all.substr(cut + 1);
}

}  // namespace

extern "C" HANDLE WINAPI FindFirstFileTransactedW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId,
                                                  LPVOID lpFindFileData, FINDEX_SEARCH_OPS fSearchOp, LPVOID, DWORD,
                                                  HANDLE hTransaction) {
    if (lpFileName == nullptr || lpFindFileData == nullptr ||
        (fInfoLevelId != FindExInfoStandard && fInfoLevelId != FindExInfoBasic)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (fSearchOp != FindExSearchNameMatch) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    txfs::TransactionPtr tx = transactionOf(hTransaction);
    if (!tx) return INVALID_HANDLE_VALUE;
    std::u16string dirText, patternText;
    splitPattern(lpFileName, dirText, patternText);
    std::string dir, pattern;
    DWORD error = ERROR_SUCCESS;
    if (!toPosixPath(dirText.c_str(), dir, &error) || !utf16ToUtf8(patternText.c_str(), pattern)) {
        SetLastError(error == ERROR_SUCCESS ? ERROR_INVALID_NAME : error);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // a pattern ending in a separator matches nothing
        return INVALID_HANDLE_VALUE;
    }

    auto search = std::make_shared<Search>();
    txfs::Listing& listing = search->listing;
    bool wild = pattern.find_first_of("*?") != std::string::npos;
    if (!wild) {
        // No wildcard: the search finds the one entry of that name.
        txfs::Listing::Entry e;
        std::string full = dir == "/" ? "/" + pattern : dir + "/" + pattern;
        txfs::Status s = txfs::stat(*tx, full, e.info);
        if (!s.ok()) {
            failWith(s);
            return INVALID_HANDLE_VALUE;
        }
        listing.names.assign(pattern.c_str(), pattern.size() + 1);
        e.length = static_cast<uint32_t>(pattern.size());
        listing.entries.push_back(e);
    } else {
        txfs::Status s = txfs::list(*tx, dir, listing);
        if (!s.ok()) {
            setLastFailure(s.error == txfs::Error::NotFound ? ERROR_PATH_NOT_FOUND : toWin32(s), s.path);
            return INVALID_HANDLE_VALUE;
        }
        if (dir != "/") {
            // "." and ".." come first, as NTFS lists them; a root has neither.
            std::string up = dir.substr(0, dir.rfind('/'));
            std::string dotPaths[2] = {dir, up.empty() ? "/" : up};
            const char* dotNames[2] = {".", ".."};
            for (int i = 0; i < 2; ++i) {
                Search::Dot& dot = search->dots[search->dotCount];
                dot.name = dotNames[i];
                if (!txfs::stat(*tx, dotPaths[i], dot.info).ok()) continue;
                dot.info.isDirectory = true;
                ++search->dotCount;
            }
        }
        if (pattern != "*" && pattern != "*.*") {
            std::erase_if(listing.entries, [&](const txfs::Listing::Entry& e) {
                return fnmatch(pattern.c_str(), listing.nameOf(e), FNM_PERIOD | FNM_CASEFOLD) != 0;
            });
        }
    }
    WIN32_FIND_DATAW* out = static_cast<WIN32_FIND_DATAW*>(lpFindFileData);
    if (!fillNext(*search, *out)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = registerHandle(search);
    if (h == INVALID_HANDLE_VALUE)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    else
        SetLastError(ERROR_SUCCESS);
    return h;
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    if (injectedFault("FindNextFileW")) return FALSE;
    auto object = lookupHandle(hFindFile, HandleObject::Kind::Search);
    if (!object || lpFindFileData == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* search = static_cast<Search*>(object.get());
    std::lock_guard<std::mutex> lock(search->mu);
    if (fillNext(*search, *lpFindFileData)) return TRUE;
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
    if (!lookupHandle(hFindFile, HandleObject::Kind::Search) || !unregisterHandle(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
