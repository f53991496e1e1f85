// How the journal's files store numbers and name their format: little-endian integers, the
// six-letter header with its two-digit version, and the CRC-32 that checks a record or marker.
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace txfs {

// The low `bytes` bytes of v, lowest first.
inline void putLittle(char* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(v >> (8 * i) & 0xFF);
}
inline void appendLittle(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}
inline uint64_t getLittle(const char* at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(at[i]);
    return v;
}
inline uint32_t getLittle32(const char* at) { return static_cast<uint32_t>(getLittle(at, 4)); }

// The headers of what outlives a process (records, log markers) open with a six-byte name and
// the version as two decimal digits. The version a header of `name` carries; 0 when the bytes
// are not such a header.
inline constexpr size_t kHeaderSize = 8;
uint32_t headerVersion(const char* bytes, size_t size, const char (&name)[7]);
void putHeader(char* at, const char (&name)[7], uint32_t version);

// CRC-32 (IEEE, reflected, as zlib) of the first n bytes.
uint32_t crc32(const std::string& data, size_t n);

}  // namespace txfs
