// The file-system and stream cases whose answer does not depend on the platform: the Wine host runs
// them on both Vellis.dll builds, and jni-shared-cases on libVellis.so, each against this one table.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace cases {

// Holds a constant table of file operations with their expected outcome, and the helpers needed to
// run it. A case flows from its scratch entries through one call, chosen by its operation and
// arguments, to the expected answer, error or exception, and then to the state on disk after the
// commit. The helpers turn table names into UTF-16, tell stream cases from the others and pick the
// compared field out of an attribute record. Defaults stand for "not set" or "not looked at", so a
// case spells out only what matters to it. The data is constexpr and shared by the platforms, so
// changing an expectation changes it for both.
enum class Kind { absent, file, dir };

// An entry of a case's scratch directory: made before the call, or looked for on disk after the
// transaction committed. Names are UTF-8 with '/' between components.
struct Entry {
    // A directory is listed ahead of what lies in it ("d", then "d/f"), so that entries can be
    // made in list order.
    const char* name = nullptr;  // null ends a list
    // As file is the default, an entry that should be gone has to say absent; a bare name in an
    // after list asks for a file.
    Kind kind = Kind::file;
    // After the call, "" and null differ: "" demands an empty file, as in "create a file", while
    // null leaves the content unchecked.
    const char* content = nullptr;   // before: null is empty; after: null is not looked at
    // Three states are needed because 0 is a real expectation: "grant writing" must find the file
    // writable again.
    int readOnly = -1;               // 1 or 0; -1: not read-only before, not looked at after
    bool hidden = false;             // before only: given FILE_ATTRIBUTE_HIDDEN
    // The table uses 4294967301, which is 2^32 + 5, so a length cut to 32 bits would show up as 5.
    long long length = -1;           // a sparse file of this length in place of content
    // Neither 0 nor -1 could mean "not set" here, since times before 1970 are negative and valid,
    // such as -86400000 for one day earlier.
    long long modified = LLONG_MIN;  // Java time of the last write; LLONG_MIN: as made / not looked at
};

// The order matters: isStream compares positions, so stream operations must stay together at the
// end, starting with openInput. A non-stream operation added after it would be taken for a stream.
enum class Op {
    // The answer is a sum of bits: 1 exists, 2 regular file, 4 directory, 8 hidden. A hidden
    // directory is thus 1 + 4 + 8 = 13, and a missing entry is 0.
    attributes,             // getBooleanAttributes(path)
    // The argument is a single right: 4 read, 2 write, 1 execute. The table expects 0 for the
    // codes 0, 3 and 8, so combined rights are not granted even on a writable file.
    access,                 // checkAccess(path, arg)
    // An empty file and a missing one both answer 0; only the error code tells them apart.
    length,                 // getLength(path)
    lastModified,           // getLastModified(path)
    // Times must survive to the millisecond, also before 1970: the cases set 2000 plus 123 ms and
    // -1500 and look for exactly these on disk.
    setLastModified,        // setLastModified(path, arg)
    setReadOnly,            // setReadOnly(path)
    // Code 2 switches the read-only state, and the codes 0 and 8 are expected to act like it.
    // Granting reading (4) succeeds even for a missing entry, while revoking execution (1) answers
    // 0 and leaves the file as it was.
    setPermission,          // setPermission(path, arg, enable, false)
    // An existing file or directory gives a plain 0 and stays untouched, whereas a missing parent
    // directory throws an IOException.
    createFileExclusively,  // createFileExclusively(path)
    createDirectory,        // createDirectory(path)
    // Read-only and hidden files are deleted too. A directory with content is refused with
    // kDirNotEmpty and keeps its content.
    remove,                 // delete(path)
    // An existing target is not replaced. The refusal carries kAlreadyExists here but kFileExists
    // for copy, so the two cannot share one expectation.
    rename,                 // rename(path, path2)
    copy,                   // copy(path, path2)
    list,                   // list(path)
    // The three record operations make the same call and differ only in the field that recordField
    // takes from the answer.
    recordWord,             // getAttributeRecord(path): its word's read-only, hidden and directory bits
    recordLength,           // getAttributeRecord(path): its length
    recordWritten,          // getAttributeRecord(path): its last write, in Java time
    openInput,              // TxFileInputStream.open(path)
    // Opens an existing file for update without cutting it: writing "ab" over "0123456789" leaves
    // "ab23456789". A missing file is an error, unlike with openTruncate, which makes it.
    openOutput,             // TxFileOutputStream.open(path)
    // Writes land at the end wherever the handle stands: "xy" after "0123456789" gives
    // "0123456789xy".
    openAppend,             // TxFileOutputStream.openAppend(path)
    openTruncate,           // TxFileOutputStream.openTruncate(path)
};

// Relies on the stream operations being the last enumerators of Op.
inline bool isStream(Op op) { return op >= Op::openInput; }

// A table name (UTF-8) in the UTF-16 that both platforms' file functions take.
inline std::u16string utf16(const char* utf8) {
    std::u16string out;
    // Reading through unsigned char keeps bytes from 0x80 up positive; as a signed char they would
    // fail the comparisons with 0xC0 and above. The text must be well-formed UTF-8, as sequences
    // are not validated.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
        char32_t c = *p++;
        // The lead byte tells how many continuation bytes follow: 0xC3 has one, 0xE6 two, 0xF0
        // three, and ASCII none.
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Strips the length marker from the lead byte, after which the loop appends six bits per
        // continuation byte. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9. The loop
        // also tests for the terminator, so a sequence cut short cannot carry it past the end of
        // the string.
        c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        while (more-- > 0 && *p) c = (c << 6) | (*p++ & 0x3F);
        // Code points above 0xFFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600: its
        // upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// The field of a getAttributeRecord answer (36 bytes, little-endian: u32 word, u64 creation, last
// access and last write in FILETIME ticks, u64 length) that a record case looks at.
inline long long recordField(Op op, const signed char* record) {
    // Builds the number byte by byte, so neither the alignment of the record nor the byte order of
    // the host matters.
    auto at = [record](int offset, int bytes) {
        unsigned long long v = 0;
        // Going from the last byte down puts the first byte lowest: 05 00 00 00 01 00 00 00
        // becomes 0x100000005, or 4294967301. Without the cast to unsigned char, a byte such as
        // 0xFF would be extended to -1 and set the higher bits as well.
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(record[offset + i]);
        return v;
    };
    // FILETIME counts 100 ns ticks from 1601 and Java time counts milliseconds from 1970. The
    // first constant is the distance between the two epochs in milliseconds.
    constexpr long long kEpochOffsetMs = 11644473600000LL, kTicksPerMs = 10000;
    switch (op) {
        case Op::recordWord:
            // The mask is 0x01 + 0x02 + 0x10. A hidden read-only file therefore gives 3, a
            // directory 0x10 and a plain file 0, whatever other bits are set.
            return static_cast<long long>(at(0, 4) & 0x13);  // READONLY, HIDDEN, DIRECTORY: alike on both
        case Op::recordLength:
            // The offsets follow from the layout: a 4-byte word, then 8-byte fields at 4, 12, 20
            // and 28, which makes 36 bytes.
            return static_cast<long long>(at(28, 8));
        // Serves recordWritten. Other operations would land here too, so call this only for the
        // record operations.
        default:
            // Ticks become milliseconds before the epoch is moved. The count from 1601 is still
            // positive then, so the division rounds down on both sides of 1970. One day before
            // 1970 is 11644387200000 ms, and taking off the offset leaves -86400000.
            return static_cast<long long>(at(20, 8)) / kTicksPerMs - kEpochOffsetMs;
    }
}

// The table fills this with designated initializers, which C++ requires in declaration order.
// Moving a member here, or in Entry, stops the table from compiling; a new member needs a default
// that leaves existing cases unchanged.
struct Case {
    const char* name;
    // Five places, with unused ones left at a null name. The case with names outside ASCII fills
    // all five, so a loop over the list must stop at the array's end as well as at a null name.
    Entry before[5] = {};
    Op op = Op::attributes;
    const char* path = nullptr;
    // Set only for rename and copy, the two operations that have a target.
    const char* path2 = nullptr;
    // Its meaning depends on the operation: a right for access and setPermission, a Java time for
    // setLastModified. The times are why it is 64 bits wide.
    long long arg = 0;
    bool enable = false;
    // Saves spelling out long lists: 40 stands for f00 to f39, far more than `before` could hold.
    int filler = 0;        // files f00, f01, ... made in `path` besides `before`
    // Failing record cases expect -1 instead of the 0 used by other failing calls, because 0 is
    // the correct word for a plain file.
    long long result = 0;  // the int, boolean (0 or 1) or long answer; streams: none
    // A failing call: the Windows error code that GetLastError gives after it, or that the thrown
    // exception carries; 0 is not looked at.
    unsigned error = 0;
    // A throwing case gives `error` as well, since the same class covers different causes:
    // FileNotFoundException comes with codes 2, 3 and 5 in the table.
    const char* exception = nullptr;  // the class thrown (internal form), its message by `error`
    // '|' is not allowed in Windows file names, so it cannot be mistaken for part of one. The
    // filler case has "*" in place of its 40 names.
    const char* names = nullptr;      // list: the names joined by '|', in any order; "" an empty array
    // A flag of its own keeps a null answer apart from an empty array: a missing directory or a
    // file gives null, an empty directory gives "".
    bool listIsNull = false;          // list: null expected
    // Left null for the append and truncate cases, which only write.
    const char* read = nullptr;       // streams: what the new handle reads from the start
    // For openAppend the text is still expected at the end of the file, although writing begins
    // from the start.
    const char* written = nullptr;    // streams: then written through it from the start
    // Failing cases use this too, to show that nothing changed: after "rename onto a file" both
    // files must still hold their old content.
    Entry after[5] = {};
};

// The 30 years from 1970 include 7 leap days, making 10957 days of 86400000 ms.
constexpr long long kY2k = 946684800000LL;  // 2000-01-01 00:00 UTC in Java time
// Codes 2 and 3 separate a missing last component ("missing") from a missing parent ("missing/f"),
// and a call has to tell the two apart on both platforms.
constexpr unsigned kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kFileExists = 80, kDirNotEmpty = 145,
                   kAlreadyExists = 183;
// The slashes are the internal form of a class name that JNI uses. FileNotFoundException is itself
// an IOException, so a case names the more specific class where that is the one expected.
constexpr const char* kFileNotFoundException = "java/io/FileNotFoundException";
constexpr const char* kIOException = "java/io/IOException";

// clang-format off
constexpr Case kCases[] = {
    // ---- Attribute queries ----
    {.name = "a file is regular", .before = {{.name = "f", .content = "x"}}, .op = Op::attributes, .path = "f",
     .result = 3},
    {.name = "a directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::attributes, .path = "d",
     .result = 5},
    {.name = "a hidden file", .before = {{.name = "f", .hidden = true}}, .op = Op::attributes, .path = "f",
     .result = 11},
    {.name = "a hidden directory", .before = {{.name = "d", .kind = Kind::dir, .hidden = true}}, .op = Op::attributes,
     .path = "d", .result = 13},
    {.name = "a missing entry", .op = Op::attributes, .path = "missing", .result = 0, .error = kFileNotFound},
    {.name = "below a missing directory", .op = Op::attributes, .path = "missing/f", .result = 0,
     .error = kPathNotFound},
    {.name = "below a file", .before = {{.name = "f"}}, .op = Op::attributes, .path = "f/g", .result = 0},
    {.name = "write access to a writable file", .before = {{.name = "f"}}, .op = Op::access, .path = "f", .arg = 2,
     .result = 1},
    {.name = "write access to a read-only file", .before = {{.name = "f", .readOnly = 1}}, .op = Op::access,
     .path = "f", .arg = 2, .result = 0},
    {.name = "read access to a read-only file", .before = {{.name = "f", .readOnly = 1}}, .op = Op::access, .path = "f",
     .arg = 4, .result = 1},
    {.name = "execute access to a read-only file", .before = {{.name = "f", .readOnly = 1}}, .op = Op::access,
     .path = "f", .arg = 1, .result = 1},
    {.name = "access code 0", .before = {{.name = "f"}}, .op = Op::access, .path = "f", .arg = 0, .result = 0},
    {.name = "access code 3", .before = {{.name = "f"}}, .op = Op::access, .path = "f", .arg = 3, .result = 0},
    {.name = "access code 8", .before = {{.name = "f"}}, .op = Op::access, .path = "f", .arg = 8, .result = 0},
    {.name = "read access to a missing entry", .op = Op::access, .path = "missing", .arg = 4, .result = 0,
     .error = kFileNotFound},
    {.name = "length of an empty file", .before = {{.name = "f"}}, .op = Op::length, .path = "f", .result = 0},
    {.name = "length of ten bytes", .before = {{.name = "f", .content = "0123456789"}}, .op = Op::length, .path = "f",
     .result = 10},
    {.name = "length over 4 GiB", .before = {{.name = "f", .length = 4294967301LL}}, .op = Op::length, .path = "f",
     .result = 4294967301LL},
    {.name = "length of a missing file", .op = Op::length, .path = "missing", .result = 0, .error = kFileNotFound},
    {.name = "last write in 2000", .before = {{.name = "f", .modified = kY2k}}, .op = Op::lastModified, .path = "f",
     .result = kY2k},
    {.name = "last write 1 ms after 1970", .before = {{.name = "f", .modified = 1}}, .op = Op::lastModified,
     .path = "f", .result = 1},
    {.name = "last write before 1970", .before = {{.name = "f", .modified = -86400000LL}}, .op = Op::lastModified,
     .path = "f", .result = -86400000LL},
    {.name = "last write of a directory", .before = {{.name = "d", .kind = Kind::dir, .modified = kY2k}},
     .op = Op::lastModified, .path = "d", .result = kY2k},
    {.name = "last write of a missing file", .op = Op::lastModified, .path = "missing", .result = 0,
     .error = kFileNotFound},
    // ---- Attribute changes ----
    {.name = "set the last write", .before = {{.name = "f"}}, .op = Op::setLastModified, .path = "f", .arg = kY2k + 123,
     .result = 1, .after = {{.name = "f", .modified = kY2k + 123}}},
    {.name = "set the last write before 1970", .before = {{.name = "f"}}, .op = Op::setLastModified, .path = "f",
     .arg = -1500, .result = 1, .after = {{.name = "f", .modified = -1500}}},
    {.name = "set the last write of a directory", .before = {{.name = "d", .kind = Kind::dir}},
     .op = Op::setLastModified, .path = "d", .arg = kY2k, .result = 1,
     .after = {{.name = "d", .kind = Kind::dir, .modified = kY2k}}},
    {.name = "set the last write of a missing file", .op = Op::setLastModified, .path = "missing", .arg = kY2k,
     .result = 0, .error = kFileNotFound, .after = {{.name = "missing", .kind = Kind::absent}}},
    {.name = "set read-only", .before = {{.name = "f", .content = "x"}}, .op = Op::setReadOnly, .path = "f",
     .result = 1, .after = {{.name = "f", .content = "x", .readOnly = 1}}},
    {.name = "set read-only again", .before = {{.name = "f", .readOnly = 1}}, .op = Op::setReadOnly, .path = "f",
     .result = 1, .after = {{.name = "f", .readOnly = 1}}},
    {.name = "set read-only on a missing file", .op = Op::setReadOnly, .path = "missing", .result = 0,
     .error = kFileNotFound},
    {.name = "revoke writing", .before = {{.name = "f"}}, .op = Op::setPermission, .path = "f", .arg = 2,
     .enable = false, .result = 1, .after = {{.name = "f", .readOnly = 1}}},
    {.name = "grant writing", .before = {{.name = "f", .readOnly = 1}}, .op = Op::setPermission, .path = "f", .arg = 2,
     .enable = true, .result = 1, .after = {{.name = "f", .readOnly = 0}}},
    {.name = "revoke with code 0 acts on writing", .before = {{.name = "f"}}, .op = Op::setPermission, .path = "f",
     .arg = 0, .enable = false, .result = 1, .after = {{.name = "f", .readOnly = 1}}},
    {.name = "grant with code 8 acts on writing", .before = {{.name = "f", .readOnly = 1}}, .op = Op::setPermission,
     .path = "f", .arg = 8, .enable = true, .result = 1, .after = {{.name = "f", .readOnly = 0}}},
    {.name = "grant reading of a missing entry", .op = Op::setPermission, .path = "missing", .arg = 4, .enable = true,
     .result = 1},
    {.name = "revoke running changes nothing", .before = {{.name = "f"}}, .op = Op::setPermission, .path = "f",
     .arg = 1, .enable = false, .result = 0, .after = {{.name = "f", .readOnly = 0}}},
    {.name = "revoke writing of a missing entry", .op = Op::setPermission, .path = "missing", .arg = 2, .enable = false,
     .result = 0, .error = kFileNotFound},
    // ---- Name-space changes ----
    {.name = "create a file", .op = Op::createFileExclusively, .path = "f", .result = 1,
     .after = {{.name = "f", .content = ""}}},
    {.name = "create a file over a file", .before = {{.name = "f", .content = "old"}}, .op = Op::createFileExclusively,
     .path = "f", .result = 0, .after = {{.name = "f", .content = "old"}}},
    {.name = "create a file over a directory", .before = {{.name = "d", .kind = Kind::dir}},
     .op = Op::createFileExclusively, .path = "d", .result = 0, .after = {{.name = "d", .kind = Kind::dir}}},
    {.name = "create a file below a missing directory", .op = Op::createFileExclusively, .path = "missing/f",
     .result = 0, .error = kPathNotFound, .exception = kIOException},
    {.name = "create a directory", .op = Op::createDirectory, .path = "d", .result = 1,
     .after = {{.name = "d", .kind = Kind::dir}}},
    {.name = "create a directory over a directory", .before = {{.name = "d", .kind = Kind::dir}},
     .op = Op::createDirectory, .path = "d", .result = 0, .error = kAlreadyExists},
    {.name = "create a directory over a file", .before = {{.name = "f", .content = "x"}}, .op = Op::createDirectory,
     .path = "f", .result = 0, .error = kAlreadyExists, .after = {{.name = "f", .content = "x"}}},
    {.name = "create a directory below a missing one", .op = Op::createDirectory, .path = "missing/d", .result = 0,
     .error = kPathNotFound},
    {.name = "delete a file", .before = {{.name = "f"}}, .op = Op::remove, .path = "f", .result = 1,
     .after = {{.name = "f", .kind = Kind::absent}}},
    {.name = "delete a read-only file", .before = {{.name = "f", .readOnly = 1}}, .op = Op::remove, .path = "f",
     .result = 1, .after = {{.name = "f", .kind = Kind::absent}}},
    {.name = "delete a hidden file", .before = {{.name = "f", .hidden = true}}, .op = Op::remove, .path = "f",
     .result = 1, .after = {{.name = "f", .kind = Kind::absent}}},
    {.name = "delete an empty directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::remove, .path = "d",
     .result = 1, .after = {{.name = "d", .kind = Kind::absent}}},
    {.name = "delete a directory that is not empty",
     .before = {{.name = "d", .kind = Kind::dir}, {.name = "d/f", .content = "x"}}, .op = Op::remove, .path = "d",
     .result = 0, .error = kDirNotEmpty, .after = {{.name = "d", .kind = Kind::dir}, {.name = "d/f", .content = "x"}}},
    {.name = "delete a missing entry", .op = Op::remove, .path = "missing", .result = 0, .error = kFileNotFound},
    {.name = "rename a file", .before = {{.name = "a", .content = "A"}}, .op = Op::rename, .path = "a", .path2 = "b",
     .result = 1, .after = {{.name = "a", .kind = Kind::absent}, {.name = "b", .content = "A"}}},
    {.name = "rename a directory with its content",
     .before = {{.name = "d", .kind = Kind::dir}, {.name = "d/f", .content = "x"}}, .op = Op::rename, .path = "d",
     .path2 = "e", .result = 1, .after = {{.name = "d", .kind = Kind::absent}, {.name = "e/f", .content = "x"}}},
    {.name = "rename onto a file", .before = {{.name = "a", .content = "A"}, {.name = "b", .content = "B"}},
     .op = Op::rename, .path = "a", .path2 = "b", .result = 0, .error = kAlreadyExists,
     .after = {{.name = "a", .content = "A"}, {.name = "b", .content = "B"}}},
    {.name = "rename a missing entry", .op = Op::rename, .path = "missing", .path2 = "b", .result = 0,
     .error = kFileNotFound, .after = {{.name = "b", .kind = Kind::absent}}},
    {.name = "rename into a missing directory", .before = {{.name = "a", .content = "A"}}, .op = Op::rename,
     .path = "a", .path2 = "missing/b", .result = 0, .error = kPathNotFound, .after = {{.name = "a", .content = "A"}}},
    {.name = "copy a file", .before = {{.name = "a", .content = "A"}}, .op = Op::copy, .path = "a", .path2 = "b",
     .result = 1, .after = {{.name = "a", .content = "A"}, {.name = "b", .content = "A"}}},
    {.name = "copy onto a file", .before = {{.name = "a", .content = "A"}, {.name = "b", .content = "B"}},
     .op = Op::copy, .path = "a", .path2 = "b", .result = 0, .error = kFileExists,
     .after = {{.name = "a", .content = "A"}, {.name = "b", .content = "B"}}},
    {.name = "copy a missing file", .op = Op::copy, .path = "missing", .path2 = "b", .result = 0,
     .error = kFileNotFound, .after = {{.name = "b", .kind = Kind::absent}}},
    {.name = "copy a directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::copy, .path = "d",
     .path2 = "e", .result = 0, .after = {{.name = "e", .kind = Kind::absent}}},
    // ---- Listing ----
    {.name = "list an empty directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::list, .path = "d",
     .names = ""},
    {.name = "list three entries of every kind",
     .before = {{.name = "d", .kind = Kind::dir}, {.name = "d/file"}, {.name = "d/sub", .kind = Kind::dir},
                {.name = "d/hidden", .hidden = true}},
     .op = Op::list, .path = "d", .names = "file|sub|hidden"},
    {.name = "list names outside ASCII and the BMP",
     .before = {{.name = "d", .kind = Kind::dir}, {.name = "d/\xc3\xbc\xc3\x9f"},
                {.name = "d/\xe6\x97\xa5\xe6\x9c\xac"},
                {.name = "d/\xf0\x9f\x98\x80.txt"}, {.name = "d/.dot"}},
     .op = Op::list, .path = "d", .names = "\xc3\xbc\xc3\x9f|\xe6\x97\xa5\xe6\x9c\xac|\xf0\x9f\x98\x80.txt|.dot"},
    {.name = "list 40 entries, past two growths", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::list,
     .path = "d", .filler = 40, .names = "*"},
    {.name = "list a missing directory", .op = Op::list, .path = "missing", .listIsNull = true},
    {.name = "list a file", .before = {{.name = "f"}}, .op = Op::list, .path = "f", .listIsNull = true},
    // ---- One record of attributes ----
    {.name = "record of a file", .before = {{.name = "f", .content = "x"}}, .op = Op::recordWord, .path = "f",
     .result = 0},
    {.name = "record of a directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::recordWord,
     .path = "d", .result = 0x10},
    {.name = "record of a hidden read-only file", .before = {{.name = "f", .readOnly = 1, .hidden = true}},
     .op = Op::recordWord, .path = "f", .result = 3},
    {.name = "record length over 4 GiB", .before = {{.name = "f", .length = 4294967301LL}}, .op = Op::recordLength,
     .path = "f", .result = 4294967301LL},
    {.name = "record last write in 2000", .before = {{.name = "f", .modified = kY2k}}, .op = Op::recordWritten,
     .path = "f", .result = kY2k},
    {.name = "record last write before 1970", .before = {{.name = "f", .modified = -86400000LL}},
     .op = Op::recordWritten, .path = "f", .result = -86400000LL},
    {.name = "record of a missing entry", .op = Op::recordLength, .path = "missing", .result = -1,
     .error = kFileNotFound},
    {.name = "record below a missing directory", .op = Op::recordWord, .path = "missing/f", .result = -1,
     .error = kPathNotFound},
    // ---- Streams ----
    {.name = "read a file", .before = {{.name = "f", .content = "hello"}}, .op = Op::openInput, .path = "f",
     .read = "hello", .after = {{.name = "f", .content = "hello"}}},
    {.name = "read a missing file", .op = Op::openInput, .path = "missing", .error = kFileNotFound,
     .exception = kFileNotFoundException, .after = {{.name = "missing", .kind = Kind::absent}}},
    {.name = "read below a missing directory", .op = Op::openInput, .path = "missing/f", .error = kPathNotFound,
     .exception = kFileNotFoundException},
    {.name = "read a directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::openInput, .path = "d",
     .error = kAccessDenied, .exception = kFileNotFoundException},
    {.name = "update a file in place", .before = {{.name = "f", .content = "0123456789"}}, .op = Op::openOutput,
     .path = "f", .read = "0123456789", .written = "ab", .after = {{.name = "f", .content = "ab23456789"}}},
    {.name = "update a missing file", .op = Op::openOutput, .path = "missing", .error = kFileNotFound,
     .exception = kFileNotFoundException, .after = {{.name = "missing", .kind = Kind::absent}}},
    {.name = "append to a file", .before = {{.name = "f", .content = "0123456789"}}, .op = Op::openAppend, .path = "f",
     .written = "xy", .after = {{.name = "f", .content = "0123456789xy"}}},
    {.name = "append to a missing file", .op = Op::openAppend, .path = "missing", .error = kFileNotFound,
     .exception = kFileNotFoundException, .after = {{.name = "missing", .kind = Kind::absent}}},
    {.name = "append to a directory", .before = {{.name = "d", .kind = Kind::dir}}, .op = Op::openAppend, .path = "d",
     .error = kAccessDenied, .exception = kFileNotFoundException},
    {.name = "truncate a file", .before = {{.name = "f", .content = "0123456789"}}, .op = Op::openTruncate, .path = "f",
     .written = "new", .after = {{.name = "f", .content = "new"}}},
    {.name = "truncate a missing file, which makes it", .op = Op::openTruncate, .path = "f", .written = "new",
     .after = {{.name = "f", .content = "new"}}},
    {.name = "truncate below a missing directory", .op = Op::openTruncate, .path = "missing/f", .error = kPathNotFound,
     .exception = kFileNotFoundException},
};
// clang-format on

}  // namespace cases
