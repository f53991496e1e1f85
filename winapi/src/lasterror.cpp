// The calling thread's last-error value, and the path the failure behind it is about.
#include "internal.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
// The path goes with the code it came with: any other code clears it. Set only by failures, so
// that a call that succeeds, or sets the code it read back, never touches the string.
thread_local std::u16string lastPath;
thread_local bool hasPath = false;
}  // namespace

extern "C" DWORD WINAPI GetLastError(void) { return lastError; }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) {
    if (hasPath && dwErrCode != lastError) {
        lastPath.clear();
        hasPath = false;
    }
    lastError = dwErrCode;
}

extern "C" const WCHAR* VellisLastFailurePath(void) { return hasPath ? lastPath.c_str() : nullptr; }

namespace winapi {

void setLastFailure(DWORD code, const std::string& path) {
    lastError = code;
    hasPath = !path.empty();
    if (hasPath)
        lastPath = utf8ToUtf16(path);
    else
        lastPath.clear();
}

}  // namespace winapi
