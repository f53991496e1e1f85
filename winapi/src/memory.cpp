// Local memory (LocalAlloc, LocalSize, LocalFree) and lstrlenW.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Each block carries its requested size in front of it; the header keeps the caller's part
// aligned for any type, as LocalAlloc's blocks are.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

unsigned char* headerOf(HLOCAL h) { return static_cast<unsigned char*>(h) - kHeader; }

}  // namespace

// Only fixed blocks: LMEM_MOVEABLE would hand out a handle that must be locked, which nothing
// here needs, so it is refused rather than silently treated as fixed.
extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if (winapi::injectedFault("LocalAlloc")) return nullptr;
    if ((uFlags & ~UINT(LMEM_ZEROINIT)) != LMEM_FIXED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (uBytes > SIZE_MAX - kHeader) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, kHeader + uBytes) : std::malloc(kHeader + uBytes);
    if (raw == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(raw, &uBytes, sizeof uBytes);
    return static_cast<unsigned char*>(raw) + kHeader;
}

extern "C" SIZE_T WINAPI LocalSize(HLOCAL hMem) {
    if (hMem == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SIZE_T size;
    std::memcpy(&size, headerOf(hMem), sizeof size);
    return size;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem != nullptr) std::free(headerOf(hMem));
    return nullptr;
}

extern "C" int WINAPI lstrlenW(LPCWSTR lpString) {
    if (lpString == nullptr) return 0;
    size_t n = 0;
    while (lpString[n] != 0 && n < size_t(INT_MAX)) ++n;
    return static_cast<int>(n);
}
