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

// Every code in errors.h has a line here; so do a few the layer may come to report, so that the
// table stays ahead of the header. Both come from winapi/win32-codes.txt, sorted by code.
constexpr Message kMessages[] = {
#include "messages.inc"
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
