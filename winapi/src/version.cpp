// GetVersionExW: the emulation presents itself as an NT 6.1 system, one that offers kernel
// transactions.
#include <cstring>

#include "internal.h"

namespace {

// OSVERSIONINFOEXW: OSVERSIONINFOW followed by the service-pack and product fields.
struct VersionInfoEx {
    // Must stay first: GetVersionExW views the caller's OSVERSIONINFOW pointer as this struct, so
    // both layouts have to begin alike.
    OSVERSIONINFOW base;
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
// Five DWORDs (20 bytes) and 128 two-byte characters make 276, and the fields after base add 8.
static_assert(sizeof(VersionInfoEx) == 284, "OSVERSIONINFOEXW layout");

constexpr BYTE kNtWorkstation = 1;

}  // namespace

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller sets this before the call; it tells which of the two structs the pointer
    // addresses.
    DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(VersionInfoEx)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    OSVERSIONINFOW& v = *lpVersionInformation;
    v.dwMajorVersion = 6;
    v.dwMinorVersion = 1;
    v.dwBuildNumber = 7600;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(v.szCSDVersion, 0, sizeof v.szCSDVersion);
    // With the shorter size the caller's buffer ends where base does, so writing these fields
    // would run past it.
    if (size == sizeof(VersionInfoEx)) {
        auto& ex = *reinterpret_cast<VersionInfoEx*>(lpVersionInformation);
        ex.wServicePackMajor = 0;
        ex.wServicePackMinor = 0;
        ex.wSuiteMask = 0;
        ex.wProductType = kNtWorkstation;
        ex.wReserved = 0;
    }
    return TRUE;
}
