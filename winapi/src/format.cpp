// StringCchPrintfW: bounded formatting into a wide buffer, with the conversions meaning what
// they mean in a wide format on Windows (%s and %c wide, %S %C %hs %hc narrow, 'l' 32 bits).
#include <climits>
#include <cstdio>
#include <string>

#include "internal.h"

namespace {

// Writes into the caller's buffer, keeping room for the terminator; once something does not fit
// the rest of the format no longer matters.
struct Sink {
    // The caller's memory, not owned; it needs room for cap + 1 characters, the last one for the
    // terminator that StringCchPrintfW writes.
    WCHAR* dest;
    size_t cap;  // characters before the terminator
    size_t len = 0;
    // Set only when a character is refused, so text that fits exactly is no truncation: with cap
    // 3, "abc" leaves it false and "abcd" sets it with "abc" kept.
    bool full = false;

    void put(WCHAR c) {
        if (len < cap) {
            dest[len++] = c;
        } else {
            full = true;
        }
    }
    // Stopping at full bounds the work by the buffer, whatever width or precision the format asks
    // for.
    void repeat(WCHAR c, size_t n) {
        for (size_t i = 0; i < n && !full; ++i) put(c);
    }
};

// One parsed conversion. A precision of 0 differs from none at all ("%.0d" against "%d"), hence
// the separate flag.
struct Conversion {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
};

// How wide an integer argument is read. Default and Long32 both read 32 bits; Pointer follows the
// platform's pointer size.
enum class Size { Default, Char, Short, Long32, Long64, Pointer };

// Pads a field to its width: the sign or radix prefix, the zeros that the precision asks for,
// then the body.
void emitField(Sink& out, const Conversion& conv, std::u16string_view prefix, size_t zeros, std::u16string_view body,
               bool zeroPad) {
    size_t used = prefix.size() + body.size();
    // The sum saturates instead of wrapping, since a wrapped, small value would ask for padding
    // that does not belong there.
    used = zeros > SIZE_MAX - used ? SIZE_MAX : used + zeros;
    size_t pad = conv.width > used ? conv.width - used : 0;
    // Spaces go before the sign and padding zeros after it: -42 has used = 3, so width 5 leaves
    // pad = 2 and gives "  -42", or "-0042" with zeroPad.
    if (!conv.left && !zeroPad) out.repeat(u' ', pad);
    for (char16_t c : prefix) out.put(c);
    if (!conv.left && zeroPad) out.repeat(u'0', pad);
    out.repeat(u'0', zeros);
    for (char16_t c : body) {
        if (out.full) return;
        out.put(c);
    }
    if (conv.left) out.repeat(u' ', pad);
}

void emitField(Sink& out, const Conversion& conv, std::u16string_view body) { emitField(out, conv, u"", 0, body, false); }

// Takes the sign apart from the magnitude, so one digit loop serves signed, unsigned and pointer
// values.
void emitInteger(Sink& out, const Conversion& conv, unsigned long long magnitude, bool negative, bool isSigned, char type) {
    unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X' || type == 'p') ? 16 : 10;
    const char* digits = type == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    // The longest case is a 64-bit value in octal, 22 digits.
    char16_t buf[32];
    size_t n = 0;
    // Digits come out lowest first and are reversed into body. Zero yields none here; its "0"
    // comes from the minimum digit count below.
    for (unsigned long long v = magnitude; v != 0; v /= base) buf[n++] = digits[v % base];
    std::u16string body;
    while (n > 0) body.push_back(buf[--n]);
    // A zero with precision 0 prints no digits, as C has it.
    size_t minDigits = conv.hasPrecision ? conv.precision : 1;
    // 42 with precision 5 has two digits and gets three zeros, "00042"; 0 without a precision has
    // an empty body and gets one.
    size_t zeros = minDigits > body.size() ? minDigits - body.size() : 0;
    std::u16string_view prefix;
    if (isSigned) {
        if (negative) {
            prefix = u"-";
        } else if (conv.plus) {
            prefix = u"+";
        } else if (conv.space) {
            prefix = u" ";
        }
    }
    // Zero gets no 0x prefix. For octal, a leading zero is added only if the precision gave none,
    // so "%#o" of 0 stays "0" and of 8 becomes "010".
    if (conv.alt) {
        if (type == 'x' && magnitude != 0) prefix = u"0x";
        if (type == 'X' && magnitude != 0) prefix = u"0X";
        if (type == 'o' && zeros == 0) zeros = 1;
    }
    // As in C, a precision or left alignment switches the 0 flag off for integers.
    emitField(out, conv, prefix, zeros, body, conv.zero && !conv.left && !conv.hasPrecision);
}

std::u16string_view clip(std::u16string_view s, const Conversion& conv) {
    return conv.hasPrecision && conv.precision < s.size() ? s.substr(0, conv.precision) : s;
}

// With a precision, at most that many characters are read, and the limit is tested before the
// character, so such a string needs no terminator.
void emitWideString(Sink& out, const Conversion& conv, const WCHAR* s) {
    if (s == nullptr) s = u"(null)";
    size_t n = 0;
    size_t limit = conv.hasPrecision ? conv.precision : SIZE_MAX;
    while (n < limit && s[n] != 0) ++n;
    emitField(out, conv, std::u16string_view(s, n));
}

void emitNarrowString(Sink& out, const Conversion& conv, const char* s) {
    if (s == nullptr) s = "(null)";
    // Narrow text is UTF-8 here, where Windows would read it in the ANSI code page.
    std::u16string wide = winapi::utf8ToUtf16(s);
    // The precision counts UTF-16 units of the converted text, not bytes of the input.
    emitField(out, conv, clip(wide, conv));
}

// Floating point goes through the C library's narrow formatting; its output is ASCII.
void emitFloat(Sink& out, const Conversion& conv, char type, double v) {
    // Rebuilds the conversion for snprintf with the same flags; width and precision travel as int
    // arguments, where a precision of -1 counts as not given.
    std::string fmt = "%";
    if (conv.left) fmt += '-';
    if (conv.plus) fmt += '+';
    if (conv.space) fmt += ' ';
    if (conv.alt) fmt += '#';
    if (conv.zero) fmt += '0';
    fmt += "*.*";
    fmt += type;
    // Beyond what is left of the buffer, width and precision change nothing that is kept (a
    // double's exact decimal form has under 1100 digits), so they are bounded by it.
    size_t room = out.cap - out.len;
    // Held to INT_MAX so that both casts below fit an int; with 10 characters left the bound is
    // 1110.
    size_t bound = room > size_t(INT_MAX) - 1100 ? size_t(INT_MAX) : room + 1100;
    int width = static_cast<int>(conv.width > bound ? bound : conv.width);
    int precision = !conv.hasPrecision ? -1 : static_cast<int>(conv.precision > bound ? bound : conv.precision);
    // The first call only measures; the second writes into a string of that size plus the
    // terminator. A failed or empty result adds nothing to the output.
    int n = std::snprintf(nullptr, 0, fmt.c_str(), width, precision, v);
    if (n <= 0) return;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), fmt.c_str(), width, precision, v);
    for (int i = 0; i < n && !out.full; ++i) out.put(static_cast<unsigned char>(text[i]));
}

// Leaves p on the first character that is no digit, and returns 0 if there was none, so "%.f"
// means precision 0.
size_t readNumber(const WCHAR*& p) {
    size_t v = 0;
    while (*p >= u'0' && *p <= u'9') {
        // Once past INT_MAX the value stays at INT_MAX + 1 however many digits follow, so a long
        // digit string cannot wrap round to a small number.
        v = v > size_t(INT_MAX) ? size_t(INT_MAX) + 1 : v * 10 + (*p - u'0');
        ++p;
    }
    return v;
}

// Walks the format once, taking arguments in the order the conversions name them. It may stop
// early when the sink is full, leaving the remaining arguments unread.
void format(Sink& out, const WCHAR* f, va_list ap) {
    while (*f != 0 && !out.full) {
        if (*f != u'%') {
            out.put(*f++);
            continue;
        }
        // Kept so that an unknown conversion can be copied from its percent sign on.
        const WCHAR* start = f++;
        Conversion conv;
        // Flags come in any order and may repeat. A leading 0 is taken here, before the width is
        // read, so "%08x" is the 0 flag and width 8.
        for (;; ++f) {
            if (*f == u'-')
                conv.left = true;
            else if (*f == u'+')
                conv.plus = true;
            else if (*f == u' ')
                conv.space = true;
            else if (*f == u'#')
                conv.alt = true;
            else if (*f == u'0')
                conv.zero = true;
            else
                break;
        }
        if (*f == u'*') {
            int w = va_arg(ap, int);
            if (w < 0) {
                conv.left = true;
                // A negative width argument means left alignment. INT_MIN has no positive int, so
                // its magnitude is written out instead of negated.
                conv.width = w == INT_MIN ? size_t(INT_MAX) + 1 : size_t(-w);
            } else {
                conv.width = size_t(w);
            }
            ++f;
        } else {
            conv.width = readNumber(f);
        }
        if (*f == u'.') {
            ++f;
            conv.hasPrecision = true;
            if (*f == u'*') {
                int p = va_arg(ap, int);
                // A negative precision argument counts as none given, as in C.
                conv.hasPrecision = p >= 0;
                conv.precision = p >= 0 ? size_t(p) : 0;
                ++f;
            } else {
                conv.precision = readNumber(f);
            }
        }
        Size size = Size::Default;
        bool narrow = false, wide = false;
        // Longer prefixes are tested before their shorter beginnings, or "hh" would be read as
        // "h". Each further character is looked at only if the one before matched, so the tests
        // stop at the terminator.
        if (f[0] == u'h' && f[1] == u'h') {
            size = Size::Char, f += 2;
        } else if (*f == u'h') {
            size = Size::Short, narrow = true, ++f;
        } else if (f[0] == u'l' && f[1] == u'l') {
            size = Size::Long64, f += 2;
        } else if (*f == u'l' || *f == u'w') {
            size = Size::Long32, wide = true, ++f;
        } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
            size = Size::Long64, f += 3;
        } else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2') {
            size = Size::Long32, f += 3;
        } else if (*f == u'I' || *f == u'z' || *f == u't' || *f == u'j') {
            size = *f == u'j' ? Size::Long64 : Size::Pointer, ++f;
        }
        WCHAR type = *f;
        // A format that ends inside a conversion leaves f on the terminator, which ends the loop;
        // the unfinished text is copied by the default case.
        if (type != 0) ++f;
        switch (type) {
            case u'd':
            case u'i': {
                long long v;
                switch (size) {
                    case Size::Char:
                        // Char and short arguments arrive promoted to int, so they are read as int
                        // and then cut down: "%hhd" of 300 prints 44.
                        v = static_cast<signed char>(va_arg(ap, int));
                        break;
                    case Size::Short:
                        v = static_cast<short>(va_arg(ap, int));
                        break;
                    case Size::Long64:
                        v = va_arg(ap, long long);
                        break;
                    case Size::Pointer:
                        v = va_arg(ap, ptrdiff_t);
                        break;
                    default:
                        // Also serves "%ld", so its argument must be 32 bits wide even where the
                        // platform's own long is 64.
                        v = va_arg(ap, int32_t);
                        break;
                }
                // Subtracting in unsigned arithmetic also gives the right magnitude for the lowest
                // long long, which cannot be negated.
                unsigned long long m =
                    v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
                emitInteger(out, conv, m, v < 0, true, 'd');
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                unsigned long long v;
                switch (size) {
                    case Size::Char:
                        v = static_cast<unsigned char>(va_arg(ap, unsigned));
                        break;
                    case Size::Short:
                        v = static_cast<unsigned short>(va_arg(ap, unsigned));
                        break;
                    case Size::Long64:
                        v = va_arg(ap, unsigned long long);
                        break;
                    case Size::Pointer:
                        v = va_arg(ap, size_t);
                        break;
                    default:
                        v = va_arg(ap, uint32_t);
                        break;
                }
                emitInteger(out, conv, v, false, false, static_cast<char>(type));
                break;
            }
            case u'p': {
                // A pointer prints all its digits, 16 in upper case where pointers have 8 bytes,
                // without 0x. The precision set here replaces the format's own.
                Conversion p = conv;
                p.hasPrecision = true;
                p.precision = 2 * sizeof(void*);
                emitInteger(out, p, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, false, 'p');
                break;
            }
            case u'c':
            case u'C': {
                // A character comes through the variadic call promoted to int.
                unsigned v = va_arg(ap, unsigned);
                bool isNarrow = type == u'C' ? !wide : narrow;
                // A lone narrow byte from 0x80 up is not a whole UTF-8 character, so it becomes
                // the replacement character.
                char16_t c = isNarrow ? (static_cast<unsigned char>(v) < 0x80 ? char16_t(v & 0xFF) : u'\uFFFD')
                                      : static_cast<char16_t>(v);
                emitField(out, conv, std::u16string_view(&c, 1));
                break;
            }
            case u's':
            case u'S': {
                // Plain %s is wide and %S narrow; h makes %s narrow, l or w makes %S wide. The
                // choice decides the pointer type read from the arguments, so it must match what
                // the caller passed.
                bool isNarrow = type == u'S' ? !wide : narrow;
                if (isNarrow) {
                    emitNarrowString(out, conv, va_arg(ap, const char*));
                } else {
                    emitWideString(out, conv, va_arg(ap, const WCHAR*));
                }
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A':
                emitFloat(out, conv, static_cast<char>(type), va_arg(ap, double));
                break;
            case u'%':
                // Flags and width are ignored: "%5%" prints a single percent sign.
                out.put(u'%');
                break;
            default:
                // Unknown conversions, %n among them (it would write through an argument), are
                // copied as they stand and take no argument.
                for (const WCHAR* q = start; q < f && !out.full; ++q) out.put(*q);
                break;
        }
    }
}

}  // namespace

extern "C" HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
    // Here the buffer is left untouched, as its size or address is unusable; with only the format
    // missing, it becomes an empty string.
    if (cchDest == 0 || cchDest > STRSAFE_MAX_CCH || pszDest == nullptr) return STRSAFE_E_INVALID_PARAMETER;
    if (pszFormat == nullptr) {
        pszDest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    Sink out{pszDest, cchDest - 1};
    va_list ap;
    va_start(ap, pszFormat);
    format(out, pszFormat, ap);
    va_end(ap);
    // len never exceeds cchDest - 1, so the terminator fits, and a truncated result is still a
    // terminated string holding what fitted.
    pszDest[out.len] = 0;
    return out.full ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}
