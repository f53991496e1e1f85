// Reads the built libraries back: both Vellis.dll images (machine, exports, imports, version
// block) and the shipped libVellis.so, against the natives that the Java classes declare.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>

#include "pe_reader.h"

namespace {

// A blank line in the list is skipped and a repeated name is kept once. A list that cannot be
// opened gives an empty set, and the next test then fails on its counts.
std::set<std::string> declaredNatives() {
    std::set<std::string> names;
    std::ifstream in(VELLIS_NATIVES_LIST);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.insert(line);
    }
    return names;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(Natives, TheJavaClassesDeclareTheTransactionNatives) {
    std::set<std::string> natives = declaredNatives();
    // The export tests loop over the list and would check nothing if it were empty, so these names
    // from two classes must be found in it.
    for (const char* name : {"Java_org_corvane_txf_KTM32_begin", "Java_org_corvane_txf_KTM32_getTransactionId",
                             "Java_org_corvane_txf_VellisConfig_nativeSetDebugLevel"}) {
        EXPECT_EQ(natives.count(name), 1u) << name;
    }
}

struct Dll {
    const char* path;
    uint16_t machine;
    bool pe32plus;
};

// Each TEST_P below runs once per Dll value, and SetUp reads the image afresh for each run.
class DllTest : public ::testing::TestWithParam<Dll> {
  protected:
    void SetUp() override {
        std::string error;
        auto read = pe::read(GetParam().path, &error);
        // A failed ASSERT leaves SetUp before read is dereferenced, and GoogleTest then skips the
        // test body.
        ASSERT_TRUE(read.has_value()) << error;
        image = *read;
    }
    pe::Image image;
};

TEST_P(DllTest, IsBuiltForItsMachine) {
    EXPECT_EQ(image.machine, GetParam().machine);
    EXPECT_EQ(image.pe32plus, GetParam().pe32plus);
}

// Exactly the declared natives, by their plain JNI names: no stdcall decoration, nothing else.
TEST_P(DllTest, ExportsEveryNativeUndecorated) {
    std::set<std::string> natives = declaredNatives();
    // Two passes make this an exact match: this one finds natives that are missing, the next finds
    // exports that no class declares.
    for (const std::string& n : natives) EXPECT_EQ(image.exports.count(n), 1u) << "not exported: " << n;
    for (const std::string& e : image.exports) {
        EXPECT_EQ(natives.count(e), 1u) << "exported but declared by no Java class: " << e;
        // On 32-bit Windows stdcall adds the argument bytes to a name: three 4-byte arguments
        // would end it in @12.
        EXPECT_EQ(e.find('@'), std::string::npos) << "decorated: " << e;
    }
}

// The kernel, the transaction manager, and the C run-time that every Windows ships.
TEST_P(DllTest, ImportsOnlyWhatWindowsShips) {
    std::set<std::string> imports;
    // Windows matches DLL names without regard to case, so the names are compared in lower case.
    for (const std::string& i : image.imports) imports.insert(lower(i));
    EXPECT_EQ(imports.count("kernel32.dll"), 1u);
    EXPECT_EQ(imports.count("ktmw32.dll"), 1u);
    for (const std::string& i : imports) {
        EXPECT_TRUE(i == "kernel32.dll" || i == "ktmw32.dll" || i == "msvcrt.dll") << "imports " << i;
    }
}

TEST_P(DllTest, CarriesTheJapaneseVersionBlock) {
    ASSERT_TRUE(image.version.has_value()) << "no version resource";
    const pe::VersionInfo& v = *image.version;
    EXPECT_EQ(v.language, 0x0411);
    EXPECT_EQ(v.fixed.signature, 0xFEEF04BDu);
    // The high word is the major number and the low word the minor one.
    EXPECT_EQ(v.fixed.fileMS, 0x00000001u);  // 0.1
    EXPECT_EQ(v.fixed.fileLS, 0x00000000u);  // .0.0
    EXPECT_EQ(v.fixed.productMS, 0x00000001u);
    EXPECT_EQ(v.fixed.productLS, 0x00000000u);
    EXPECT_EQ(v.fixed.type, 2u);  // a DLL
    // The key is the language followed by the code page, in hex digits. The translation packs the
    // same pair with the language in the low word, so 0411 and 03a4 become 0x03A40411.
    EXPECT_EQ(v.stringTableKey, "041103a4");
    EXPECT_EQ(v.translations, std::vector<uint32_t>{0x03A40411u});

    std::map<std::string, std::u16string> expected = {
        {"FileDescription",
         u"\u30c8\u30e9\u30f3\u30b6\u30af\u30b7\u30e7\u30ca\u30eb"
         u"NTFS DLL for Java"},
        {"FileVersion", u"0.1.0"},
        {"InternalName", u"Vellis.DLL"},
        {"OriginalFilename", u"Vellis.DLL"},
        {"ProductName", u"Vellis"},
        {"ProductVersion", u"0.1"},
    };
    for (const auto& [key, value] : expected) {
        auto found = v.strings.find(key);
        ASSERT_NE(found, v.strings.end()) << "no " << key;
        EXPECT_TRUE(found->second == value) << key << " differs";
    }
    // The loop proves only that the expected strings are present; the equal count rules out extra
    // ones.
    EXPECT_EQ(v.strings.size(), expected.size());
}

// The last argument names each run by its architecture, so a failure shows which DLL it concerns.
INSTANTIATE_TEST_SUITE_P(Windows, DllTest,
                         ::testing::Values(Dll{VELLIS_WIN32_DLL, 0x014C, false}, Dll{VELLIS_WIN64_DLL, 0x8664, true}),
                         [](const auto& info) { return info.param.pe32plus ? "x86_64" : "i686"; });

// The shipped POSIX library exports every native, and none of the Win32 layer it carries inside.
TEST(SharedLibrary, ExportsEveryNativeAndHidesItsInternals) {
    void* lib = dlopen(VELLIS_SHIPPED_SO, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& n : declaredNatives()) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << "not exported: " << n;
    for (const char* hidden : {"GetLastError", "CreateTransaction", "FormatMessageW"}) {
        // The lookup through the handle also covers the library's dependencies, so a null result
        // means that none of them exports the name either.
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << "exported: " << hidden;
    }
    dlclose(lib);
}

}  // namespace
