// The one header through which the library reaches the platform: the Windows headers on Windows,
// our own Win32 layer elsewhere, and the JNI declarations. Beside it native/ includes only the C
// and C++ standard headers, never a POSIX one.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <ktmw32.h>
#include <strsafe.h>
// Wide literals: L"..." is 16 bits on Windows.
#define VWIDE(s) L##s
// Windows streams own their file through FileDescriptor.handle alone.
#define VELLIS_STREAMS_SET_FD 0
// The JVM itself makes Win32 calls on a thread between two natives (its thread-local storage
// among them), so the last-error value a native leaves is gone by the next native call.
#define VELLIS_LAST_ERROR_OUTLIVES_NATIVE 0
// KTM does not say which path a failure is about: the stand-in for our own layer's function.
inline const WCHAR* VellisLastFailurePath() { return nullptr; }
// Windows' own functions report through their return values alone: the library has no
// diagnostics of an engine to fetch there.
inline BOOL VellisListenDiagnostics() { return FALSE; }
inline DWORD VellisNextDiagnostic(LPWSTR, DWORD, LPDWORD length) {
    *length = 0;
    return 0;
}
#else
#include "winapi/windows.h"
// Wide literals: L"..." is 32 bits on POSIX, u"..." is the 16-bit form.
#define VWIDE(s) u##s
// A file handle here is a POSIX descriptor, and the JDK's POSIX streams read and write through
// FileDescriptor.fd, so stream opening stores the descriptor there as well.
#define VELLIS_STREAMS_SET_FD 1
// The last-error value is the layer's own per-thread variable, which only the library writes.
#define VELLIS_LAST_ERROR_OUTLIVES_NATIVE 1
#endif

#include <jni.h>
