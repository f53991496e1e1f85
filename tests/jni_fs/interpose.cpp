// Stand-ins in the test binary for GetFileAttributesTransactedW and FindFirstFileTransactedW: the
// binary exports them, so the library's calls reach them first, and they pass each call on.
#include "interpose.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace {

// Zero means that no fault is armed, so error code 0 cannot be injected. Atomics let the test
// thread arm a fault that another thread consumes.
std::atomic<DWORD> attributeReadFault{0};
std::atomic<DWORD> searchFault{0};
std::mutex searchesMutex;
std::vector<HANDLE> searchesOpened;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace fs_test {

// One slot, not a queue: arming again before the next call replaces the first code.
void failNextAttributeRead(DWORD code) { attributeReadFault = code; }
void failNextSearch(DWORD code) { searchFault = code; }
void clearInterposedFaults() {
    attributeReadFault = 0;
    searchFault = 0;
}

std::vector<HANDLE> takeOpenedSearches() {
    std::lock_guard<std::mutex> lock(searchesMutex);
    std::vector<HANDLE> out;
    // The swap empties the record under the lock, so a handle is reported by one call only.
    out.swap(searchesOpened);
    return out;
}

}  // namespace fs_test

extern "C" BOOL WINAPI GetFileAttributesTransactedW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                                    LPVOID lpFileInformation, HANDLE hTransaction) {
    using Real = BOOL(WINAPI*)(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID, HANDLE);
    static Real next = real<Real>("GetFileAttributesTransactedW");
    // exchange reads and clears in one step, so an armed code fails exactly one call even if two
    // threads arrive together.
    if (DWORD code = attributeReadFault.exchange(0)) {
        SetLastError(code);
        return FALSE;
    }
    return next(lpFileName, fInfoLevelId, lpFileInformation, hTransaction);
}

extern "C" HANDLE WINAPI FindFirstFileTransactedW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId,
                                                  LPVOID lpFindFileData, FINDEX_SEARCH_OPS fSearchOp,
                                                  LPVOID lpSearchFilter, DWORD dwAdditionalFlags, HANDLE hTransaction) {
    using Real = HANDLE(WINAPI*)(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD, HANDLE);
    static Real next = real<Real>("FindFirstFileTransactedW");
    if (DWORD code = searchFault.exchange(0)) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h =
        next(lpFileName, fInfoLevelId, lpFindFileData, fSearchOp, lpSearchFilter, dwAdditionalFlags, hTransaction);
    // Taking the lock and growing the vector may change the thread's last error, so it is saved
    // here and put back before returning; the library then sees what the real function left.
    DWORD error = GetLastError();
    // A failed search has no handle to close, so it is not recorded.
    if (h != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> lock(searchesMutex);
        searchesOpened.push_back(h);
    }
    SetLastError(error);
    return h;
}
