// The Wine host's file-system and stream cases: the shared table of cases.h on real files in a
// scratch directory, then what only Windows has: the arguments each transacted call is given, path
// forms and device names, the paging-file rule, long paths, the order of a listing, stream handles
// and the exception texts of Wine's FormatMessageW, and the transaction identifier.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cases.h"
#include "host.h"

using namespace host;
using standins::Call;

// Deletes depth first, because RemoveDirectoryW takes only an empty directory. A path that does
// not exist is left alone without complaint, so callers can use this to clear leftovers before
// they build. Failures are not reported; runFileCases() looks at the end whether the root is gone.
void host::removeTree(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // A read-only entry refuses deletion, so the attribute goes first. The choice between file and
    // directory below uses the word read before this change.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Without this test the recursion would enter the same directory again through "." and
            // climb to its parent through "..".
            if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        // The search holds the directory open, and RemoveDirectoryW cannot finish while it does.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// Creates the file or replaces an existing one. A negative length keeps the size of the content;
// any other value sets the size after the write. The content is measured with strlen, so it must
// not be null and ends at its first zero byte.
bool host::makeFile(const std::wstring& path, const char* content, long long length) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n;
    bool ok = WriteFile(h, content, static_cast<DWORD>(strlen(content)), &n, nullptr);
    if (length >= 0) {
        LARGE_INTEGER at;
        at.QuadPart = length;
        // Moves the position and ends the file there: "abc" with length 10 becomes ten bytes long.
        // The 64-bit call lets the table ask for files larger than 4 GB. After an earlier failure
        // the && skips both steps, but the handle is still closed.
        ok = ok && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    }
    CloseHandle(h);
    return ok;
}

namespace {

// Milliseconds from 1601, where FILETIME starts, to 1970, where Java time starts.
const long long kEpochOffsetMs = 11644473600000LL;

// The functions below share these three. runCase() and fixture() replace tx and self, so a new
// test has to call fixture(), or set them itself, before its first native.
std::wstring root;  // this run's scratch directory
Carrier* tx;        // the case's transaction
Object* self;       // a Vellis, the receiver and path host of the file-system natives

// Copies UTF-16 units one for one, which works because wchar_t has 16 bits on Windows; a surrogate
// pair stays a pair. The table's forward slashes turn into backslashes, so one table serves both
// systems.
std::wstring wide(const char* utf8) {
    std::u16string u = cases::utf16(utf8);
    std::wstring w(u.begin(), u.end());
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return w;
}

std::wstring in(const std::wstring& dir, const char* name) { return dir + L"\\" + wide(name); }

// Adds the offset before the cast to unsigned, so times from 1601 to 1970 come out right as well.
// One millisecond is 10000 ticks of 100 ns: Java time 0 gives 11644473600000 * 10000 =
// 116444736000000000, which is then split into its two halves.
FILETIME fileTime(long long javaMs) {
    ULONGLONG ticks = static_cast<ULONGLONG>(javaMs + kEpochOffsetMs) * 10000;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Divides before it subtracts, so what lies below the millisecond is dropped downwards on both
// sides of 1970. One tick before 1970, 116444735999999999 / 10000 is 11644473599999, and less the
// offset that is -1.
long long javaTime(const FILETIME& t) {
    return static_cast<long long>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000 -
           kEpochOffsetMs;
}

// Reads from the current position and does not rewind. It ends at the end of the file or at the
// first failed read, and returns what it has by then.
std::string readAll(HANDLE h) {
    std::string out;
    char buffer[256];
    DWORD n;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
}

void writeAll(HANDLE h, const char* text) {
    DWORD n = 0;
    EXPECT(WriteFile(h, text, static_cast<DWORD>(strlen(text)), &n, nullptr) && n == strlen(text),
           "cannot write through the stream's handle: %lu", GetLastError());
}

// Works in the order content, hidden, time, read-only. The time is set after the content because
// writing would move it.
void make(const std::wstring& dir, const cases::Entry& e) {
    std::wstring path = in(dir, e.name);
    bool ok = e.kind == cases::Kind::dir ? CreateDirectoryW(path.c_str(), nullptr)
                                         : makeFile(path, e.content ? e.content : "", e.length);
    EXPECT(ok, "cannot make %s: %lu", e.name, GetLastError());
    if (e.hidden) EXPECT(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN), "cannot hide %s", e.name);
    if (e.modified != LLONG_MIN) {
        // Share mode 7 allows others to read, write and delete. FILE_FLAG_BACKUP_SEMANTICS is what
        // lets CreateFileW open a directory, so one path serves both kinds of entry.
        HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        FILETIME t = fileTime(e.modified);
        EXPECT(h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, nullptr, &t), "cannot date %s", e.name);
        CloseHandle(h);
    }
    if (e.readOnly == 1) {
        // Adds one bit to the word in place, so an entry can be hidden and read-only at once.
        DWORD a = GetFileAttributesW(path.c_str());
        EXPECT(SetFileAttributesW(path.c_str(), a | FILE_ATTRIBUTE_READONLY), "cannot make %s read-only", e.name);
    }
}

// Compares an entry with the disk through plain, untransacted calls, after runCase() has
// committed. Null content, a readOnly of -1 and a modified of LLONG_MIN each mean that the
// property is not checked.
void check(const std::wstring& dir, const cases::Entry& e) {
    std::wstring path = in(dir, e.name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    bool exists = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    if (e.kind == cases::Kind::absent) {
        EXPECT(!exists, "%s is still there", e.name);
        return;
    }
    if (!exists) return fail("%s is missing", e.name);
    // The masked bit is 0 or 16; the double negation makes it a bool that can be compared with
    // another.
    EXPECT(!!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == (e.kind == cases::Kind::dir),
           "%s is of the wrong kind", e.name);
    if (e.content) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
        // A failed open gives a text of its own, so it shows as a mismatch even where an empty
        // file is wanted.
        std::string content = h != INVALID_HANDLE_VALUE ? readAll(h) : "<cannot open>";
        CloseHandle(h);
        EXPECT(content == e.content, "%s holds \"%s\", want \"%s\"", e.name, content.c_str(), e.content);
    }
    if (e.readOnly != -1)
        EXPECT(!!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == (e.readOnly == 1), "%s: read-only is %d", e.name,
               !!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY));
    if (e.modified != LLONG_MIN)
        EXPECT(javaTime(data.ftLastWriteTime) == e.modified, "%s was last written at %lld, want %lld", e.name,
               javaTime(data.ftLastWriteTime), e.modified);
}

// The names of an array the library returned, or none for null.
std::vector<std::wstring> names(Object* array, bool* isNull) {
    // Turns a returned array into strings and reports null apart from empty, since the table tells
    // the two apart.
    std::vector<std::wstring> out;
    auto* a = dynamic_cast<ObjectArray*>(array);
    *isNull = a == nullptr;
    // Something that is neither null nor an array must fail here, or it would pass for a null
    // listing.
    if (array && !a) fail("list returned something that is not an array");
    if (a) {
        EXPECT(a->cls->name == "[Ljava/lang/String;", "list returned a %s", a->cls->name.c_str());
        for (Object* o : a->items) {
            auto* s = dynamic_cast<String*>(o);
            EXPECT(s, "the array holds a null or a non-string");
            // A bad element gets a placeholder, so the remaining names are still read and the
            // count stays true.
            out.push_back(s ? s->text : L"<null>");
        }
    }
    return out;
}

// Gives the names in the table's order; runCase() sorts them together with the listing before it
// compares.
std::vector<std::wstring> expectedNames(const cases::Case& c) {
    std::vector<std::wstring> out;
    if (std::string(c.names) == "*") {
        char name[8];
        for (int i = 0; i < c.filler; ++i) out.push_back((std::snprintf(name, sizeof name, "f%02d", i), wide(name)));
    } else {
        std::string all = c.names;
        // Running up to and including size() keeps a last empty name: for "a|" the second round
        // starts at 2, equal to the size, and gives an empty string. An empty table entry gives no
        // names at all.
        for (size_t from = 0; !all.empty() && from <= all.size();) {
            size_t bar = all.find('|', from);
            if (bar == std::string::npos) bar = all.size();
            out.push_back(wide(all.substr(from, bar - from).c_str()));
            from = bar + 1;
        }
    }
    return out;
}

// Called for stream operations alone, so the default stands for the one that is left, truncate.
const char* streamNative(cases::Op op) {
    switch (op) {
        case cases::Op::openInput:
            return kOpenInput;
        case cases::Op::openOutput:
            return kOpenOutput;
        case cases::Op::openAppend:
            return kOpenAppend;
        default:
            return kOpenTruncate;
    }
}

Object* string(const std::wstring& s) { return vm().string(s); }
// Hands the transaction to callNative with the static type Object*, as the casts on the second
// File do.
Object* obj(Carrier* c) { return c; }

// Runs the case's native on dir; the answer as a number, or the names of a listing.
long long call(const cases::Case& c, const std::wstring& dir, std::vector<std::wstring>* listed, bool* isNull) {
    using cases::Op;
    File* f = file(in(dir, c.path));
    switch (c.op) {
        case Op::attributes:
            return callNative<jint>(kAttributes, self, obj(tx), f);
        case Op::access:
            // c.arg serves natives that take a jint and one that takes a jlong; the cast picks the
            // type that is passed.
            return callNative<jboolean>(kAccess, self, obj(tx), f, static_cast<jint>(c.arg));
        case Op::length:
            return callNative<jlong>(kLength, self, obj(tx), f);
        case Op::lastModified:
            return callNative<jlong>(kLastModified, self, obj(tx), f);
        case Op::setLastModified:
            return callNative<jboolean>(kSetLastModified, self, obj(tx), f, static_cast<jlong>(c.arg));
        case Op::setReadOnly:
            return callNative<jboolean>(kSetReadOnly, self, obj(tx), f);
        case Op::setPermission:
            return callNative<jboolean>(kSetPermission, self, obj(tx), f, static_cast<jint>(c.arg),
                                        static_cast<jboolean>(c.enable), static_cast<jboolean>(0));
        // The static native: the class stands in the receiver's place and the path goes in as a
        // string, so the File built above is not used.
        case Op::createFileExclusively:
            return callNative<jboolean>(kCreateFile, vellisClass, obj(tx), string(in(dir, c.path)));
        case Op::createDirectory:
            return callNative<jboolean>(kCreateDirectory, self, obj(tx), f);
        case Op::remove:
            return callNative<jboolean>(kDelete, self, obj(tx), f);
        case Op::rename:
            return callNative<jboolean>(kRename, self, obj(tx), f, static_cast<Object*>(file(in(dir, c.path2))));
        case Op::copy:
            return callNative<jboolean>(kCopy, self, obj(tx), f, static_cast<Object*>(file(in(dir, c.path2))));
        case Op::recordWord:
        case Op::recordLength:
        case Op::recordWritten: {
            auto* record = static_cast<ByteArray*>(callNative<Object*>(kRecord, self, obj(tx), f));
            // -1 is a null record, which a case may expect. The -2 below is a record of the wrong
            // size, which is kept apart and has already been counted as a failure.
            if (record == nullptr) return -1;
            if (record->bytes.size() != 36) {
                fail("the record has %d bytes, want 36", int(record->bytes.size()));
                return -2;
            }
            return cases::recordField(c.op, record->bytes.data());
        }
        case Op::list:
            *listed = names(callNative<Object*>(kList, self, obj(tx), f), isNull);
            return 0;
        default:
            return 0;
    }
}

// Narrows the 64-bit field to the width of a pointer, so a stored -1 reads as INVALID_HANDLE_VALUE
// in a 32-bit and in a 64-bit host.
HANDLE storedHandle(Object* stream) {
    Object* fd = descriptorOf(stream);
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd->fields[fdClass->field("handle", "J")].j));
}

// Opens a stream through its native and uses the stored handle directly, as the Java stream would.
// After a refused open both the exception and an untouched handle field are required.
void stream(const cases::Case& c, const std::wstring& dir) {
    Object* s = newStream(c.op == cases::Op::openInput ? inputStream : outputStream);
    const char* native = streamNative(c.op);
    callNative<void>(native, s, obj(tx), self, static_cast<Object*>(file(in(dir, c.path))));
    if (c.exception) {
        expectSystemError(native, c.exception, c.error);
        EXPECT(storedHandle(s) == INVALID_HANDLE_VALUE, "a failed open stored a handle");
        return;
    }
    expectPending(native, nullptr);
    HANDLE h = storedHandle(s);
    // Here the file is known by its handle alone; fd has to keep its -1, unlike on Linux, where
    // both fields hold the descriptor.
    EXPECT(descriptorOf(s)->fields[fdClass->field("fd", "I")].j == -1, "the open wrote FileDescriptor.fd");
    if (h == INVALID_HANDLE_VALUE) return fail("no handle stored");
    // Asks the system about the stored value, which shows that it is an open disk file and not
    // merely some number other than -1.
    EXPECT(GetFileType(h) == FILE_TYPE_DISK, "the stored value %p is no file handle", h);
    if (c.read) {
        std::string content = readAll(h);
        EXPECT(content == c.read, "the handle reads \"%s\", want \"%s\"", content.c_str(), c.read);
    }
    if (c.written) {
        // Rewinds before writing: an in-place stream then overwrites from byte 0, while a handle
        // opened with append access alone still writes at the end. The check of the file after the
        // commit shows which happened.
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        writeAll(h, c.written);
    }
    CloseHandle(h);
}

// Plays one case in a directory of its own, named by the index, so that nothing left by one case
// can meet the next. The transaction is begun after the starting files exist, and the result is
// checked on disk after commit and close.
void runCase(const cases::Case& c, int index) {
    std::wstring dir = root + L"\\case" + std::to_wstring(index);
    CreateDirectoryW(dir.c_str(), nullptr);
    for (const cases::Entry& e : c.before) {
        if (!e.name) break;
        make(dir, e);
    }
    char name[8];
    // The names have to match those expectedNames() makes for "*": f00, f01 and so on.
    for (int i = 0; i < c.filler; ++i)
        makeFile(in(dir, c.path) + L"\\" + wide((std::snprintf(name, sizeof name, "f%02d", i), name)), "");
    tx = begin();
    if (!tx) return;
    self = vm().make<Object>(vellisClass);

    if (cases::isStream(c.op)) {
        stream(c, dir);
    } else {
        std::vector<std::wstring> listed;
        bool isNull = false;
        // Clears what making the files may have left, so an old code is not taken for the
        // native's.
        SetLastError(0);
        long long result = call(c, dir, &listed, &isNull);
        // Uses the host's own record rather than GetLastError(), whose value any code run since
        // the native may have changed.
        DWORD error = errorAfterNative;
        if (c.exception) {
            expectSystemError(c.name, c.exception, c.error);
        } else {
            expectPending(c.name, nullptr);
            // A zero in the table means that the code is not checked.
            if (c.error) EXPECT(error == c.error, "last error %lu, want %u", error, c.error);
        }
        if (c.op == cases::Op::list) {
            EXPECT(isNull == c.listIsNull, "the listing is %snull", isNull ? "" : "not ");
            // For a null listing names() gives an empty vector, so an empty want lets the
            // comparison below serve both outcomes.
            std::vector<std::wstring> want = c.listIsNull ? std::vector<std::wstring>{} : expectedNames(c);
            // Order is not part of the shared table; listingOrderAndPatterns() checks it.
            std::sort(listed.begin(), listed.end());
            std::sort(want.begin(), want.end());
            EXPECT(listed == want, "listed %d names, want %d", int(listed.size()), int(want.size()));
        } else {
            EXPECT(result == c.result, "answered %lld, want %lld", result, c.result);
        }
    }
    // Commits also after a refused native, because the after entries describe the disk once the
    // transaction is over.
    callNative<jint>("Java_org_corvane_txf_KTM32_commit", ktm32, obj(tx));
    callNative<jint>("Java_org_corvane_txf_KTM32_close", ktm32, obj(tx));
    for (const cases::Entry& e : c.after) {
        if (!e.name) break;
        check(dir, e);
    }
    removeTree(dir);
}

void sharedCases() {
    int i = 0;
    for (const cases::Case& c : cases::kCases) {
        // The messages from inside a case need not name it, so a count that has moved is the sign
        // to print which case was playing.
        int before = failureCount();
        runCase(c, i++);
        if (failureCount() != before) std::printf("     in the shared case \"%s\"\n", c.name);
    }
    std::printf("     %d shared cases\n", i);
}

// ---- What each native hands Windows ----

// A fresh transaction and a scratch directory holding a file f (content "0123456789"), a
// read-only file ro and a directory d.
std::wstring fixture() {
    std::wstring dir = root + L"\\args";
    // The tests share this one directory name, so whatever an earlier one left is cleared first.
    removeTree(dir);
    CreateDirectoryW(dir.c_str(), nullptr);
    makeFile(dir + L"\\f", "0123456789");
    makeFile(dir + L"\\ro", "");
    SetFileAttributesW((dir + L"\\ro").c_str(), FILE_ATTRIBUTE_READONLY);
    CreateDirectoryW((dir + L"\\d").c_str(), nullptr);
    tx = begin();
    self = vm().make<Object>(vellisClass);
    // Throws away the calls recorded so far, so that the first count in a test starts from zero.
    standins::take();
    return dir;
}

std::string describe(const Call& c) {
    std::string s = c.fn + "(";
    for (const std::wstring& p : c.paths) s += "\"" + show(p) + "\", ";
    for (uintptr_t a : c.args) {
        char n[24];
        // Widened to 64 bits because uintptr_t has a different size in the two builds.
        std::snprintf(n, sizeof n, "0x%llx, ", static_cast<unsigned long long>(a));
        s += n;
    }
    return s + ")";
}

// One expected call: its function, paths, and the arguments that are not buffers (-1 is any).
struct Want {
    const char* fn;
    std::vector<std::wstring> paths;
    // Held as long long so that -1 can mean "any" without clashing with a flag word such as
    // 0xC0000000, which stays positive here.
    std::vector<long long> args;
};

void expectCalls(const char* what, const std::vector<Want>& want) {
    // take() returns the recorded calls and empties the record, so each check covers what happened
    // since the one before. Skipping a check after a native would add its calls to the next.
    std::vector<Call> got = standins::take();
    EXPECT(got.size() == want.size(), "%s made %d transacted calls, want %d", what, int(got.size()), int(want.size()));
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        // The lengths are compared first, and the loop below runs only while they agree; that
        // keeps the index k inside want[i].args.
        bool same =
            got[i].fn == want[i].fn && got[i].paths == want[i].paths && got[i].args.size() == want[i].args.size();
        for (size_t k = 0; same && k < got[i].args.size(); ++k)
            same = want[i].args[k] == -1 || static_cast<uintptr_t>(want[i].args[k]) == got[i].args[k];
        EXPECT(same, "%s call %d: %s", what, int(i), describe(got[i]).c_str());
    }
}

void argumentsOfEachCall() {
    std::wstring dir = fixture();
    const std::wstring f = dir + L"\\f", ro = dir + L"\\ro", d = dir + L"\\d";
    // Taken before setReadOnly and setPermission change the files, since the expected words below
    // are built from the old ones.
    const DWORD fAttributes = GetFileAttributesW(f.c_str()), roAttributes = GetFileAttributesW(ro.c_str());
    // GetFileAttributesTransactedW(path, GetFileExInfoStandard, record): the record is any buffer.
    auto read = [](const std::wstring& p) { return Want{"GetFileAttributesTransactedW", {p}, {0, -1}}; };

    callNative<jint>(kAttributes, self, obj(tx), file(f));
    expectCalls("getBooleanAttributes", {read(f)});
    callNative<jboolean>(kAccess, self, obj(tx), file(f), jint(2));
    expectCalls("checkAccess", {read(f)});
    callNative<jlong>(kLength, self, obj(tx), file(f));
    expectCalls("getLength", {read(f)});
    callNative<Object*>(kRecord, self, obj(tx), file(f));
    expectCalls("getAttributeRecord", {read(f)});
    // CreateFileTransactedW(path, access, share, security, disposition, flags, template, miniversion, extended)
    callNative<jlong>(kLastModified, self, obj(tx), file(f));
    // Access 0 is enough to read the times. The other values are share mode 7 (read, write,
    // delete), OPEN_EXISTING (3), and FILE_FLAG_BACKUP_SEMANTICS with FILE_ATTRIBUTE_NORMAL, the
    // first of which lets a directory be opened too.
    expectCalls("getLastModified", {{"CreateFileTransactedW", {f}, {0, 7, 0, 3, 0x02000080, 0, 0, 0}}});
    callNative<jboolean>(kSetLastModified, self, obj(tx), file(f), jlong(0));
    // The same open with GENERIC_WRITE and no sharing.
    expectCalls("setLastModified", {{"CreateFileTransactedW", {f}, {0x40000000, 0, 0, 3, 0x02000080, 0, 0, 0}}});
    callNative<jboolean>(kSetReadOnly, self, obj(tx), file(f));
    // The other attributes have to survive: a word of 0x20 must be written back as 0x21. The read
    // comes first because the new word is made from it.
    expectCalls("setReadOnly", {read(f), {"SetFileAttributesTransactedW", {f}, {fAttributes | 1}}});
    callNative<jboolean>(kSetPermission, self, obj(tx), file(ro), jint(2), jboolean(1), jboolean(0));
    // The reverse: bit 0 alone is cleared, so 0x21 goes back to 0x20.
    expectCalls("setPermission 2", {read(ro), {"SetFileAttributesTransactedW", {ro}, {roAttributes & ~1ul}}});
    for (jint code : {1, 4}) {
        // The path does not exist, which shows that the answer 0 for these codes does not depend
        // on the file. No call is recorded, not even a read of the attributes.
        jboolean r = callNative<jboolean>(kSetPermission, self, obj(tx), file(dir + L"\\missing"), code, jboolean(0),
                                          jboolean(1));
        EXPECT(r == 0, "revoking code %d answered %d", int(code), r);
        expectCalls("setPermission 1 and 4", {});
    }
    callNative<jboolean>(kCreateFile, vellisClass, obj(tx), string(dir + L"\\new"));
    // Disposition 1 is CREATE_NEW, which fails on a taken name instead of opening or emptying the
    // file. Share mode 3 lets others read and write.
    expectCalls("createFileExclusively",
                {{"CreateFileTransactedW", {dir + L"\\new"}, {0xC0000000, 3, 0, 1, 0x80, 0, 0, 0}}});
    callNative<jboolean>(kCreateDirectory, self, obj(tx), file(dir + L"\\e"));
    // There is no template directory; the null pointer is recorded as the text <null>.
    expectCalls("createDirectory", {{"CreateDirectoryTransactedW", {L"<null>", dir + L"\\e"}, {0}}});
    callNative<jboolean>(kRename, self, obj(tx), file(dir + L"\\new"), static_cast<Object*>(file(dir + L"\\moved")));
    // Flag 2 is MOVEFILE_COPY_ALLOWED. MOVEFILE_REPLACE_EXISTING is not set, so a rename onto an
    // existing name is refused.
    expectCalls("rename", {{"MoveFileTransactedW", {dir + L"\\new", dir + L"\\moved"}, {0, 0, 2}}});
    callNative<jboolean>(kCopy, self, obj(tx), file(f), static_cast<Object*>(file(dir + L"\\copied")));
    // 0x801 joins COPY_FILE_FAIL_IF_EXISTS (1) and COPY_FILE_COPY_SYMLINK (0x800): a taken target
    // is refused, and a link is copied as a link.
    expectCalls("copy", {{"CopyFileTransactedW", {f, dir + L"\\copied"}, {0, 0, 0, 0x801}}});
    callNative<jboolean>(kDelete, self, obj(tx), file(dir + L"\\moved"));
    // Attributes are set to 0 first, since a read-only file could not be deleted. The read that
    // follows decides between DeleteFile and RemoveDirectory.
    expectCalls("delete of a file", {{"SetFileAttributesTransactedW", {dir + L"\\moved"}, {0}},
                                     read(dir + L"\\moved"),
                                     {"DeleteFileTransactedW", {dir + L"\\moved"}, {}}});
    callNative<jboolean>(kDelete, self, obj(tx), file(dir + L"\\e"));
    expectCalls("delete of a directory", {{"SetFileAttributesTransactedW", {dir + L"\\e"}, {0}},
                                          read(dir + L"\\e"),
                                          {"RemoveDirectoryTransactedW", {dir + L"\\e"}, {}}});
    // FindFirstFileTransactedW(pattern, FindExInfoStandard, record, FindExSearchNameMatch, filter, flags)
    callNative<Object*>(kList, self, obj(tx), file(d));
    // The attributes are read first to see that the path is a directory; then the search starts
    // with the pattern for all names.
    expectCalls("list", {read(d), {"FindFirstFileTransactedW", {d + L"\\*"}, {0, -1, 0, 0, 0}}});

    // The modes: input reads, output updates in place, append writes only at the end, truncate
    // makes the file anew.
    struct Mode {
        const char* native;
        Class* cls;
        // Disposition 3 opens an existing file and 2 creates one or empties the old. Append asks
        // for FILE_APPEND_DATA without general write access, so the system itself puts each write
        // at the end. Truncate stands last because it empties f.
        long long access, disposition;
    } modes[] = {{kOpenInput, inputStream, 0x80000000, 3},
                 {kOpenOutput, outputStream, 0xC0000000, 3},
                 {kOpenAppend, outputStream, FILE_APPEND_DATA, 3},
                 {kOpenTruncate, outputStream, 0x40000000, 2}};
    for (const Mode& m : modes) {
        Object* s = newStream(m.cls);
        callNative<void>(m.native, s, obj(tx), self, static_cast<Object*>(file(f)));
        expectPending(m.native, nullptr);
        std::vector<Call> calls = standins::take();
        EXPECT(calls.size() == 1 && calls[0].paths == std::vector<std::wstring>{f} &&
                   calls[0].args ==
                       (std::vector<uintptr_t>{uintptr_t(m.access), 3, 0, uintptr_t(m.disposition), 0x80, 0, 0, 0}),
               "%s: %s", m.native, calls.empty() ? "no call" : describe(calls[0]).c_str());
        // The handle Windows opened, sign-extended, is what the descriptor holds.
        HANDLE h = storedHandle(s);
        // Compares the stored value with the result recorded for the call, at full pointer width,
        // so a handle cut short or extended wrongly would show.
        EXPECT(!calls.empty() && reinterpret_cast<uintptr_t>(h) == calls[0].result, "%s stored %p, opened %p", m.native,
               h, calls.empty() ? nullptr : reinterpret_cast<void*>(calls[0].result));
        // The Java side reads it back and closes it through these two.
        jlong value = callNative<jlong>(kStoredHandle, inputStream, descriptorOf(s));
        EXPECT(value == static_cast<jlong>(reinterpret_cast<intptr_t>(h)), "storedHandle gave %lld", (long long)value);
        callNative<void>(kCloseStoredHandle, inputStream, value);
        DWORD flags;
        // Windows refuses information about a handle that is no longer open, so the failure of
        // this call is the sign that the close worked.
        EXPECT(!GetHandleInformation(h, &flags), "closeStoredHandle left %p open", h);
    }
    // Without a descriptor the answer is -1, the same value as an invalid handle. The close that
    // follows is given that -1 and has to return without harm; it has no answer to check.
    jlong none = callNative<jlong>(kStoredHandle, inputStream, static_cast<Object*>(nullptr));
    EXPECT(none == -1, "storedHandle of no descriptor gave %lld", (long long)none);
    callNative<void>(kCloseStoredHandle, inputStream, jlong(-1));
    removeTree(dir);
}

// The conversions to the tick: a Java time becomes exactly its FILETIME, and reading drops what
// lies below the millisecond.
void timeConversions() {
    std::wstring dir = fixture();
    const std::wstring f = dir + L"\\f";
    // Midnight of 1 January 2000: (946684800000 + 11644473600000) * 10000.
    const ULONGLONG y2kTicks = 125911584000000000ULL;
    auto ticksOnDisk = [&] {
        // Reads the time with a plain call, so the library's own conversion is not used to judge
        // itself.
        WIN32_FILE_ATTRIBUTE_DATA data;
        GetFileAttributesExW(f.c_str(), GetFileExInfoStandard, &data);
        return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    };
    struct Set {
        jlong time;
        // The third row adds 123 ms, which has to appear as exactly 1230000 ticks.
        ULONGLONG ticks;
    } sets[] = {{0, 116444736000000000ULL}, {946684800000LL, y2kTicks}, {946684800123LL, y2kTicks + 1230000}};
    for (const Set& s : sets) {
        EXPECT(callNative<jboolean>(kSetLastModified, self, obj(tx), file(f), s.time) == 1, "setLastModified(%lld)",
               (long long)s.time);
        EXPECT(ticksOnDisk() == s.ticks, "setLastModified(%lld) wrote %llu ticks, want %llu", (long long)s.time,
               ticksOnDisk(), s.ticks);
    }
    struct Get {
        ULONGLONG ticks;
        // The middle row lies 0.9999 ms after the first and must read as the same millisecond; one
        // tick more and the answer moves on by one.
        jlong time;
    } gets[] = {{y2kTicks, 946684800000LL}, {y2kTicks + 9999, 946684800000LL}, {y2kTicks + 10000, 946684800001LL}};
    for (const Get& g : gets) {
        HANDLE h = CreateFileW(f.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
        FILETIME t{static_cast<DWORD>(g.ticks), static_cast<DWORD>(g.ticks >> 32)};
        SetFileTime(h, nullptr, nullptr, &t);
        CloseHandle(h);
        jlong got = callNative<jlong>(kLastModified, self, obj(tx), file(f));
        EXPECT(got == g.time, "%llu ticks read as %lld, want %lld", g.ticks, (long long)got, (long long)g.time);
    }
    removeTree(dir);
}

// A carriage of two bytes is a handle whose high bytes stay all ones: passed on, sign-extended.
void shortCarriageIsPassedOn() {
    std::wstring dir = fixture();
    // The bytes are in little-endian order, so 34 12 gives 0x1234 below two bytes of ones:
    // 0xFFFF1234.
    Carrier* two = carrier(txClass, {0x34, 0x12}, 2);
    standins::expectTransaction(handleOf(0xFFFF1234));
    jint r = callNative<jint>(kAttributes, self, obj(two), file(dir + L"\\f"));
    // 3 is 1 for "exists" plus 2 for "a regular file", as java.io.FileSystem counts them.
    EXPECT(r == 3, "getBooleanAttributes answered %d", int(r));
    EXPECT(standins::take().size() == 1, "the handle did not reach Windows");
    removeTree(dir);
}

// ---- Path forms, device names, the paging file, long paths ----

void pathForms() {
    std::wstring dir = fixture();
    std::wstring f = dir + L"\\f", slashed = f;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    // The drive-relative, rooted and relative forms below mean something only against a current
    // directory. It is changed back before the tree is removed, because a current directory cannot
    // be deleted.
    SetCurrentDirectoryW(dir.c_str());
    // Taking the first two characters for the drive relies on a temporary directory with a drive
    // letter, such as C:.
    const std::wstring forms[] = {
        f,
        slashed,
        L"\\\\?\\" + f,
        L"\\\\.\\" + f,
        f.substr(0, 2) + L"f",       // drive-relative: the current directory of that drive
        f.substr(2),                 // rooted, without a drive
        L"f",                        // relative
        f + L".",                    // a trailing dot, which Windows drops
        f + L"  ",                   // trailing spaces, likewise
        L"\\\\localhost\\share\\f",  // UNC: no such share under Wine
        L"\\\\?\\UNC\\localhost\\share\\f",
        dir + L"\\missing",
    };
    for (const std::wstring& form : forms) {
        // The wanted answer is measured and not written down: a plain call on the same form says
        // whether it exists and with which code it fails. The table therefore holds wherever the
        // share or the missing file gives another error.
        WIN32_FILE_ATTRIBUTE_DATA data;
        bool exists = GetFileAttributesExW(form.c_str(), GetFileExInfoStandard, &data);
        DWORD error = exists ? 0 : GetLastError();
        jint r = callNative<jint>(kAttributes, self, obj(tx), file(form));
        std::vector<Call> calls = standins::take();
        // Exactly one call with the unchanged text shows that the library leaves the reading of
        // slashes, dots and spaces to Windows.
        EXPECT(calls.size() == 1 && calls[0].paths[0] == form, "%s was not passed on as it is", show(form).c_str());
        EXPECT(r == (exists ? 3 : 0), "%s answered %d; Windows says %s", show(form).c_str(), int(r),
               exists ? "it exists" : "it does not");
        if (!exists)
            EXPECT(errorAfterNative == error, "%s: last error %lu, want %lu", show(form).c_str(), errorAfterNative,
                   error);
        std::printf("     %-50s %d%s\n", show(form).c_str(), int(r),
                    exists ? "" : (" (error " + std::to_string(error) + ")").c_str());
    }
    // Out of the scratch tree, which goes at the end of the run.
    SetCurrentDirectoryW(L"C:\\");
    removeTree(dir);
}

// Checks the device screen of getBooleanAttributes from both sides: names it must answer with 0 by
// itself, and near misses it must ask Windows about.
void deviceNames() {
    std::wstring dir = fixture();
    // Wine's GetFullPathNameW turns these into \\.\NAME, which the library knows as devices and
    // does not ask about.
    for (const wchar_t* name :
         {L"CON", L"con", L"Nul", L"aux", L"PRN", L"COM1", L"com9", L"LPT1", L"Lpt9", L"C:\\x\\nul", L"C:\\x\\COM5"}) {
        // The rows mix upper and lower case, and two of them have a directory in front, so neither
        // may matter to the match.
        jint r = callNative<jint>(kAttributes, self, obj(tx), file(name));
        EXPECT(r == 0, "getBooleanAttributes(%s) answered %d", show(name).c_str(), int(r));
        std::vector<Call> calls = standins::take();
        EXPECT(calls.empty(), "getBooleanAttributes asked Windows about the device %s", show(name).c_str());
    }
    // Not devices: asked like any path (COM0 and LPT10 are no device names, C:\ab has no prefix).
    for (const wchar_t* name : {L"COM0", L"LPT10", L"COM", L"CONX", L"C:\\ab"}) {
        // The answers are not looked at, since these paths need not exist; what counts is the one
        // call.
        callNative<jint>(kAttributes, self, obj(tx), file(name));
        EXPECT(standins::take().size() == 1, "getBooleanAttributes did not ask Windows about %s", show(name).c_str());
    }
    // The other queries have no device screen.
    callNative<jboolean>(kAccess, self, obj(tx), file(L"NUL"), jint(4));
    callNative<jlong>(kLength, self, obj(tx), file(L"NUL"));
    callNative<jlong>(kLastModified, self, obj(tx), file(L"NUL"));
    // Counts the three queries together, so one that answered by itself would leave the number
    // short.
    EXPECT(standins::take().size() == 3, "checkAccess, getLength and getLastModified must ask about NUL");
    // Where Windows versions differ (a device name with an extension), Wine's answer is shown.
    for (const wchar_t* name : {L"con.txt", L"NUL "}) {
        jint r = callNative<jint>(kAttributes, self, obj(tx), file(name));
        // Shown and not checked. take() also empties the record for the next name.
        std::printf("     %s: %d, %s\n", show(name).c_str(), int(r),
                    standins::take().empty() ? "a device" : "asked of Windows");
    }
    removeTree(dir);
}

void pagingFile() {
    std::wstring dir = fixture();
    // With a sharing violation, a path that ends in pagefile.sys in any case answers 3, a regular
    // file. Any other answers 1, which says that it exists and no more. The end of the text
    // decides, not the last component: mypagefile.sys counts, pagefile.sys.bak does not.
    struct Row {
        const wchar_t* path;
        jint want;
    } rows[] = {{L"C:\\pagefile.sys", 3},
                {L"C:\\x\\PageFile.SYS", 3},
                {L"mypagefile.sys", 3},
                {L"C:\\pagefile.sys.bak", 1},
                {L"C:\\busy", 1}};
    for (const Row& row : rows) {
        // Makes the next call of this function fail with the given code, so the paths need not
        // exist and no file has to be held open.
        standins::failNext("GetFileAttributesTransactedW", ERROR_SHARING_VIOLATION);
        jint r = callNative<jint>(kAttributes, self, obj(tx), file(row.path));
        EXPECT(r == row.want, "%s held open elsewhere answered %d, want %d", show(row.path).c_str(), int(r),
               int(row.want));
        // The answer says that the file exists, yet the code of the failed read is still left for
        // the caller.
        EXPECT(errorAfterNative == ERROR_SHARING_VIOLATION, "%s: last error %lu", show(row.path).c_str(),
               errorAfterNative);
    }
    // The rule belongs to the sharing violation alone: with another code even the paging file's
    // own path answers 0.
    standins::failNext("GetFileAttributesTransactedW", ERROR_ACCESS_DENIED);
    EXPECT(callNative<jint>(kAttributes, self, obj(tx), file(L"C:\\pagefile.sys")) == 0, "access denied is no answer");
    removeTree(dir);
}

void longPaths() {
    std::wstring dir = fixture();
    // Deeper than MAX_PATH, written with \\?\ as Windows needs; the library adds no limit of its own.
    std::wstring deep = L"\\\\?\\" + dir;
    for (int i = 0; i < 30; ++i) {
        // Each level adds ten units, a backslash and nine characters such as level-100, so thirty
        // levels add 300 and pass the 260 of MAX_PATH whatever the base.
        deep += L"\\level-" + std::to_wstring(100 + i);
        CreateDirectoryW(deep.c_str(), nullptr);
    }
    std::printf("     a directory path of %d units\n", int(deep.size()));
    // 5 is 1 for "exists" plus 4 for "a directory".
    EXPECT(callNative<jint>(kAttributes, self, obj(tx), file(deep)) == 5, "the deep directory is not one");
    EXPECT(callNative<jboolean>(kCreateFile, vellisClass, obj(tx), string(deep + L"\\f")) == 1, "cannot create in it");
    bool isNull;
    std::vector<std::wstring> listed = names(callNative<Object*>(kList, self, obj(tx), file(deep)), &isNull);
    EXPECT(listed == std::vector<std::wstring>{L"f"}, "the deep listing has %d names", int(listed.size()));
    Object* s = newStream(inputStream);
    callNative<void>(kOpenInput, s, obj(tx), self, static_cast<Object*>(file(deep + L"\\f")));
    expectPending(kOpenInput, nullptr);
    // An open handle would keep the file, and with it the whole tree, from being removed.
    CloseHandle(storedHandle(s));

    // A name of 255 units is the longest a component may have; it comes back whole.
    std::wstring longest(255, L'n');
    EXPECT(callNative<jboolean>(kCreateFile, vellisClass, obj(tx), string(dir + L"\\d\\" + longest)) == 1,
           "cannot create a name of 255 units");
    listed = names(callNative<Object*>(kList, self, obj(tx), file(dir + L"\\d")), &isNull);
    EXPECT(listed == std::vector<std::wstring>{longest}, "the name of 255 units did not come back whole");
    // One more is refused by the file system, and the exception carries the creation's own code.
    standins::take();
    callNative<jboolean>(kCreateFile, vellisClass, obj(tx), string(dir + L"\\d\\" + longest + L"n"));
    std::vector<Call> calls = standins::take();
    // The code is taken from the recorded call and not fixed here, so the test follows whatever
    // the file system under it answers.
    DWORD code = calls.empty() ? 0 : calls[0].error;
    std::printf("     a name of 256 units: error %lu\n", code);
    EXPECT(code != 0, "a name of 256 units was created");
    // These two codes mean a taken name, which createFileExclusively reports as false without an
    // exception. Any other code has to arrive inside an IOException.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
        expectPending(kCreateFile, nullptr);
    else if (code)
        expectSystemError(kCreateFile, "java/io/IOException", code);
    removeTree(dir);
}

// ---- Listings ----

void listingOrderAndPatterns() {
    std::wstring dir = fixture();
    std::wstring big = dir + L"\\big";
    CreateDirectoryW(big.c_str(), nullptr);
    // 7919 has no factor in common with 1000, so the forty names differ and are made out of order:
    // 0, 919, 838 and so on. A listing in order of creation would then not look like a sorted one.
    for (int i = 0; i < 40; ++i) makeFile(big + L"\\" + std::to_wstring((i * 7919) % 1000), "");
    CreateDirectoryW((big + L"\\sub").c_str(), nullptr);
    // Begins like "..", but is an ordinary name and has to stay in the listing.
    makeFile(big + L"\\...x", "");
    // The order is the search's own: the host's plain search, without "." and "..".
    std::vector<std::wstring> want;
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW((big + L"\\*").c_str(), FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
    do {
        std::wstring n = found.cFileName;
        if (n != L"." && n != L"..") want.push_back(n);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    bool isNull;
    std::vector<std::wstring> listed = names(callNative<Object*>(kList, self, obj(tx), file(big)), &isNull);
    // Compared unsorted, since the order is the point here.
    EXPECT(listed == want, "the listing of %d names is not in the search's order (%d names)", int(listed.size()),
           int(want.size()));
    // Forgets the calls of the listing above, so that each row finds just its own two.
    standins::take();

    // The pattern: "\*" appended, or "*" alone after a root; trailing spaces cut before it, while the
    // directory test sees the path as given.
    struct Row {
        // Neither a doubled backslash nor a bare drive is tidied up: a path that already ends in a
        // backslash gets another one before the star, while C: gets the star directly.
        std::wstring path, pattern;
    } rows[] = {{big + L"\\", big + L"\\\\*"},
                {big + L"   ", big + L"\\*"},
                {L"C:\\", L"C:\\*"},
                {L"C:", L"C:*"},
                {L"\\", L"\\*"}};
    for (const Row& row : rows) {
        Object* array = callNative<Object*>(kList, self, obj(tx), file(row.path));
        std::vector<Call> calls = standins::take();
        // The first call is the directory test and carries the path as given, spaces included; the
        // second is the search and carries the pattern.
        bool ok = calls.size() == 2 && calls[0].paths[0] == row.path && calls[1].paths[0] == row.pattern;
        EXPECT(ok, "list(\"%s\") made %s", show(row.path).c_str(),
               calls.empty() ? "no call"
                             : (describe(calls.back()) + " error " + std::to_string(calls.back().error)).c_str());
        EXPECT(array != nullptr, "list(\"%s\") gave null", show(row.path).c_str());
        for (const std::wstring& n : names(array, &isNull)) EXPECT(n != L"." && n != L"..", "\".\" or \"..\" listed");
    }
    // A directory without even "." and ".." (a search that finds nothing) is empty, not absent.
    standins::failNext("FindFirstFileTransactedW", ERROR_FILE_NOT_FOUND);
    Object* empty = callNative<Object*>(kList, self, obj(tx), file(big));
    // names() has to run first, because it sets the isNull that the second half reads; &&
    // guarantees that order.
    EXPECT(names(empty, &isNull).empty() && !isNull, "a search that finds nothing gave %s", isNull ? "null" : "names");
    standins::failNext("FindFirstFileTransactedW", ERROR_ACCESS_DENIED);
    // A search that was refused says nothing about the content, so the answer is null and not an
    // empty array.
    EXPECT(callNative<Object*>(kList, self, obj(tx), file(big)) == nullptr, "a refused search gave an array");
    removeTree(dir);
}

// ---- Streams: Wine's texts, and the codes only Windows gives ----

void streamFailures() {
    std::wstring dir = fixture();
    // The class thrown depends on the native as well as on the code. Too many open files is an
    // IOException in all four modes, while 6832 is a FileNotFoundException for input and an
    // IOException for the three outputs.
    struct Row {
        const char* native;
        Class* cls;
        DWORD code;
        const char* thrown;
    } rows[] = {
        {kOpenInput, inputStream, ERROR_TOO_MANY_OPEN_FILES, "java/io/IOException"},
        {kOpenOutput, outputStream, ERROR_TOO_MANY_OPEN_FILES, "java/io/IOException"},
        {kOpenAppend, outputStream, ERROR_TOO_MANY_OPEN_FILES, "java/io/IOException"},
        {kOpenTruncate, outputStream, ERROR_TOO_MANY_OPEN_FILES, "java/io/IOException"},
        {kOpenInput, inputStream, 6832, "java/io/FileNotFoundException"},
        {kOpenOutput, outputStream, 6832, "java/io/IOException"},
        {kOpenAppend, outputStream, 6832, "java/io/IOException"},
        {kOpenTruncate, outputStream, 6832, "java/io/IOException"},
        {kOpenOutput, outputStream, ERROR_SHARING_VIOLATION, "java/io/FileNotFoundException"},
    };
    for (const Row& r : rows) {
        // The file f exists and can be opened, so the planted code is the one reason for the
        // failure.
        standins::failNext("CreateFileTransactedW", r.code);
        Object* s = newStream(r.cls);
        callNative<void>(r.native, s, obj(tx), self, static_cast<Object*>(file(dir + L"\\f")));
        expectSystemError(r.native, r.thrown, r.code);
        // A failed open must not leave a value that a later close on the Java side would take for
        // its handle.
        EXPECT(storedHandle(s) == INVALID_HANDLE_VALUE, "%s stored a handle after failing", r.native);
    }
    // Printed for the reader and not checked, since the text belongs to the system.
    std::printf("     Wine's text for 6832: \"%s\"\n", show(systemErrorMessage(6832)).c_str());
    removeTree(dir);
}

// createFileExclusively: a refusal over a plain directory is a taken name; over anything else an
// IOException with the creation's code, whatever the attribute read says.
void exclusiveCreationRefused() {
    std::wstring dir = fixture();
    CreateDirectoryW((dir + L"\\hidden").c_str(), nullptr);
    // Differs from d in this one attribute, yet it is no longer a plain directory and has to
    // throw.
    SetFileAttributesW((dir + L"\\hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
    struct Row {
        const wchar_t* name;
        bool throws;
    } rows[] = {{L"d", false}, {L"hidden", true}, {L"f", true}, {L"missing", true}};
    for (const Row& r : rows) {
        // The planted failure hits the creation and leaves the attribute read that follows to the
        // real file system. For "missing" that read fails too, and the exception must still carry
        // ERROR_ACCESS_DENIED from the creation.
        standins::failNext("CreateFileTransactedW", ERROR_ACCESS_DENIED);
        jboolean made = callNative<jboolean>(kCreateFile, vellisClass, obj(tx), string(dir + L"\\" + r.name));
        // Whether or not it throws, the native answers 0, since nothing was made.
        EXPECT(made == 0, "%s: created", show(r.name).c_str());
        if (r.throws)
            expectSystemError(kCreateFile, "java/io/IOException", ERROR_ACCESS_DENIED);
        else
            expectPending(kCreateFile, nullptr);
    }
    removeTree(dir);
}

// ---- The transaction identifier ----

void transactionId() {
    tx = begin();
    // The identifier is written as eleven lower-case hex numbers joined by dashes, without leading
    // zeros: 0x01234567 becomes 1234567, a byte 0x00 becomes 0, and each of the last eight bytes
    // stands alone. It is therefore not the usual form of a GUID.
    struct Row {
        GUID id;
        const wchar_t* text;
    } rows[] = {
        {{0x01234567, 0x89AB, 0xCDEF, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
         L"1234567-89ab-cdef-0-11-22-33-44-55-66-77"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, L"0-0-0-0-0-0-0-0-0-0-0"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         L"ffffffff-ffff-ffff-ff-ff-ff-ff-ff-ff-ff-ff"},
    };
    for (const Row& r : rows) {
        standins::giveTransactionId(r.id);
        auto* s =
            dynamic_cast<String*>(callNative<Object*>("Java_org_corvane_txf_KTM32_getTransactionId", ktm32, obj(tx)));
        EXPECT(s && s->text == r.text, "the identifier reads \"%s\", want \"%s\"", s ? show(s->text).c_str() : "null",
               show(r.text).c_str());
        // Emptying the record on each round lets every row be counted by itself.
        EXPECT(standins::take().size() == 1, "GetTransactionId was not asked once");
    }
    standins::failNext("GetTransactionId", ERROR_INVALID_HANDLE);
    Object* none = callNative<Object*>("Java_org_corvane_txf_KTM32_getTransactionId", ktm32, obj(tx));
    // On failure the answer is null and the code stays for the caller.
    EXPECT(none == nullptr && errorAfterNative == ERROR_INVALID_HANDLE, "a failed GetTransactionId gave %p, error %lu",
           static_cast<void*>(none), errorAfterNative);
    callNative<jint>("Java_org_corvane_txf_KTM32_close", ktm32, obj(tx));
}

// Every file-system native on a transaction object without a handle: the failure answer, no path
// resolved, no call of Windows.
void fileNativesOnEmptyCarriage() {
    // Four bytes of ones make -1, the invalid handle, which the natives have to recognise before
    // they do anything else.
    Carrier* empty = carrier(txClass, {0xFF, 0xFF, 0xFF, 0xFF}, 4);
    self = vm().make<Object>(vellisClass);
    File* f = file(root);
    // Set to zero here because earlier tests have resolved paths; the check at the end wants none
    // added by the natives below.
    pathCalls = 0;
    EXPECT(callNative<jint>(kAttributes, self, obj(empty), f) == 0, "getBooleanAttributes");
    EXPECT(callNative<jboolean>(kAccess, self, obj(empty), f, jint(4)) == 0, "checkAccess");
    EXPECT(callNative<jlong>(kLength, self, obj(empty), f) == 0, "getLength");
    EXPECT(callNative<jlong>(kLastModified, self, obj(empty), f) == 0, "getLastModified");
    EXPECT(callNative<jboolean>(kSetLastModified, self, obj(empty), f, jlong(1)) == 0, "setLastModified");
    EXPECT(callNative<jboolean>(kSetReadOnly, self, obj(empty), f) == 0, "setReadOnly");
    EXPECT(callNative<jboolean>(kSetPermission, self, obj(empty), f, jint(4), jboolean(1), jboolean(0)) == 0,
           "setPermission");
    // This native gets its path as a string and not through a File, so it stands apart from the
    // count of resolved paths; the empty record of calls covers it.
    EXPECT(callNative<jboolean>(kCreateFile, vellisClass, obj(empty), string(root)) == 0, "createFileExclusively");
    EXPECT(callNative<jboolean>(kCreateDirectory, self, obj(empty), f) == 0, "createDirectory");
    EXPECT(callNative<jboolean>(kDelete, self, obj(empty), f) == 0, "delete");
    EXPECT(callNative<jboolean>(kRename, self, obj(empty), f, static_cast<Object*>(f)) == 0, "rename");
    EXPECT(callNative<jboolean>(kCopy, self, obj(empty), f, static_cast<Object*>(f)) == 0, "copy");
    EXPECT(callNative<Object*>(kList, self, obj(empty), f) == nullptr, "list");
    EXPECT(pathCalls == 0, "a path was resolved %d times", pathCalls);
    EXPECT(standins::take().empty(), "Windows was asked");
}

// On Windows the JVM may overwrite the thread's last-error value between natives, so the reason
// native says it has none: -1, whatever the last failure was.
void lastErrorIsNotKept() {
    // Plants a code, so a native that merely passed on GetLastError() would answer 2 instead of
    // -1.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT(callNative<jint>("Java_org_corvane_txf_Vellis_lastError", vellisClass) == -1, "lastError gave a code");
}

// Nor does KTM say which path a failure is about: the path native answers null, and asks nothing
// of the JVM (the strict table would fail any call).
void lastFailurePathIsNotKnown() {
    // A failure is planted here too, so null is the answer even right after one and not just on a
    // fresh thread.
    SetLastError(ERROR_ALREADY_EXISTS);
    EXPECT(callNative<Object*>("Java_org_corvane_txf_Vellis_lastFailurePath", vellisClass) == nullptr,
           "lastFailurePath gave a path");
    EXPECT(standins::take().empty(), "Windows was asked");
}

}  // namespace

// Makes the scratch root that the tests write into, runs them one after another and removes the
// root. The tests share globals and the record of calls, so they cannot run side by side.
void runFileCases() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The pointer width and the process number are part of the name, so a 32-bit and a 64-bit host
    // can run at the same time without sharing files.
    root = std::wstring(temp) + L"vellis-host-" + std::to_wstring(sizeof(void*) * 8) + L"-" +
           std::to_wstring(GetCurrentProcessId());
    // Process numbers come round again, so a directory left by an earlier run may have this very
    // name.
    removeTree(root);
    CreateDirectoryW(root.c_str(), nullptr);
    run("shared cases (cases.h)", sharedCases);
    run("the arguments of each transacted call", argumentsOfEachCall);
    run("time conversions to the tick", timeConversions);
    run("a short carriage is passed on", shortCarriageIsPassedOn);
    run("path forms", pathForms);
    run("device names", deviceNames);
    run("the paging-file rule", pagingFile);
    run("long paths and names", longPaths);
    run("listing order and search patterns", listingOrderAndPatterns);
    run("stream failures and their texts", streamFailures);
    run("createFileExclusively refused", exclusiveCreationRefused);
    run("getTransactionId", transactionId);
    run("file-system natives on an empty carriage", fileNativesOnEmptyCarriage);
    run("lastError on Windows", lastErrorIsNotKept);
    run("lastFailurePath on Windows", lastFailurePathIsNotKnown);
    removeTree(root);
    // Also catches what a test forgot: a handle still open in the tree, or a current directory
    // inside it, would keep the root from going away.
    EXPECT(GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES, "the scratch directory is left behind");
}
