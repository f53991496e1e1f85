// Directory searches in a transaction: FindFirstFileTransactedW takes the listing of the
// transaction's view at once; FindNextFileW hands it out entry by entry.
#include <fnmatch.h>

#include <cstring>

#include "attrword.h"
#include "txbridge.h"

using namespace winapi;

namespace {

struct Search : HandleObject {
    Search() : HandleObject(Kind::Search) {}
    std::mutex mu;
    std::vector<txfs::DirEntry> entries;
    size_t next = 0;
};

bool fill(const txfs::DirEntry& e, WIN32_FIND_DATAW& out) {
    WCHAR name[MAX_PATH];
    size_t length = utf8ToUtf16(e.name, name, MAX_PATH);
    // File systems here allow at most 255 bytes in a name, which never needs more than 255
    // UTF-16 units; a longer name could only be cut, and a cut name names another file.
    if (length >= MAX_PATH) return false;
    std::memset(&out, 0, sizeof out);
    WIN32_FILE_ATTRIBUTE_DATA data;
    fillAttributeData(e.info, e.name, data);
    out.dwFileAttributes =
        e.name == "." || e.name == ".." ? (data.dwFileAttributes & ~FILE_ATTRIBUTE_HIDDEN) : data.dwFileAttributes;
    if (out.dwFileAttributes == 0) out.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    out.ftCreationTime = data.ftCreationTime;
    out.ftLastAccessTime = data.ftLastAccessTime;
    out.ftLastWriteTime = data.ftLastWriteTime;
    out.nFileSizeHigh = data.nFileSizeHigh;
    out.nFileSizeLow = data.nFileSizeLow;
    std::memcpy(out.cFileName, name, length * sizeof(WCHAR));
    return true;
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
    bool wild = pattern.find_first_of("*?") != std::string::npos;
    if (!wild) {
        // No wildcard: the search finds the one entry of that name.
        txfs::DirEntry e;
        e.name = pattern;
        std::string full = dir == "/" ? "/" + pattern : dir + "/" + pattern;
        txfs::Status s = txfs::stat(*tx, full, e.info);
        if (!s.ok()) {
            failWith(s);
            return INVALID_HANDLE_VALUE;
        }
        search->entries.push_back(std::move(e));
    } else {
        std::vector<txfs::DirEntry> listed;
        txfs::Status s = txfs::list(*tx, dir, listed);
        if (!s.ok()) {
            SetLastError(s.error == txfs::Error::NotFound ? ERROR_PATH_NOT_FOUND : toWin32(s));
            return INVALID_HANDLE_VALUE;
        }
        if (dir != "/") {
            // "." and ".." come first, as NTFS lists them; a root has neither.
            txfs::DirEntry self, parent;
            self.name = ".";
            parent.name = "..";
            std::string up = dir.substr(0, dir.rfind('/'));
            if (txfs::stat(*tx, dir, self.info).ok()) search->entries.push_back(self);
            if (txfs::stat(*tx, up.empty() ? "/" : up, parent.info).ok()) search->entries.push_back(parent);
            for (auto& e : search->entries) e.info.isDirectory = true;
        }
        bool all = pattern == "*" || pattern == "*.*";
        search->entries.reserve(search->entries.size() + listed.size());
        for (auto& e : listed)
            if (all || fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD | FNM_CASEFOLD) == 0)
                search->entries.push_back(std::move(e));
    }
    WIN32_FIND_DATAW* out = static_cast<WIN32_FIND_DATAW*>(lpFindFileData);
    while (search->next < search->entries.size() && !fill(search->entries[search->next], *out)) ++search->next;
    if (search->next >= search->entries.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ++search->next;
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
    while (search->next < search->entries.size()) {
        if (fill(search->entries[search->next++], *lpFindFileData)) return TRUE;
    }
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
