// PE image reading: headers, section mapping, export and import directories, the version resource.
#include "pe_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pe {
namespace {

// Where a section lies in the loaded image (rva, size) and in the file (fileOffset, fileSize).
struct Section {
    uint32_t rva, size, fileOffset, fileSize;
};

// Owns the file's bytes and checks every access to them, so a bad offset throws instead of reading
// outside the buffer; read() turns the exception into its error text.
class Reader {
  public:
    explicit Reader(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

    uint16_t u16(size_t at) const {
        need(at, 2);
        // PE numbers are little-endian: the bytes 4D 5A give 0x5A4D.
        return uint16_t(b_[at] | b_[at + 1] << 8);
    }
    uint32_t u32(size_t at) const {
        need(at, 4);
        return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16;
    }
    size_t size() const { return b_.size(); }

    std::string cstring(size_t at) const {
        std::string s;
        for (;; ++at) {
            need(at, 1);
            if (b_[at] == 0) return s;
            s += char(b_[at]);
        }
    }

    // Empty until read() has parsed the section table; before that, fileOffset() throws for every
    // address.
    std::vector<Section> sections;

    size_t fileOffset(uint32_t rva) const {
        for (const Section& s : sections) {
            // Either size can be the larger, since file data is padded to an alignment and memory
            // may extend past it. With rva 0x3000 and fileOffset 0x1A00, the address 0x3010 maps
            // to 0x1A10.
            if (rva >= s.rva && rva < s.rva + std::max(s.size, s.fileSize)) return s.fileOffset + (rva - s.rva);
        }
        throw std::runtime_error("RVA outside every section");
    }

  private:
    void need(size_t at, size_t n) const {
        // The second test catches a sum that wraps round, which would otherwise look small enough
        // to pass.
        if (at + n > b_.size() || at + n < at) throw std::runtime_error("read past the end of the file");
    }
    std::vector<uint8_t> b_;
};

// Rounds up to a multiple of four: 30 becomes 32, and 32 stays.
size_t align4(size_t v) { return (v + 3) & ~size_t(3); }

// Reads UTF-16 up to its terminator and sets *end just past it, from where the caller aligns to
// the value.
std::u16string wideAt(const Reader& r, size_t at, size_t* end) {
    std::u16string s;
    for (;; at += 2) {
        char16_t c = r.u16(at);
        if (c == 0) break;
        s += c;
    }
    *end = at + 2;
    return s;
}

// Lets ASCII keys be compared as plain strings; any other code unit becomes a question mark.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? char(c) : '?';
    return out;
}

// One node of the version resource: key, value, and children, as the resource lays them out.
struct Block {
    std::u16string key;
    uint16_t type = 0;
    // valueAt is an offset in the whole file, and valueBytes is in bytes whatever the block's
    // type.
    size_t valueAt = 0, valueBytes = 0;
    std::vector<Block> children;
};

// A block is three 16-bit fields, a key, a value and its children, with padding to four bytes
// between them. For the key "ProductName" at offset 0, the key ends at 30 and the value starts at
// 32; the text "Vellis" with its terminator takes 14 bytes, so children would start at 48.
Block parseBlock(const Reader& r, size_t at) {
    Block b;
    uint16_t length = r.u16(at), valueLength = r.u16(at + 2);
    b.type = r.u16(at + 4);
    size_t keyEnd;
    b.key = wideAt(r, at + 6, &keyEnd);
    b.valueAt = align4(keyEnd);
    // Text blocks (type 1) count their value in 16-bit units, binary ones in bytes.
    b.valueBytes = b.type == 1 ? valueLength * 2u : valueLength;
    size_t child = align4(b.valueAt + b.valueBytes);
    size_t end = at + length;
    if (length < 6 || end > r.size()) throw std::runtime_error("bad version block length");
    while (child + 6 <= end) {
        uint16_t childLength = r.u16(child);
        // A zero length is taken as padding after the last child, where parseBlock would throw.
        if (childLength == 0) break;
        b.children.push_back(parseBlock(r, child));
        child = align4(child + childLength);
    }
    return b;
}

VersionInfo parseVersion(const Reader& r, size_t at, uint16_t language) {
    VersionInfo v;
    v.language = language;
    Block root = parseBlock(r, at);
    if (narrow(root.key) != "VS_VERSION_INFO") throw std::runtime_error("no VS_VERSION_INFO");
    // The fixed part is thirteen 32-bit fields, 52 bytes. The structure version at f + 4 and the
    // date in the last two fields are not kept.
    if (root.valueBytes >= 52) {
        size_t f = root.valueAt;
        v.fixed = {r.u32(f),      r.u32(f + 8),  r.u32(f + 12), r.u32(f + 16), r.u32(f + 20),
                   r.u32(f + 24), r.u32(f + 28), r.u32(f + 32), r.u32(f + 36), r.u32(f + 40)};
    }
    for (const Block& c : root.children) {
        if (narrow(c.key) == "StringFileInfo") {
            for (const Block& table : c.children) {
                // With several string tables the last key stays, and a later string replaces an
                // earlier one of the same name.
                v.stringTableKey = narrow(table.key);
                for (const Block& s : table.children) {
                    std::u16string value;
                    // Stops at the terminator or at the declared end, so the stored text has no
                    // trailing NUL.
                    for (size_t i = 0; i + 1 < s.valueBytes; i += 2) {
                        char16_t ch = r.u16(s.valueAt + i);
                        if (ch == 0) break;
                        value += ch;
                    }
                    v.strings[narrow(s.key)] = value;
                }
            }
        } else if (narrow(c.key) == "VarFileInfo") {
            for (const Block& var : c.children) {
                for (size_t i = 0; i + 4 <= var.valueBytes; i += 4) v.translations.push_back(r.u32(var.valueAt + i));
            }
        }
    }
    return v;
}

// Follows type RT_VERSION (16), then the first name, then the first language, to the data.
std::optional<VersionInfo> readVersion(const Reader& r, uint32_t resourceRva) {
    size_t base = r.fileOffset(resourceRva);
    // A resource directory has a 16-byte header with the counts of named and numbered entries at
    // 12 and 14, then 8-byte entries of identifier and target.
    auto entries = [&](size_t dir) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        unsigned n = r.u16(dir + 12) + r.u16(dir + 14);
        for (unsigned i = 0; i < n; ++i) out.push_back({r.u32(dir + 16 + 8 * i), r.u32(dir + 20 + 8 * i)});
        return out;
    };
    for (auto [type, typeTarget] : entries(base)) {
        // A set high bit marks a target as a subdirectory, and the other bits are its offset from
        // base: 0x80000018 means base + 0x18.
        if (type != 16 || !(typeTarget & 0x80000000u)) continue;
        auto names = entries(base + (typeTarget & 0x7FFFFFFFu));
        if (names.empty() || !(names[0].second & 0x80000000u)) return std::nullopt;
        auto languages = entries(base + (names[0].second & 0x7FFFFFFFu));
        if (languages.empty()) return std::nullopt;
        size_t data = base + languages[0].second;
        // Unlike the directory offsets, the data entry's first field is an RVA, so it goes through
        // the section table.
        return parseVersion(r, r.fileOffset(r.u32(data)), uint16_t(languages[0].first));
    }
    return std::nullopt;
}

}  // namespace

// Gives the image, or nullopt with the reason in *error, which must not be null.
std::optional<Image> read(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return std::nullopt;
    }
    Reader r(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    try {
        if (r.u16(0) != 0x5A4D) throw std::runtime_error("no MZ header");
        size_t peAt = r.u32(0x3C);
        if (r.u32(peAt) != 0x00004550) throw std::runtime_error("no PE signature");
        Image image;
        size_t coff = peAt + 4;
        image.machine = r.u16(coff);
        unsigned sectionCount = r.u16(coff + 2);
        size_t optional = coff + 20;
        size_t optionalSize = r.u16(coff + 16);
        image.pe32plus = r.u16(optional) == 0x20B;
        // The directories start 16 bytes later in PE32+: five fields grow by four bytes each, and
        // one four-byte field is dropped.
        size_t directories = optional + (image.pe32plus ? 112 : 96);
        for (unsigned i = 0; i < sectionCount; ++i) {
            size_t s = optional + optionalSize + 40 * i;
            // The header's fields are reordered to match Section. This loop must finish before the
            // first fileOffset() call below.
            r.sections.push_back({r.u32(s + 12), r.u32(s + 8), r.u32(s + 20), r.u32(s + 16)});
        }
        // Each directory is an RVA and a size, 8 bytes together; an RVA of zero means the image
        // has none.
        uint32_t exportRva = r.u32(directories), importRva = r.u32(directories + 8),
                 resourceRva = r.u32(directories + 16);
        if (exportRva != 0) {
            size_t e = r.fileOffset(exportRva);
            uint32_t count = r.u32(e + 24);
            size_t names = r.fileOffset(r.u32(e + 32));
            // The name table holds RVAs of strings, so each name takes two steps; exports by
            // ordinal alone do not appear.
            for (uint32_t i = 0; i < count; ++i) image.exports.insert(r.cstring(r.fileOffset(r.u32(names + 4 * i))));
        }
        if (importRva != 0) {
            // Import descriptors are 20 bytes each, and one with a zero name RVA ends the list.
            for (size_t d = r.fileOffset(importRva); r.u32(d + 12) != 0; d += 20) {
                image.imports.push_back(r.cstring(r.fileOffset(r.u32(d + 12))));
            }
        }
        if (resourceRva != 0) image.version = readVersion(r, resourceRva);
        return image;
    } catch (const std::exception& e) {
        *error = path + ": " + e.what();
        return std::nullopt;
    }
}

}  // namespace pe
