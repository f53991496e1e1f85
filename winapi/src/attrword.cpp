// The attribute word: DIRECTORY from the file type, READONLY from the owner write bit, HIDDEN,
// SYSTEM and ARCHIVE from user.DOSATTRIB (HIDDEN also for dot-names), NORMAL when none is set.
#include "attrword.h"

#include <sys/stat.h>

namespace winapi {

namespace {
constexpr int64_t kEpochDeltaSeconds = 11644473600LL;  // 1601-01-01 to 1970-01-01
constexpr int64_t kTicksPerSecond = 10000000LL;

bool isDotName(std::string_view leaf) { return !leaf.empty() && leaf[0] == '.'; }
}  // namespace

DWORD attributeWord(const txfs::Info& info, std::string_view leaf) {
    DWORD a = 0;
    if (info.isDirectory) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(info.mode & S_IWUSR) && !info.isSymlink) a |= FILE_ATTRIBUTE_READONLY;
    if (info.isSymlink) a |= FILE_ATTRIBUTE_REPARSE_POINT;
    a |= info.flags & kStoredAttributeBits;
    if (isDotName(leaf)) a |= FILE_ATTRIBUTE_HIDDEN;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

txfs::AttrChange attributeChange(DWORD word, std::string_view leaf, const txfs::Info& current) {
    txfs::AttrChange c;
    c.setOwnerWritable = true;
    c.ownerWritable = (word & FILE_ATTRIBUTE_READONLY) == 0;
    uint32_t flags = word & kStoredAttributeBits;
    // A dot-name is hidden by its name; that bit needs no storing, and cannot be cleared.
    if (isDotName(leaf)) flags &= ~FILE_ATTRIBUTE_HIDDEN;
    uint32_t stored = current.flags & kStoredAttributeBits;
    if (isDotName(leaf)) stored &= ~FILE_ATTRIBUTE_HIDDEN;
    if (flags != stored) {
        c.setFlags = true;
        c.flags = flags;
    }
    return c;
}

FILETIME toFileTime(const struct timespec& t) {
    int64_t ticks = (static_cast<int64_t>(t.tv_sec) + kEpochDeltaSeconds) * kTicksPerSecond + t.tv_nsec / 100;
    if (ticks < 0) ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

struct timespec fromFileTime(const FILETIME& ft) {
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Values past 0x7FFFFFFFFFFFFFFF are not valid times; they are read as the largest one.
    if (ticks > 0x7FFFFFFFFFFFFFFFull) ticks = 0x7FFFFFFFFFFFFFFFull;
    int64_t s = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDeltaSeconds;
    struct timespec t;
    t.tv_sec = static_cast<time_t>(s);
    t.tv_nsec = static_cast<long>((ticks % kTicksPerSecond) * 100);
    return t;
}

void fillAttributeData(const txfs::Info& info, std::string_view leaf, WIN32_FILE_ATTRIBUTE_DATA& out) {
    out.dwFileAttributes = attributeWord(info, leaf);
    // POSIX keeps no creation time that every file system offers; the last write stands in.
    out.ftCreationTime = toFileTime(info.mtime);
    out.ftLastAccessTime = toFileTime(info.atime);
    out.ftLastWriteTime = toFileTime(info.mtime);
    out.nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(info.size & 0xFFFFFFFFu);
}

}  // namespace winapi
