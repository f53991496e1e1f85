// Stand-ins in the test binary for two functions of the Win32 layer: every call goes on to the
// real function, the search handles opened are recorded, and a test can make the next call fail.
#pragma once

#include <vector>

#include "winapi/windows.h"

namespace fs_test {

// The next GetFileAttributesTransactedW, or FindFirstFileTransactedW, fails with `code`.
void failNextAttributeRead(DWORD code);
void failNextSearch(DWORD code);
void clearInterposedFaults();

// The search handles that FindFirstFileTransactedW gave since the last call.
std::vector<HANDLE> takeOpenedSearches();

}  // namespace fs_test
