// Pieces shared by the winapi/ sources: the handle table, UTF-16 and path conversion, error mapping,
// and the test-only fault hook. Nothing outside winapi/src includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "winapi/windows.h"

namespace winapi {

// ---- Handle table -------------------------------------------------------------------------
// File handles are POSIX descriptors (the value is the descriptor). Every other object lives in
// this table, under values from 0x40000000 up in steps of 4, so no value collides with a
// descriptor and none equals INVALID_HANDLE_VALUE.
constexpr uintptr_t kTableHandleBase = 0x40000000u;

// An object kept in the handle table. Closing the last handle calls onLastClose().
struct HandleObject {
    enum class Kind { Transaction, Search };
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject() = default;
    virtual void onLastClose() {}
    const Kind kind;
};

// Registers an object and returns its new handle value.
HANDLE registerHandle(std::shared_ptr<HandleObject> object);
// The object behind a table handle, or null when the value names none (or one of another kind).
std::shared_ptr<HandleObject> lookupHandle(HANDLE h, HandleObject::Kind kind);
// Removes a table handle; returns false when the value names no table object.
bool unregisterHandle(HANDLE h);
bool isTableHandle(HANDLE h);

// ---- UTF-16 / UTF-8 -----------------------------------------------------------------------
// Unpaired surrogates are refused (false), as they have no UTF-8 form.
bool utf16ToUtf8(const WCHAR* s, std::string& out);
bool utf16ToUtf8(const WCHAR* s, size_t n, std::string& out);
std::u16string utf8ToUtf16(const std::string& s);

// ---- Paths -------------------------------------------------------------------------------
// Turns a Windows-form path as the library builds it (either separator, an optional \\.\ device
// prefix, a trailing \* or * search suffix already removed by the caller) into a normalised
// absolute POSIX path in UTF-8. "." and ".." are folded; a relative path is joined to the
// current directory. On failure returns false with the Win32 code to report in *error
// (ERROR_INVALID_NAME for an embedded NUL or bad UTF-16, ERROR_PATH_NOT_FOUND for an empty path).
bool toPosixPath(const WCHAR* path, std::string& out, DWORD* error);

// ---- Errors ------------------------------------------------------------------------------
// The Win32 code a Windows caller would see for errno e. `missingParent` distinguishes ENOENT
// on the leaf (2) from ENOENT on a parent (3); `forCreateDirectory` maps EEXIST to 183, else 80.
DWORD errnoToWin32(int e, bool missingParent = false, bool alreadyExistsIs183 = false);

// ---- Fault injection (test builds only) --------------------------------------------------
// Returns true, having set the last error, when a fault was armed for `function`; the caller
// then fails as the real function would. Always false in the shipped library.
bool injectedFault(const char* function);

}  // namespace winapi
