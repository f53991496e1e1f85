// UTF-16 (the Win32 side) to UTF-8 (the POSIX side) and back, without loss: a POSIX name is any
// bytes, so each byte that is not part of UTF-8 stands for itself as a lone surrogate U+DC80 to
// U+DCFF (as Python's surrogateescape has it), and such a unit turns back into its byte.
#include <algorithm>

#include "internal.h"

namespace winapi {
namespace {

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

constexpr char16_t kEscapeBase = 0xDC00;  // U+DC80..U+DCFF stand for the bytes 0x80..0xFF
bool isEscape(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one well-formed UTF-8 sequence at s[i]; refuses overlong forms, surrogates and values
// above U+10FFFF. Returns its length, or 0 when the bytes there are not UTF-8.
size_t decodeUtf8(const std::string& s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool utf16ToUtf8(const WCHAR* s, size_t n, std::string& out) {
    out.clear();
    if (s == nullptr) return n == 0;
    // Paths are mostly ASCII: that run is copied unit for byte before anything is decoded.
    out.resize(n);
    size_t ascii = 0;
    for (; ascii < n && s[ascii] < 0x80; ++ascii) out[ascii] = static_cast<char>(s[ascii]);
    out.resize(ascii);
    if (ascii == n) return true;
    out.reserve(n + (n - ascii) * 2);
    bool escaped = false;
    for (size_t i = ascii; i < n; ++i) {
        char16_t c = s[i];
        if (isHigh(c)) {
            if (i + 1 >= n || !isLow(s[i + 1])) return false;
            char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
            appendUtf8(cp, out);
            ++i;
        } else if (isEscape(c)) {
            out.push_back(static_cast<char>(c - kEscapeBase));
            escaped = true;
        } else if (isLow(c)) {
            return false;
        } else {
            appendUtf8(c, out);
        }
    }
    // Escaped bytes that together read as UTF-8 would name what another text names: only the
    // text the bytes read back as is taken, so that each name has one spelling.
    if (escaped) {
        std::u16string back = utf8ToUtf16(out);
        if (back.size() != n || !std::equal(back.begin(), back.end(), s)) return false;
    }
    return true;
}

bool utf16ToUtf8(const WCHAR* s, std::string& out) {
    if (s == nullptr) {
        out.clear();
        return false;
    }
    size_t n = 0;
    while (s[n] != 0) ++n;
    return utf16ToUtf8(s, n, out);
}

// The leading ASCII run of s, copied byte for unit into out; its length.
static size_t copyAscii(const std::string& s, std::u16string& out) {
    size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out.resize(ascii);
    for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char16_t>(s[i]);
    return ascii;
}

// The code point at s[i] and its length in bytes; a byte that is not UTF-8 is its escape.
static size_t decodeOrEscape(const std::string& s, size_t i, char32_t& cp) {
    size_t len = decodeUtf8(s, i, cp);
    if (len != 0) return len;
    cp = kEscapeBase + static_cast<unsigned char>(s[i]);
    return 1;
}

size_t utf8ToUtf16(const std::string& s, WCHAR* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t len = decodeOrEscape(s, i, cp);
        size_t units = cp < 0x10000 ? 1 : 2;
        if (capacity - n < units) return capacity;
        if (units == 1) {
            out[n++] = static_cast<WCHAR>(cp);
        } else {
            cp -= 0x10000;
            out[n++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
            out[n++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
        }
        i += len;
    }
    return n;
}

std::u16string utf8ToUtf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = copyAscii(s, out); i < s.size();) {
        char32_t cp;
        size_t len = decodeOrEscape(s, i, cp);
        appendUtf16(cp, out);
        i += len;
    }
    return out;
}

}  // namespace winapi
