// A small reader of PE images: machine, exported names, imported DLLs and the version resource,
// enough to check the cross-built libraries without running them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pe {

struct FixedVersion {
    uint32_t signature = 0, fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
    uint32_t flagsMask = 0, flags = 0, os = 0, type = 0, subtype = 0;
};

struct VersionInfo {
    uint16_t language = 0;  // of the resource entry
    FixedVersion fixed;
    std::string stringTableKey;  // e.g. "041103a4"
    std::map<std::string, std::u16string> strings;
    std::vector<uint32_t> translations;  // language | code page << 16
};

struct Image {
    uint16_t machine = 0;
    bool pe32plus = false;
    std::set<std::string> exports;
    std::vector<std::string> imports;
    std::optional<VersionInfo> version;
};

// Reads the file; on a malformed image returns nullopt with the reason in *error.
std::optional<Image> read(const std::string& path, std::string* error);

}  // namespace pe
