// Pieces shared by the winapi/ sources: the handle table, UTF-16 and path conversion, error mapping,
// and the test-only fault hook. Nothing outside winapi/src includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "winapi/windows.h"

namespace winapi {

// ---- Handle table -------------------------------------------------------------------------
// File handles are POSIX descriptors (the value is the descriptor), save those of entries opened
// with no access at all. Every other object lives in this table, under values from 0x40000000 up in steps of 4, so no
// value collides with a descriptor and none equals INVALID_HANDLE_VALUE.
constexpr uintptr_t kTableHandleBase = 0x40000000u;

// An object kept in the handle table. Closing the last handle calls onLastClose().
struct HandleObject {
    // Attributes: an entry opened with no access, which holds what was looked up and no descriptor.
    enum class Kind { Transaction, Search, Attributes };
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject() = default;
    virtual void onLastClose() {}
    const Kind kind;
};

// All functions here are thread-safe, and lookups take no lock. Values stay below 0x80000000, and
// one comes back only after millions of registrations (freed slots are reused oldest first, each
// up to 1024 times under different values), so a stale handle fails for a long time instead of
// naming a newer object.

// Registers an object and returns its new handle value (INVALID_HANDLE_VALUE for a null object
// or a full table).
HANDLE registerHandle(std::shared_ptr<HandleObject> object);
// The object behind a table handle, or null when the value names none (or one of another kind).
// The object stays alive while the caller holds it, even if another thread closes the handle.
std::shared_ptr<HandleObject> lookupHandle(HANDLE h, HandleObject::Kind kind);
// Removes a table handle and then calls the object's onLastClose(), outside the table's lock;
// returns false when the value names no table object.
bool unregisterHandle(HANDLE h);
// True when the value lies in the table's range (so it is never a descriptor), registered or not.
bool isTableHandle(HANDLE h);

// ---- UTF-16 / UTF-8 -----------------------------------------------------------------------
// Without loss both ways: a byte that is not part of UTF-8 (a stray byte, an overlong form, an
// encoded surrogate) stands for itself as the lone surrogate U+DC80 to U+DCFF, so every name the
// file system holds comes back to the same bytes.
// Other unpaired surrogates are refused (false), and so are escapes that would read back as other
// text (escaped bytes that form UTF-8): each name has one spelling. The first form reads up to the
// terminating 0 (a null pointer is refused); the second takes n units, which may include 0s.
bool utf16ToUtf8(const WCHAR* s, std::string& out);
bool utf16ToUtf8(const WCHAR* s, size_t n, std::string& out);
std::u16string utf8ToUtf16(const std::string& s);
// Into out[0..capacity): the length, or capacity when it does not fit.
size_t utf8ToUtf16(const std::string& s, WCHAR* out, size_t capacity);

// ---- Paths -------------------------------------------------------------------------------
// Turns a path as the library builds it (a POSIX path, where only `/` separates and `\` is part of
// a name; an optional \\.\ device prefix; a search suffix already removed by the caller) into a
// normalised absolute POSIX path in UTF-8. "." and ".." are folded; a relative path is joined to the
// current directory. On failure returns false with the Win32 code to report in *error
// (ERROR_INVALID_NAME for an embedded NUL or bad UTF-16, ERROR_PATH_NOT_FOUND for an empty path,
// ERROR_INVALID_PARAMETER for a null one). The device prefix is dropped: what follows it is read
// as a path of its own (rooted or joined to the current directory). `error` may be null.
bool toPosixPath(const WCHAR* path, std::string& out, DWORD* error);
// The same for n units of a path that is not 0-terminated; a 0 among them is ERROR_INVALID_NAME.
bool toPosixPath(const WCHAR* path, size_t n, std::string& out, DWORD* error);
// The room a per-thread path buffer keeps between calls, in bytes.
inline constexpr size_t kKeptPathRoom = 4096;

// ---- Errors ------------------------------------------------------------------------------
// Sets the last-error value of a failure and the path it is about (VellisLastFailurePath), or
// none for an empty path.
void setLastFailure(DWORD code, const std::string& path);
// The Win32 code a Windows caller would see for errno e. `missingParent` distinguishes ENOENT
// on the leaf (2) from ENOENT on a parent (3). EEXIST is 80, as CreateFile reports it (the
// engine's Exists, which the callers that report 183 get, is mapped in txerrors.cpp), and EIO 30.
// An errno with no Windows counterpart gives ERROR_GEN_FAILURE.
DWORD errnoToWin32(int e, bool missingParent = false);

// ---- Fault injection (test builds only) --------------------------------------------------
// Returns true, having set the last error, when a fault was armed for `function`; the caller
// then fails as the real function would. Always false in the shipped library, which has no table.
#ifdef VELLIS_FAULT_INJECTION
bool injectedFault(const char* function);
#else
inline bool injectedFault(const char*) { return false; }
#endif

}  // namespace winapi
