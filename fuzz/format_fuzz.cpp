// Fuzzes StringCchPrintfW: formats built from the input, checked against the C library's narrow
// formatting where the two must agree, and raw formats checked for the buffer bounds alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winapi/windows.h"

namespace {

void check(bool ok, const char* what, const std::string& format = "") {
    if (!ok) {
        std::fprintf(stderr, "broken: %s (format \"%s\")\n", what, format.c_str());
        std::abort();
    }
}

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    int small() { return static_cast<int>(byte() % 41) - 20; }  // -20 .. 20
};

// The destination: exactly `cap` units on the heap, so that any write past them is caught.
struct Dest {
    explicit Dest(size_t cap) : cap(cap), units(static_cast<WCHAR*>(std::malloc((cap ? cap : 1) * sizeof(WCHAR)))) {}
    ~Dest() { std::free(units); }
    size_t cap;
    WCHAR* units;
};

void checkBounds(HRESULT r, const Dest& d, const std::string& format) {
    check(r == S_OK || r == STRSAFE_E_INSUFFICIENT_BUFFER, "a result of the two kinds", format);
    size_t len = 0;
    while (len < d.cap && d.units[len] != 0) ++len;
    check(len < d.cap, "the text is terminated inside the buffer", format);
}

// One conversion whose argument the harness knows, in the subset where Windows' wide meaning and
// the C library's narrow one give the same text for ASCII.
struct Conversion {
    std::string wide, narrow;  // the directive in each format
    enum Kind { Int, Int64, WideText, NarrowText, None } kind = None;
    long long number = 0;
    std::string text;
    int star[2] = {0, 0};
    int stars = 0;
};

Conversion makeConversion(Input& in) {
    Conversion c;
    static const char kConv[] = {'d', 'i', 'u', 'x', 'X', 'o', 'c', 's', 'S', '%'};
    char conv = kConv[in.byte() % sizeof kConv];
    if (conv == '%') {
        c.wide = c.narrow = "%%";
        return c;
    }
    bool integer = conv != 'c' && conv != 's' && conv != 'S';
    std::string flags;
    uint8_t f = in.byte();
    if (f & 1) flags += '-';
    if (integer && conv != 'c') {
        if ((f & 2) && (conv == 'd' || conv == 'i')) flags += '+';
        if ((f & 4) && (conv == 'd' || conv == 'i')) flags += ' ';
        if ((f & 8) && (conv == 'x' || conv == 'X' || conv == 'o')) flags += '#';
        if (f & 16) flags += '0';
    }
    std::string directive = "%" + flags;
    uint8_t w = in.byte();
    if (w % 4 == 1) {
        directive += std::to_string(w % 40);
    } else if (w % 4 == 2) {
        directive += '*';
        c.star[c.stars++] = in.small();
    }
    uint8_t pr = in.byte();
    if (pr % 4 == 1) {
        directive += "." + std::to_string(pr % 30);
    } else if (pr % 4 == 2) {
        directive += ".*";
        c.star[c.stars++] = in.small();
    }
    c.wide = c.narrow = directive;
    uint8_t len = in.byte() % 5;
    if (integer) {
        static const char* kWide[] = {"", "h", "l", "ll", "I64"};
        static const char* kNarrow[] = {"", "h", "", "ll", "ll"};
        c.wide += kWide[len];
        c.narrow += kNarrow[len];
        c.kind = len >= 3 ? Conversion::Int64 : Conversion::Int;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | in.byte();
        c.number = static_cast<long long>(v);
        if (c.kind == Conversion::Int) c.number = static_cast<int32_t>(v);
        c.wide += conv;
        c.narrow += conv;
        return c;
    }
    // Text and characters: printable ASCII.
    size_t textLength = in.byte() % 24;
    for (size_t i = 0; i < textLength; ++i) c.text.push_back(static_cast<char>(' ' + in.byte() % 95));
    if (conv == 'c') {
        c.kind = Conversion::Int;
        c.number = ' ' + in.byte() % 95;
        static const char* kLen[] = {"", "h", "l"};
        c.wide += kLen[len % 3];
        c.wide += 'c';
        c.narrow += 'c';
    } else {
        // %s is wide and %S narrow in a wide format; h makes either narrow, l either wide.
        bool narrowArg = conv == 'S';
        uint8_t l = len % 3;
        if (l == 1) {
            c.wide += 'h';
            narrowArg = true;
        } else if (l == 2) {
            c.wide += 'l';
            narrowArg = false;
        }
        c.wide += conv;
        c.narrow += 's';
        c.kind = narrowArg ? Conversion::NarrowText : Conversion::WideText;
    }
    return c;
}

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Formats one conversion with literal text around it, both ways, and compares.
void differential(Input& in) {
    std::string literal;
    size_t literalLength = in.byte() % 8;
    for (size_t i = 0; i < literalLength; ++i) {
        char ch = static_cast<char>(' ' + in.byte() % 95);
        literal += ch == '%' ? std::string("%%") : std::string(1, ch);
    }
    Conversion c = makeConversion(in);
    size_t cap = in.byte() % 64;
    std::string wideFormat = literal + c.wide + literal;
    std::string narrowFormat = literal + c.narrow + literal;
    std::u16string wf = widen(wideFormat);
    std::u16string wideText = widen(c.text);

    std::vector<char> expected(4096);
    int n = 0;
    HRESULT r = 0;
    Dest d(cap);
    const WCHAR* wfmt = wf.c_str();
    auto call = [&](auto... args) {
        n = std::snprintf(expected.data(), expected.size(), narrowFormat.c_str(), args...);
        r = StringCchPrintfW(cap ? d.units : nullptr, cap, wfmt, args...);
    };
    auto withStars = [&](auto value) {
        if (c.stars == 0) call(value);
        if (c.stars == 1) call(c.star[0], value);
        if (c.stars == 2) call(c.star[0], c.star[1], value);
    };
    switch (c.kind) {
        case Conversion::None:
            call();
            break;
        case Conversion::Int:
            withStars(static_cast<int>(c.number));
            break;
        case Conversion::Int64:
            withStars(c.number);
            break;
        case Conversion::NarrowText:
            withStars(c.text.c_str());
            break;
        case Conversion::WideText: {
            const WCHAR* w = wideText.c_str();
            auto both = [&](auto... stars) {
                n = std::snprintf(expected.data(), expected.size(), narrowFormat.c_str(), stars..., c.text.c_str());
                r = StringCchPrintfW(cap ? d.units : nullptr, cap, wfmt, stars..., w);
            };
            if (c.stars == 0) both();
            if (c.stars == 1) both(c.star[0]);
            if (c.stars == 2) both(c.star[0], c.star[1]);
            break;
        }
    }
    if (cap == 0) {
        check(r == STRSAFE_E_INVALID_PARAMETER, "a buffer of no characters is refused", wideFormat);
        return;
    }
    check(n >= 0 && static_cast<size_t>(n) < expected.size(), "the reference formats", wideFormat);
    checkBounds(r, d, wideFormat);
    std::u16string want = widen(std::string(expected.data(), static_cast<size_t>(n)));
    bool fits = want.size() < cap;
    if (!fits) want.resize(cap - 1);
    check(r == (fits ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER), "the result tells whether the text fit", wideFormat);
    check(std::u16string(d.units) == want, "the text is the C library's text", wideFormat);
}

// Any format at all. Every argument slot holds a pointer to text that is valid read as narrow or
// as wide, and the doubles sit in their own registers: on x86-64 each integer, pointer and star
// conversion takes the next pointer slot, each floating one the next double, so a format with at
// most 7 of '%' and '*' together reads only what was passed.
void raw(Input& in) {
#if defined(__x86_64__)
    size_t cap = in.byte() % 128;
    std::u16string f;
    int slots = 0;
    while (in.n >= 2) {
        WCHAR u = static_cast<WCHAR>(in.byte() | (in.byte() << 8));
        if (u == 0) break;
        if (u == '%' || u == '*') {
            if (slots >= 7) break;
            ++slots;
        }
        f.push_back(u);
    }
    static const char16_t kText[] = u"ab";  // narrow: "a"; wide: "ab"
    const void* t = kText;
    Dest d(cap);
    HRESULT r = StringCchPrintfW(cap ? d.units : nullptr, cap, f.c_str(), t, t, t, t, t, t, t, t, t, t, t, t, t, t, 1.5,
                                 2.5, -0.0, 1e300, 3.25, 1e-300, 7.0, 8.0);
    if (cap == 0) {
        check(r == STRSAFE_E_INVALID_PARAMETER, "a buffer of no characters is refused");
        return;
    }
    checkBounds(r, d, "(raw)");
#else
    (void)in;
#endif
}

}  // namespace

// The first byte chooses the mode; the rest drives it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    uint8_t mode = in.byte();
    if (mode & 1) {
        raw(in);
    } else {
        differential(in);
    }
    return 0;
}
