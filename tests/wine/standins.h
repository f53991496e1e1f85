// The host's stand-ins for the kernel transaction functions and the transacted Win32 functions,
// which Wine lacks: patched into Vellis.dll's import address table, they check and record each call
// and do the work with Wine's plain functions, so results and last-error values are Windows' own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace standins {

// One call of a stand-in, as the library made it.
struct Call {
    std::string fn;                   // "CreateFileTransactedW", ...
    std::vector<std::wstring> paths;  // the path arguments, in order
    std::vector<uintptr_t> args;      // every other argument but the transaction handle, in order
    HANDLE tx;                        // the transaction handle passed
    uintptr_t result;                 // what the stand-in returned
    DWORD error;                      // the last-error value it left (0 on success)
};

// Patches every stand-in into the module's import table. Empty on success, else what went wrong.
std::string patch(HMODULE library);

// The calls since the last take(), and clears them.
std::vector<Call> take();

// The transaction handle each stand-in must be given; a call with another fails with
// ERROR_INVALID_HANDLE and is reported by mismatches().
void expectTransaction(HANDLE tx);
std::vector<std::string> mismatches();  // and clears them

// Makes the named stand-in fail with `code`, without doing the work, once `after` more calls of it
// have succeeded. FindNextFileW and CloseHandle (of a transaction) take this too.
void failNext(const char* fn, DWORD code, int after = 0);

int openTransactions();  // made by CreateTransaction, not yet closed
int openSearches();      // opened by FindFirstFileTransactedW, not yet closed

// What GetTransactionId gives.
void giveTransactionId(const GUID& id);

}  // namespace standins
