// Test-only fault injection: make a named Win32 function of this layer fail on a chosen call.
// Present only when the layer is built with VELLIS_FAULT_INJECTION; the shipped library has none.
#pragma once

#include "winapi/windows.h"

extern "C" {

// Arms a fault: the (skip + 1)-th call of `function` from now on fails with `code` (the last error),
// once. `function` is the Win32 name, e.g. "FindNextFileW", "FormatMessageW", "LocalAlloc",
// "GetFileTime", "CloseHandle", "CreateFileTransactedW".
void VellisArmFault(const char* function, DWORD code, unsigned skip);
// Disarms every fault.
void VellisClearFaults(void);
}
