// The journal files' CRC-32 and format headers (declared, with the integer codec, in codec.h).
// SPDX-License-Identifier: Apache-2.0
#include "codec.h"

#include <array>
#include <cstring>

namespace txfs {

// Works through the data a byte at a time, with one table lookup each; n must not exceed
// data.size(), as nothing here checks it.
uint32_t crc32(const std::string& data, size_t n) {
    // Built once, on the first call; C++ makes other threads wait until it is ready.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t headerVersion(const char* bytes, size_t size, const char (&name)[7]) {
    // The size test comes first, so that bytes[6] and bytes[7] can be read below.
    if (size < kHeaderSize || std::memcmp(bytes, name, 6) != 0) return 0;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
    int tens = digit(bytes[6]), ones = digit(bytes[7]);
    // "07" gives 7; "00" gives 0, the same as no header.
    return tens < 0 || ones < 0 ? 0 : static_cast<uint32_t>(tens * 10 + ones);
}

// Fills exactly kHeaderSize bytes, with no NUL; versions 1 to 99 read back unchanged through
// headerVersion.
void putHeader(char* at, const char (&name)[7], uint32_t version) {
    std::memcpy(at, name, 6);
    at[6] = static_cast<char>('0' + version / 10 % 10);
    at[7] = static_cast<char>('0' + version % 10);
}

}  // namespace txfs
