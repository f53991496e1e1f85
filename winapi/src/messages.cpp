// FormatMessageW over the layer's own message table: one English line per code, ending in CR LF
// as the system's texts do.
#include <cstring>
#include <string_view>

#include "internal.h"

namespace {

struct Message {
    DWORD code;
    const char* text;  // ASCII, without the line end
};

// Sorted by code. Every code in errors.h has a line here; so do a few the layer may come to
// report, so that the table stays ahead of the header.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "The function is not supported here."},
    {2, "The file cannot be found."},
    {3, "The path cannot be found."},
    {4, "Too many files are open."},
    {5, "Access is denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to complete the operation."},
    {14, "There is not enough memory left to complete the operation."},
    {17, "The file cannot be moved to another disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {29, "The device cannot be written to."},
    {30, "The device cannot be read from."},
    {31, "A device attached to the system is not working."},
    {32, "The file is in use by another process, so it cannot be accessed."},
    {33, "Another process has locked a part of the file, so it cannot be accessed."},
    {38, "The end of the file has been reached."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is not valid."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The file name, directory name or volume label syntax is not valid."},
    {145, "The directory is not empty."},
    {161, "The path given is not valid."},
    {183, "A file cannot be created when it already exists."},
    {206, "The file name or extension is too long."},
    {223, "The file size exceeds the limit allowed."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {267, "The directory name is not valid."},
    {303, "The file cannot be opened because it is being deleted."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1235, "The request was aborted."},
    {1460, "The operation returned because the time-out period expired."},
    {1815, "The resource in the requested language cannot be found."},
    {1921, "The name of the file cannot be resolved by the system."},
    {6700, "The transaction handle is not valid."},
    {6701, "The transaction is no longer active."},
    {6702, "The request is not valid in the transaction's current state."},
    {6704, "The transaction has already been aborted."},
    {6705, "The transaction has already been committed."},
    {6706, "The transaction manager could not be started, so transactions are not supported."},
    {6708, "The transaction was prepared by a resource manager that had not joined it."},
    {6714, "The current transaction of the thread is not valid."},
    {6715, "The transaction cannot be found."},
    {6722, "The transaction handle is no longer valid because its manager was closed."},
    {6726, "The transaction was aborted because it blocked the progress of others."},
    {6800, "The name is reserved by another transaction."},
    {6801, "Transaction support in the resource manager is not active."},
    {6805, "The remote server or share does not support transacted file operations."},
    {6815, "The handle is no longer valid because its transaction has ended."},
    {6824, "The directory cannot be changed because another transaction depends on it."},
    {6832, "This object cannot be opened in a transaction."},
    {6853, "The operation is not supported inside a transaction."},
};

const char* lookup(DWORD code) {
    size_t lo = 0, hi = sizeof kMessages / sizeof kMessages[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kMessages[mid].code < code) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < sizeof kMessages / sizeof kMessages[0] && kMessages[lo].code == code ? kMessages[lo].text : nullptr;
}

constexpr DWORD kMaxWidthMask = 0xFF;
constexpr DWORD kFromString = 0x400;
constexpr DWORD kFromHmodule = 0x800;
constexpr DWORD kArgumentArray = 0x2000;

// The table is English; the neutral and English language identifiers are the ones it answers.
bool languageAvailable(DWORD languageId) {
    DWORD primary = languageId & 0x3FF;
    return languageId <= 0xFFFF && (primary == 0x00 || primary == 0x09);
}

}  // namespace

// Inserts are not expanded: a text with a %-insert is only given out with IGNORE_INSERTS, and a
// line width other than none (0) or FORMAT_MESSAGE_MAX_WIDTH_MASK (the line end dropped) is
// refused, as no caller needs either.
extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    (void)lpSource;
    (void)Arguments;
    if (winapi::injectedFault("FormatMessageW")) return 0;
    DWORD width = dwFlags & kMaxWidthMask;
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & (kFromString | kFromHmodule | kArgumentArray)) ||
        (width != 0 && width != kMaxWidthMask) || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = lookup(dwMessageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    if (!languageAvailable(dwLanguageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    if (!(dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) && std::strchr(text, '%') != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string_view body(text);
    std::string_view end = width == 0 ? "\r\n" : "";
    size_t len = body.size() + end.size();
    WCHAR* out;
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        size_t units = len + 1 > nSize ? len + 1 : nSize;
        out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, units * sizeof(WCHAR)));
        if (out == nullptr) return 0;  // LocalAlloc has set the last error
        *reinterpret_cast<WCHAR**>(lpBuffer) = out;
    } else {
        if (len + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        out = lpBuffer;
    }
    size_t k = 0;
    for (char c : body) out[k++] = static_cast<unsigned char>(c);
    for (char c : end) out[k++] = static_cast<unsigned char>(c);
    out[k] = 0;
    return static_cast<DWORD>(len);
}
