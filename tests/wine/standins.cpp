// The stand-ins for the transaction and transacted functions, and the import-table patch that
// routes Vellis.dll to them. Each checks its arguments, records the call, and does the work with
// Wine's plain function.
#include "standins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "jvm.h"

// after windows.h, which it needs
#include <ktmw32.h>

namespace standins {

namespace {

// What every transaction the library begins must be given: never promoted, 5,000,000 ms to live,
// and the library's own description; any other argument is a mismatch.
const DWORD kOptions = TRANSACTION_DO_NOT_PROMOTE, kTimeout = 5000000;
// Compared as a whole string in CreateTransactionStandIn, where a null description has already
// become "<null>" and so counts as a mismatch.
const wchar_t kDescription[] = L"org.corvane.qel.txf";

std::vector<Call> calls;
// Mismatches pile up here instead of stopping the call that caused them, until mismatches() hands
// them over.
std::vector<std::string> problems;
struct Failure {
    int skip;  // calls that still succeed first
    DWORD code;
};
std::map<std::string, Failure> failures;
// The handle admit demands. It changes only through expectTransaction; creating or closing a
// transaction leaves it as it is.
HANDLE expected = INVALID_HANDLE_VALUE;
GUID transactionId{};
// CloseHandleStandIn uses this set to tell transactions from other handles. Commit and rollback do
// not remove a handle from it.
std::set<HANDLE> transactions;  // made by CreateTransaction and not yet closed
std::set<HANDLE> searches;      // opened by FindFirstFileTransactedW and not yet closed

// Lets pointers and handles sit in one argument list with plain numbers. Only the address is kept,
// not what it points to.
uintptr_t word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The attribute has the compiler check the arguments against the format string; it stands on a
// separate declaration because GCC does not take it in this place on a definition.
void mismatch(const char* format, ...) __attribute__((format(printf, 1, 2)));
void mismatch(const char* format, ...) {
    // Longer messages are cut to 255 characters and the terminator.
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    problems.push_back(text);
}

// The code the call must fail with, if one was asked for and its turn has come; else 0.
DWORD failureFor(const char* fn) {
    auto it = failures.find(fn);
    if (it == failures.end()) return 0;
    // With skip 2, the first two calls lower it to 1 and then 0 and succeed; the third finds 0,
    // fails and drops the entry, so the fourth succeeds again.
    if (it->second.skip-- > 0) return 0;
    // Copied out first, because erase makes the iterator invalid.
    DWORD code = it->second.code;
    failures.erase(it);
    return code;
}

// The start of every stand-in: records the call, and answers true when it must fail (a handle
// other than the expected one, or a failure asked for), with the last-error value set.
bool admit(const char* fn, std::vector<std::wstring> paths, std::vector<uintptr_t> args, HANDLE tx, uintptr_t failed) {
    DWORD code = 0;
    jvm::vm().note(std::string("Win32 ") + fn);
    // A wrong handle fails the call without consulting failureFor, so a failure asked for stays
    // pending for the next call with the right handle.
    if (tx != expected) {
        mismatch("%s given the transaction handle %p, want %p", fn, tx, expected);
        code = ERROR_INVALID_HANDLE;
    } else {
        code = failureFor(fn);
    }
    // The record starts with the function's failure value as its result. A refused call is then
    // complete as it stands, and an admitted one gets its real result from done.
    calls.push_back(Call{fn, std::move(paths), std::move(args), tx, failed, code});
    if (code == 0) return false;
    // Set after the logging and recording, which could themselves change the last-error value.
    SetLastError(code);
    return true;
}

// Records what the plain function gave, keeping its last-error value for the library.
template <typename R>
R done(R result, bool ok) {
    // Must be read before anything else can overwrite it, so callers go to done straight after a
    // failed plain call. A success is recorded as error 0, and the library then sees 0 too.
    DWORD error = ok ? 0 : GetLastError();
    // The C-style cast serves both kinds of result, since R is a pointer for handles and an
    // integer for BOOL.
    calls.back().result = (uintptr_t)result;
    calls.back().error = error;
    SetLastError(error);
    return result;
}

// A std::wstring must not be built from null. The marker cannot be mistaken for a real file name,
// because Windows forbids < and > in names.
std::wstring text(LPCWSTR s) { return s ? s : L"<null>"; }

HANDLE WINAPI CreateFileTransacted(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile, HANDLE tx, PUSHORT miniVersion,
                                   PVOID extended) {
    if (admit(
            "CreateFileTransactedW", {text(path)},
            {access, share, word(security), disposition, flags, word(templateFile), word(miniVersion), word(extended)},
            tx, word(INVALID_HANDLE_VALUE)))
        return INVALID_HANDLE_VALUE;
    // miniVersion and extended have no counterpart in CreateFileW, so they appear in the record
    // alone.
    HANDLE h = CreateFileW(path, access, share, security, disposition, flags, templateFile);
    return done(h, h != INVALID_HANDLE_VALUE);
}

BOOL WINAPI GetFileAttributesTransacted(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data, HANDLE tx) {
    if (admit("GetFileAttributesTransactedW", {text(path)}, {uintptr_t(level), word(data)}, tx, 0)) return FALSE;
    BOOL ok = GetFileAttributesExW(path, level, data);
    return done(ok, ok);
}

HANDLE WINAPI FindFirstFileTransacted(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                                      LPVOID filter, DWORD flags, HANDLE tx) {
    if (admit("FindFirstFileTransactedW", {text(pattern)},
              {uintptr_t(level), word(data), uintptr_t(op), word(filter), flags}, tx, word(INVALID_HANDLE_VALUE)))
        return INVALID_HANDLE_VALUE;
    HANDLE h = FindFirstFileExW(pattern, level, data, op, filter, flags);
    // Only a search that really opened is tracked, as a failed one has no handle to close.
    if (h != INVALID_HANDLE_VALUE) searches.insert(h);
    return done(h, h != INVALID_HANDLE_VALUE);
}

// The search functions are Wine's own, watched: noted in the JNI log (not among the recorded
// calls), able to fail midway, and every search opened must be closed.
BOOL WINAPI FindNextFileStandIn(HANDLE search, LPWIN32_FIND_DATAW data) {
    jvm::vm().note("Win32 FindNextFileW");
    // An unknown handle is noted, but the call still goes on.
    if (!searches.count(search)) mismatch("FindNextFileW given %p, no open search", search);
    // A forced failure leaves the search in the set, so the library must still close it. Otherwise
    // Wine's result and last-error value pass through untouched, including the one that marks the
    // end of the listing.
    if (DWORD code = failureFor("FindNextFileW")) {
        SetLastError(code);
        return FALSE;
    }
    return FindNextFileW(search, data);
}

BOOL WINAPI FindCloseStandIn(HANDLE search) {
    jvm::vm().note("Win32 FindClose");
    // erase returns the number removed, so closing the same search twice is reported on the second
    // close.
    if (!searches.erase(search)) mismatch("FindClose given %p, no open search", search);
    return FindClose(search);
}

// A transaction is an event object here: a real handle, unique while open, that CloseHandle takes.
HANDLE WINAPI CreateTransactionStandIn(LPSECURITY_ATTRIBUTES security, LPGUID uow, DWORD options, DWORD isolationLevel,
                                       DWORD isolationFlags, DWORD timeout, LPWSTR description) {
    // This does not go through admit, as there is no transaction handle to compare yet. Wrong
    // arguments are noted but do not make the call fail.
    jvm::vm().note("Win32 CreateTransaction");
    std::wstring text = description ? description : L"<null>";
    if (security != nullptr || uow != nullptr)
        mismatch("CreateTransaction given security %p, unit of work %p", security, uow);
    if (options != kOptions) mismatch("CreateTransaction given the options %lu, want %lu", options, kOptions);
    if (isolationLevel != 0 || isolationFlags != 0)
        mismatch("CreateTransaction given isolation %lu, flags %lu", isolationLevel, isolationFlags);
    if (timeout != kTimeout) mismatch("CreateTransaction given the time-out %lu, want %lu", timeout, kTimeout);
    if (text != kDescription) {
        std::string shown;
        // Anything outside printable ASCII is shown as ?, which keeps the narrow message readable.
        for (wchar_t c : text) shown += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        mismatch("CreateTransaction given the description \"%s\"", shown.c_str());
    }
    // Recorded as a failure with no transaction; a forced failure then needs only its code added,
    // and a success overwrites the result and the handle.
    calls.push_back(Call{"CreateTransaction",
                         {text},
                         {word(security), word(uow), options, isolationLevel, isolationFlags, timeout},
                         nullptr,
                         word(INVALID_HANDLE_VALUE),
                         0});
    if (DWORD code = failureFor("CreateTransaction")) {
        calls.back().error = code;
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    // An unnamed event, created unsignalled. The test still has to pass the handle to
    // expectTransaction before the transacted functions accept it.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    transactions.insert(h);
    calls.back().result = word(h);
    calls.back().tx = h;
    return h;
}

// Commit and rollback answer success, or the code asked for; the transaction stays open.
BOOL endTransaction(const char* fn, HANDLE tx) {
    if (admit(fn, {}, {}, tx, 0)) return FALSE;
    // Reached when the handle is the expected one but is not open, for example after it was
    // closed, since closing does not reset expected.
    if (!transactions.count(tx)) {
        mismatch("%s given %p, no open transaction", fn, tx);
        // Set before done, which reads the last-error value back into the record.
        SetLastError(ERROR_INVALID_HANDLE);
        return done(FALSE, false);
    }
    return done(TRUE, true);
}

BOOL WINAPI CommitTransactionStandIn(HANDLE tx) { return endTransaction("CommitTransaction", tx); }
BOOL WINAPI RollbackTransactionStandIn(HANDLE tx) { return endTransaction("RollbackTransaction", tx); }

// Only the closing of a transaction is recorded; other handles go to Wine's CloseHandle unwatched.
BOOL WINAPI CloseHandleStandIn(HANDLE h) {
    // The plain CloseHandle here does not come back to this function, because patch changes only
    // the import table of the module it is given.
    if (!transactions.count(h)) return CloseHandle(h);
    jvm::vm().note("Win32 CloseHandle of a transaction");
    calls.push_back(Call{"CloseHandle", {}, {}, h, TRUE, 0});
    // Closing other handles never uses up a failure asked for. After a forced failure the
    // transaction stays in the set, so openTransactions still counts it and it can be closed
    // again.
    if (DWORD code = failureFor("CloseHandle")) {
        calls.back().result = FALSE;
        calls.back().error = code;
        SetLastError(code);
        return FALSE;
    }
    transactions.erase(h);
    return CloseHandle(h);
}

BOOL WINAPI CreateDirectoryTransacted(LPCWSTR templateDir, LPCWSTR path, LPSECURITY_ATTRIBUTES security, HANDLE tx) {
    if (admit("CreateDirectoryTransactedW", {text(templateDir), text(path)}, {word(security)}, tx, 0)) return FALSE;
    // CreateDirectoryExW needs a template directory, while the transacted function also takes
    // null, so that case goes to CreateDirectoryW.
    BOOL ok = templateDir ? CreateDirectoryExW(templateDir, path, security) : CreateDirectoryW(path, security);
    return done(ok, ok);
}

BOOL WINAPI RemoveDirectoryTransacted(LPCWSTR path, HANDLE tx) {
    if (admit("RemoveDirectoryTransactedW", {text(path)}, {}, tx, 0)) return FALSE;
    BOOL ok = RemoveDirectoryW(path);
    return done(ok, ok);
}

BOOL WINAPI DeleteFileTransacted(LPCWSTR path, HANDLE tx) {
    if (admit("DeleteFileTransactedW", {text(path)}, {}, tx, 0)) return FALSE;
    BOOL ok = DeleteFileW(path);
    return done(ok, ok);
}

BOOL WINAPI MoveFileTransacted(LPCWSTR from, LPCWSTR to, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags,
                               HANDLE tx) {
    // The progress routine is recorded by address and later handed to Wine unchanged, so the
    // library's own callback runs.
    if (admit("MoveFileTransactedW", {text(from), text(to)}, {word((const void*)progress), word(data), flags}, tx, 0))
        return FALSE;
    BOOL ok = MoveFileWithProgressW(from, to, progress, data, flags);
    return done(ok, ok);
}

BOOL WINAPI CopyFileTransacted(LPCWSTR from, LPCWSTR to, LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel,
                               DWORD flags, HANDLE tx) {
    if (admit("CopyFileTransactedW", {text(from), text(to)},
              {word((const void*)progress), word(data), word(cancel), flags}, tx, 0))
        return FALSE;
    BOOL ok = CopyFileExW(from, to, progress, data, cancel, flags);
    return done(ok, ok);
}

BOOL WINAPI SetFileAttributesTransacted(LPCWSTR path, DWORD attributes, HANDLE tx) {
    if (admit("SetFileAttributesTransactedW", {text(path)}, {attributes}, tx, 0)) return FALSE;
    BOOL ok = SetFileAttributesW(path, attributes);
    return done(ok, ok);
}

BOOL WINAPI GetTransactionIdStandIn(HANDLE tx, LPGUID id) {
    // The recorded argument is the address of the output. On a refused call nothing is written
    // there.
    if (admit("GetTransactionId", {}, {word(id)}, tx, 0)) return FALSE;
    *id = transactionId;
    return done(TRUE, true);
}

// One import to redirect: the name must match exactly, the DLL name in any letter case.
struct Route {
    const char* dll;
    const char* name;
    const void* standIn;
    // Slots rewritten so far. Nothing resets it, so a second patch that finds the same imports
    // brings it to 2 and is reported.
    int patched;
};

Route routes[] = {
    {"kernel32.dll", "CreateFileTransactedW", reinterpret_cast<const void*>(CreateFileTransacted), 0},
    {"kernel32.dll", "GetFileAttributesTransactedW", reinterpret_cast<const void*>(GetFileAttributesTransacted), 0},
    {"kernel32.dll", "FindFirstFileTransactedW", reinterpret_cast<const void*>(FindFirstFileTransacted), 0},
    {"kernel32.dll", "CreateDirectoryTransactedW", reinterpret_cast<const void*>(CreateDirectoryTransacted), 0},
    {"kernel32.dll", "RemoveDirectoryTransactedW", reinterpret_cast<const void*>(RemoveDirectoryTransacted), 0},
    {"kernel32.dll", "DeleteFileTransactedW", reinterpret_cast<const void*>(DeleteFileTransacted), 0},
    {"kernel32.dll", "MoveFileTransactedW", reinterpret_cast<const void*>(MoveFileTransacted), 0},
    {"kernel32.dll", "CopyFileTransactedW", reinterpret_cast<const void*>(CopyFileTransacted), 0},
    {"kernel32.dll", "SetFileAttributesTransactedW", reinterpret_cast<const void*>(SetFileAttributesTransacted), 0},
    {"ktmw32.dll", "GetTransactionId", reinterpret_cast<const void*>(GetTransactionIdStandIn), 0},
    {"ktmw32.dll", "CreateTransaction", reinterpret_cast<const void*>(CreateTransactionStandIn), 0},
    {"ktmw32.dll", "CommitTransaction", reinterpret_cast<const void*>(CommitTransactionStandIn), 0},
    {"ktmw32.dll", "RollbackTransaction", reinterpret_cast<const void*>(RollbackTransactionStandIn), 0},
    {"kernel32.dll", "CloseHandle", reinterpret_cast<const void*>(CloseHandleStandIn), 0},
    {"kernel32.dll", "FindNextFileW", reinterpret_cast<const void*>(FindNextFileStandIn), 0},
    {"kernel32.dll", "FindClose", reinterpret_cast<const void*>(FindCloseStandIn), 0},
};

}  // namespace

// Works on a module already loaded, where the offsets in its headers count from the base address.
// Returns an empty string when every route was patched exactly once and nothing looked odd;
// otherwise the problems, joined by "; ".
std::string patch(HMODULE library) {
    auto* base = reinterpret_cast<BYTE*>(library);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return "the library has no import table";
    std::string problems;
    // The descriptor array has no length; an entry with a zero Name ends it.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        const char* dll = reinterpret_cast<const char*>(base + d->Name);
        // The loader overwrites the FirstThunk entries with addresses, so the names are read from
        // the parallel OriginalFirstThunk array when there is one.
        auto* names =
            reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries a number instead of the offset of a name, so there is
            // nothing to look up.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            for (Route& r : routes) {
                if (std::strcmp(name, r.name) != 0) continue;
                // The slot is left alone, so such an import is usually reported twice: here, and
                // below as found 0 times.
                if (_stricmp(dll, r.dll) != 0) {
                    problems += std::string(name) + " imported from " + dll + "; ";
                    continue;
                }
                // The loader bound the slot to Wine's own entry where Wine exports one, else to the
                // loader's stub for a missing function: either is what the stand-in replaces.
                FARPROC wine = GetProcAddress(GetModuleHandleA(r.dll), r.name);
                // When Wine does not export the function there is no address to compare. A
                // different address is reported, but the slot is still replaced.
                if (wine && reinterpret_cast<ULONG_PTR>(wine) != slots->u1.Function)
                    problems += std::string(name) + " was not bound to Wine's entry; ";
                DWORD old;
                // The import table may be read-only once loaded, and writing to it then would
                // crash.
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) {
                    problems += std::string("cannot write the slot of ") + name + "; ";
                    continue;
                }
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(r.standIn);
                // Puts the former protection back. The last argument must point to writable memory
                // or the call fails, so old is reused for it.
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                FlushInstructionCache(GetCurrentProcess(), &slots->u1.Function, sizeof slots->u1.Function);
                ++r.patched;
            }
        }
    }
    for (const Route& r : routes)
        if (r.patched != 1)
            problems += std::string(r.name) + " found " + std::to_string(r.patched) + " times in the imports; ";
    return problems;
}

// Swapping empties the log as it is handed over, so the next take returns only later calls.
std::vector<Call> take() {
    std::vector<Call> out;
    out.swap(calls);
    return out;
}

void expectTransaction(HANDLE tx) { expected = tx; }

// Also clears the list. What patch finds is not in it, as patch returns its problems directly.
std::vector<std::string> mismatches() {
    std::vector<std::string> out;
    out.swap(problems);
    return out;
}

// Replaces any failure still pending for fn. An after of 0 fails the very next call; code must not
// be 0, which failureFor uses to mean no failure.
void failNext(const char* fn, DWORD code, int after) { failures[fn] = Failure{after, code}; }

// Counts handles still open, whatever take() has removed from the log, so a test can check for 0
// at its end.
int openTransactions() { return static_cast<int>(transactions.size()); }
int openSearches() { return static_cast<int>(searches.size()); }

void giveTransactionId(const GUID& id) { transactionId = id; }

}  // namespace standins
