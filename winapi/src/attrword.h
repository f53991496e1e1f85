// The Win32 attribute word and FILETIME of an engine entry, and the way back.
#pragma once

#include <string>
#include <string_view>

#include "txfs/txfs.h"
#include "winapi/windows.h"

namespace winapi {

// The bits kept in the user.DOSATTRIB extended attribute.
constexpr DWORD kStoredAttributeBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

DWORD attributeWord(const txfs::Info& info, std::string_view leaf);
// The engine change that SetFileAttributes(word) makes to an entry with the given leaf name.
txfs::AttrChange attributeChange(DWORD word, std::string_view leaf, const txfs::Info& current);

FILETIME toFileTime(const struct timespec& t);
struct timespec fromFileTime(const FILETIME& ft);
void fillAttributeData(const txfs::Info& info, std::string_view leaf, WIN32_FILE_ATTRIBUTE_DATA& out);

}  // namespace winapi
