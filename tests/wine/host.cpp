// Windows test host: loads Vellis.dll, routes the transaction and transacted Win32 functions it
// imports to stand-ins, and calls every native it exports against the stand-in JVM of jvm.h, on i686 checking
// the stdcall convention of each call. Usage: host <path of Vellis.dll>.
//
// What this proves: the Windows build of native/ (16-bit wchar_t, 32-bit long, stdcall on i686, the
// real HANDLE, WIN32_FIND_DATAW and FILETIME layouts, mingw-w64's headers) calls each Win32 function
// with the arguments it must, hands Windows' own results and last-error values on unchanged, and
// turns them into the Java answers and exceptions that the Linux build gives for the same case
// (cases.h); Wine's own GetFullPathNameW, FormatMessageW, FindNextFileW, GetFileTime and SetFileTime
// run as they are. The JNI table holds the library to the rules a JVM does not forgive, and each
// native to its written order of JNI and Windows calls (rules.cpp).
//
// What it cannot prove: the stand-ins (standins.cpp) do the work with Wine's plain, untransacted
// functions, so nothing here is isolated, locked, committed or rolled back; the kernel's transaction
// semantics, and what TxF itself answers where it differs from the plain functions, are not under
// test. Wine is not Windows either: its answers stand in for those of NTFS.
#include "host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace host {

// Set once in main before the first case runs. The cases read it again to look up exports and to
// walk the export table.
HMODULE library;
// Filled by beforeNative with each native's name. everyExportCalled compares it with the library's
// export table at the end of the run.
std::set<std::string> called;
DWORD errorAfterNative = 0;

namespace {

std::string current;  // the case being run
int failures = 0;
bool caseFailed = false;

}  // namespace

// Records a failure without ending the case: the caller carries on, so code that goes on to use a
// result must test it for null itself. Text beyond 1023 characters is cut off by vsnprintf.
void fail(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::printf("FAIL %s: %s\n", current.c_str(), text);
    ++failures;
    caseFailed = true;
}

int failureCount() { return failures; }

std::string show(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) {
        if (c == L'\r')
            s += "\\r";
        else if (c == L'\n')
            s += "\\n";
        else if (c >= 0x20 && c < 0x7f)
            s += static_cast<char>(c);
        else {
            // Six characters and the terminating null need 7 bytes, which holds because wchar_t is
            // 16 bits wide here.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
            s += esc;
        }
    }
    return s;
}

void run(const char* name, void (*body)()) {
    current = name;
    caseFailed = false;
    body();
    vm().pending = nullptr;
    standins::take();
    if (!caseFailed) std::printf("ok   %s\n", name);
}

#if defined(__i386__)
// Written out because the compiler's own epilogues would hide a callee that pops the wrong number
// of bytes.
asm(R"(
    .text
    .globl _callStdcall
_callStdcall:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
    movl  %esp, %ebx
1:  testl %ecx, %ecx
    jz    2f
    pushl -4(%esi,%ecx,4)
    decl  %ecx
    jmp   1b
2:  call  *8(%ebp)
    movl  %esp, %ecx
    subl  %ebx, %ecx
    movl  %ebx, %esp
    movl  20(%ebp), %edi
    movl  %ecx, (%edi)
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");

#endif

namespace {
// Count of open searches when the current native was entered. Comparing against it, rather than
// against zero, charges a search left open to the native that left it and not to those called
// later.
int searchesBefore = 0;
}

// Clears the JNI counts and log before a native is entered, so callsOf and expectJni speak of the
// latest native alone. A case that wants to examine one native's calls must do so before it calls
// the next.
void beforeNative(const char* name, std::initializer_list<Object*> references) {
    vm().calls.clear();
    vm().log.clear();
    vm().enterNative(references);
    called.insert(name);
    searchesBefore = standins::openSearches();
}

// Reports every breach of the JNI rules that the last native committed, and every stand-in that
// was handed another transaction than the case's.
void afterNative(const char* name) {
    Vm& v = vm();
    for (const std::string& f : v.faults) fail("%s: %s", name, f.c_str());
    // Emptied after reporting, as the pin count is below, so that one breach is not reported again
    // after the next native.
    v.faults.clear();
    EXPECT(v.pinnedStrings == 0, "%s left %d strings pinned", name, v.pinnedStrings);
    v.pinnedStrings = 0;
    EXPECT(v.peakLocals <= 16, "%s held %d local references at once; JNI promises room for 16", name, v.peakLocals);
    for (const std::string& m : standins::mismatches()) fail("%s: %s", name, m.c_str());
    EXPECT(standins::openSearches() == searchesBefore, "%s left %d searches open", name,
           standins::openSearches() - searchesBefore);
}

namespace {

// The log without the calls whose place is the native's own choice: reference deletion and
// exception checks.
std::vector<std::string> essentialCalls() {
    std::vector<std::string> out;
    for (const std::string& e : vm().log)
        if (e != "DeleteLocalRef" && e != "ExceptionCheck") out.push_back(e);
    return out;
}

}  // namespace

// Compares the last native's essential JNI calls with the wanted sequence and reports the first
// difference. If one list is a prefix of the other, the index stops at the shorter length: with 3
// calls made and the same 3 plus 2 more wanted, it reports call 3 as "(none)".
void expectJni(const char* what, const std::vector<std::string>& want) {
    std::vector<std::string> got = essentialCalls();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return;
    fail("%s: call %d is \"%s\", want \"%s\"", what, int(i), i < got.size() ? got[i].c_str() : "(none)",
         i < want.size() ? want[i].c_str() : "(none)");
    // Prints the whole sequence with the differing call marked. No entry is marked when the native
    // simply stopped too early, since the index is then past the end.
    for (size_t k = 0; k < got.size(); ++k) std::printf("     %s %2d %s\n", k == i ? ">" : " ", int(k), got[k].c_str());
}

// Lets the expected sequences below be joined as written. Both operands are standard library
// types, so argument-dependent lookup does not find this operator: the caller must be inside
// namespace host or have a using directive for it.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The calls wanted when a native reads a handle from a carrier and nothing goes wrong: the byte
// array is fetched first, then the length, and then 4 bytes are copied from offset 0. A carrier
// that lacks the getter or throws from it cuts the sequence short.
std::vector<std::string> fetchCalls(const Class* carrier) {
    const std::string& c = carrier->name;
    return {"GetObjectClass " + c,
            "GetMethodID " + c + " getTransactionHandle ()[B",
            "CallObjectMethod getTransactionHandle ()[B",
            "GetMethodID " + c + " getLengthOfTransactionHandle ()I",
            "CallIntMethod getLengthOfTransactionHandle ()I",
            "GetByteArrayRegion 0 4"};
}

// The calls wanted when a native writes a handle into a carrier. For an empty store no byte array
// is created and the setter is called straight away, which fits what lifecycle sees after a close:
// a null array and the length -1.
std::vector<std::string> storeCalls(const Class* carrier, bool empty) {
    const std::string& c = carrier->name;
    std::vector<std::string> out = {"GetObjectClass " + c, "GetMethodID " + c + " setTransactionHandle ([BI)[B"};
    if (!empty) out = out + std::vector<std::string>{"NewByteArray 4", "SetByteArrayRegion 0 4"};
    return out + std::vector<std::string>{"CallObjectMethod setTransactionHandle ([BI)[B"};
}

// The calls wanted when a native asks the host class for a path and reads the resulting string.
// The lookup names the overload that takes a File. The characters are fetched before the length,
// and pin is the number expected in the GetStringChars entry.
std::vector<std::string> resolveCalls(const Class* host, int pin) {
    const std::string& h = host->name;
    return {"GetObjectClass " + h,
            "GetStaticMethodID " + h + " getAbsolutePathAsPlatformForm (Ljava/io/File;)Ljava/lang/String;",
            "CallStaticObjectMethod getAbsolutePathAsPlatformForm (Ljava/io/File;)Ljava/lang/String;",
            "GetStringChars " + std::to_string(pin), "GetStringLength"};
}

// The calls wanted while an exception object is being built, up to its constructor. The class is
// looked up as L...; but appears by its plain name in the entries that follow. Throwing the object
// is not part of the list.
std::vector<std::string> exceptionCalls(const char* cls) {
    std::string c = cls;
    return {"EnsureLocalCapacity 1", "FindClass L" + c + ";", "NewString",
            "GetMethodID " + c + " <init> (Ljava/lang/String;)V", "NewObject " + c + " <init> (Ljava/lang/String;)V"};
}

int callsOf(const char* fn) {
    // Uses find and not operator[], which would insert a zero entry: statusOnEmptyCarriage tests
    // whether this map is empty, and a mere query must not change that.
    auto it = vm().calls.find(fn);
    return it == vm().calls.end() ? 0 : it->second;
}

int constructed = 0;  // TxFileTransaction objects made through <init>
// Counts how often a path host's getAbsolutePathAsPlatformForm ran, in any of its definitions. A
// case sets it to zero before the native whose path resolution it wants to judge.
int pathCalls = 0;
// Null until defineManagedSide has run, so nothing may use them in a static initializer.
Class *ktm32, *config, *txClass, *missingGetterClass, *throwingGetterClass, *pathHost, *vellisClass, *fileClass,
    *fdClass, *inputStream, *outputStream;

namespace {

Class& defineCarrier(const std::string& name, Getter getter) { return carrierClass(vm().define(name), getter); }

}  // namespace

// Turns a class into a carrier of a transaction handle. The getter and shape arguments choose
// which methods exist and which throw; a method that is to be missing is simply not defined, so
// that the library's lookup of it fails.
Class& carrierClass(Class& c, Getter getter, Shape shape) {
    Vm& v = vm();
    // Instances of this class must really be Carrier objects, because the method bodies below
    // static_cast self to Carrier without a check.
    c.make = [&v](Class* k) { return v.make<Carrier>(k); };
    if (shape == Shape::throwingConstructor)
        c.def("<init>", "()V", [&v](Object*, const std::vector<Value>&) {
            // Leaves the exception pending and returns an empty value, as a Java constructor that
            // threw would have no result to offer.
            v.throwNew("java/lang/IllegalStateException", L"constructor broken");
            return Value{};
        });
    else if (shape != Shape::noConstructor)
        c.def("<init>", "()V", [](Object*, const std::vector<Value>&) {
            ++constructed;
            return Value{};
        });
    // Getter::missing matches neither this test nor the next one, so no getTransactionHandle is
    // defined for it.
    if (getter == Getter::normal)
        c.def("getTransactionHandle", "()[B", [](Object* self, const std::vector<Value>&) {
            return Value{0, static_cast<Carrier*>(self)->array};
        });
    if (getter == Getter::throwing)
        c.def("getTransactionHandle", "()[B", [&v](Object*, const std::vector<Value>&) {
            v.throwNew("java/lang/IllegalStateException", L"carrier broken");
            return Value{};
        });
    c.def("getLengthOfTransactionHandle", "()I",
          [](Object* self, const std::vector<Value>&) { return Value{static_cast<Carrier*>(self)->length}; });
    if (shape != Shape::noSetter)
        c.def("setTransactionHandle", "([BI)[B", [](Object* self, const std::vector<Value>& a) {
            auto* carrier = static_cast<Carrier*>(self);
            ++carrier->stores;
            // Keeps a reference to the array it was handed, not a copy of the bytes, so begin can
            // examine the very array the native created.
            carrier->array = a[0].l;
            // The length arrives in the wide integer member of Value and is narrowed back to the
            // jint it was passed as.
            carrier->length = static_cast<jint>(a[1].j);
            // Answers null although the signature promises a byte array, so a native cannot count
            // on getting an array back.
            return Value{};
        });
    return c;
}

namespace {

// The path a File stands for, as the platform form; a String is taken as it is.
Value platformForm(const std::vector<Value>& a) {
    // Counted before the argument is examined, so a call with null counts as well.
    ++pathCalls;
    if (auto* f = dynamic_cast<File*>(a[0].l)) return Value{0, vm().string(f->path)};
    if (auto* s = dynamic_cast<String*>(a[0].l)) return Value{0, vm().string(s->text)};
    // Reached for null too, because dynamic_cast of a null pointer gives null. The result is a
    // null string with no exception pending.
    return Value{};
}

// Defines the classes the library looks up and sets the class pointers above. It must run once,
// before the first case.
void defineManagedSide() {
    Vm& v = vm();
    // These addresses are kept while further classes are defined, so the Vm must not move a class
    // once it has handed out a reference to it.
    ktm32 = &v.define("org/corvane/txf/KTM32");
    config = &v.define("org/corvane/txf/VellisConfig");
    txClass = &defineCarrier("org/corvane/txf/TxFileTransaction", Getter::normal);
    missingGetterClass = &defineCarrier("test/CarrierWithoutGetter", Getter::missing);
    throwingGetterClass = &defineCarrier("test/CarrierWithThrowingGetter", Getter::throwing);
    fileClass = &v.define("java/io/File");
    // A host that ignores which file it is given, always answers the same absent path and counts
    // the call. It offers the File overload only.
    pathHost = &v.define("test/PathHost");
    pathHost->defStatic("getAbsolutePathAsPlatformForm", "(Ljava/io/File;)Ljava/lang/String;",
                        [&v](Object*, const std::vector<Value>&) {
                            ++pathCalls;
                            return Value{0, v.string(L"Z:\\vellis-wine-host\\absent.txt")};
                        });
    // The library's own host, with both overloads as Vellis declares them.
    vellisClass = &v.define("org/corvane/txf/Vellis");
    vellisClass->defStatic("getAbsolutePathAsPlatformForm", "(Ljava/io/File;)Ljava/lang/String;",
                           [](Object*, const std::vector<Value>& a) { return platformForm(a); });
    vellisClass->defStatic("getAbsolutePathAsPlatformForm", "(Ljava/lang/String;)Ljava/lang/String;",
                           [](Object*, const std::vector<Value>& a) { return platformForm(a); });
    // FindClass takes these and no other text: the descriptor form throughout, but for the one
    // class the listing names in its internal form.
    v.findableNames = {"Lorg/corvane/txf/TxFileTransaction;",
                       "Ljava/io/FileDescriptor;",
                       "Ljava/io/IOException;",
                       "Ljava/io/FileNotFoundException;",
                       "Ljava/lang/ClassNotFoundException;",
                       "Ljava/lang/RuntimeException;",
                       "Ljava/lang/NoSuchMethodException;",
                       "java/lang/String"};
    fdClass = &v.define("java/io/FileDescriptor");
    fdClass->defField("fd", "I").defField("handle", "J");
    Class& in = v.define("java/io/FileInputStream");
    in.defField("fd", "Ljava/io/FileDescriptor;");
    Class& out = v.define("java/io/FileOutputStream");
    out.defField("fd", "Ljava/io/FileDescriptor;");
    inputStream = &v.define("org/corvane/txf/TxFileInputStream");
    // The stream class defines no fd field of its own: looking up fd on it has to reach the field
    // declared by java/io/FileInputStream through super.
    inputStream->super = &in;
    outputStream = &v.define("org/corvane/txf/TxFileOutputStream");
    outputStream->super = &out;
    for (const char* name : {"java/lang/IllegalStateException", "java/io/IOException", "java/io/FileNotFoundException",
                             "java/lang/RuntimeException", "java/lang/ClassNotFoundException",
                             "java/lang/NoSuchMethodException", "java/lang/OutOfMemoryError"})
        v.defineThrowable(name);
}

}  // namespace

// Makes a carrier in a chosen state without going through a native. The length is stored as given
// and is not checked against the number of bytes, and an empty list leaves the array unset, so a
// case can create states that begin would not.
Carrier* carrier(Class* cls, std::initializer_list<uint8_t> bytes, jint length) {
    auto* c = vm().make<Carrier>(cls);
    if (bytes.size()) {
        ByteArray* a = vm().bytes(bytes.size());
        std::copy(bytes.begin(), bytes.end(), a->bytes.begin());
        c->array = a;
    }
    c->length = length;
    return c;
}

// Reads the stored bytes as a little-endian number: {0x34, 0x12, 0, 0} gives 0x1234. A null array
// gives 0, but the carrier itself must not be null.
uint32_t carriedHandle(const Carrier* c) {
    auto* a = dynamic_cast<ByteArray*>(c->array);
    uint32_t h = 0;
    // The cast to uint8_t comes first because a Java byte is signed: 0xF0 would otherwise widen to
    // 0xFFFFFFF0 and overwrite the higher bytes.
    for (size_t i = 0; a && i < a->bytes.size() && i < 4; ++i) h |= uint32_t(uint8_t(a->bytes[i])) << (8 * i);
    return h;
}

// Widens the 4 carried bytes to a HANDLE by sign extension, so 0xFFFFFFFF becomes
// INVALID_HANDLE_VALUE in a 64-bit process as well. Zero extension would give 0x00000000FFFFFFFF
// there, a different value. On i686 the width does not change.
HANDLE handleOf(uint32_t carried) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(carried)));
}

File* file(const std::wstring& path) { return vm().make<File>(fileClass, path); }

// Makes a stream with its FileDescriptor attached, as Java code would have it before the file is
// opened. Both descriptor fields start at -1, so a value stored by a native stands out.
Object* newStream(Class* cls) {
    Object* stream = vm().make<Object>(cls);
    Object* fd = vm().make<Object>(fdClass);
    fd->fields[fdClass->field("fd", "I")].j = -1;
    fd->fields[fdClass->field("handle", "J")].j = -1;
    stream->fields[cls->field("fd", "Ljava/io/FileDescriptor;")].l = fd;
    return stream;
}

Object* descriptorOf(Object* stream) { return stream->fields[stream->cls->field("fd", "Ljava/io/FileDescriptor;")].l; }

// The exception a native left pending, taken as its Java caller would catch it.
Throwable* takePending() {
    // The cast is unchecked: whatever is pending must be a Throwable.
    auto* t = static_cast<Throwable*>(vm().pending);
    vm().pending = nullptr;
    return t;
}

// A null want demands that nothing is pending. Either way the exception is taken, so the next
// native starts without one.
void expectPending(const char* native, const char* want) {
    Throwable* t = takePending();
    if (!want)
        EXPECT(!t, "%s left %s pending", native, t ? t->cls->name.c_str() : "");
    else
        EXPECT(t && t->cls->name == want, "%s left %s pending, want %s", native, t ? t->cls->name.c_str() : "nothing",
               want);
}

// Fetches Windows' own text for an error code at run time, so the expected messages follow the
// language and wording of the system the test runs on. An unknown code gives an empty string.
std::wstring systemText(DWORD code) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function writes the address of a buffer it allocates
    // into text, hence the cast of a pointer to a pointer. If it fails, text stays null.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                   code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring s = text ? text : L"";
    // The buffer belongs to the caller and must be released with LocalFree, after the copy above
    // was made. LocalFree accepts null.
    LocalFree(text);
    return s;
}

// Builds the message the library is expected to give. The code is shown as a signed number, so
// 0x80070005 would read -2147024891, and the system's text keeps its trailing line break before
// the closing parenthesis.
std::wstring systemErrorMessage(DWORD code) {
    std::wstring text = systemText(code);
    return L"system error( " + std::to_wstring(static_cast<int>(code)) + L" : " + (text.empty() ? L"(null)" : text) +
           L" )";
}

void expectSystemError(const char* native, const char* cls, DWORD code) {
    Throwable* t = takePending();
    EXPECT(t && t->cls->name == cls, "%s left %s pending, want %s", native, t ? t->cls->name.c_str() : "nothing", cls);
    if (t)
        EXPECT(t->message == systemErrorMessage(code), "%s: message \"%s\", want \"%s\"", native,
               show(t->message).c_str(), show(systemErrorMessage(code)).c_str());
}

// Starts a transaction through the native, checks everything it did and returns the carrier for
// the case to use. It returns null, with the failure already recorded, when the result is not a
// Carrier, so callers test for that first.
Carrier* begin() {
    int before = constructed;
    standins::take();
    Object* tx = callNative<Object*>("Java_org_corvane_txf_KTM32_begin", ktm32);
    auto* c = dynamic_cast<Carrier*>(tx);
    EXPECT(c && c->cls == txClass, "begin returned %p, not a TxFileTransaction", static_cast<void*>(tx));
    EXPECT(vm().pending == nullptr, "begin left an exception pending");
    if (!c) return nullptr;
    auto* a = dynamic_cast<ByteArray*>(c->array);
    EXPECT(constructed == before + 1, "begin ran <init> %d times", constructed - before);
    EXPECT(c->stores == 1, "begin called setTransactionHandle %d times", c->stores);
    EXPECT(a && a->bytes.size() == 4 && c->length == 4, "begin stored %d bytes with length %d",
           a ? int(a->bytes.size()) : -1, c->length);
    uint32_t h = carriedHandle(c);
    // Neither value may be stored, because the library treats 0xFFFFFFFF as no handle and a handle
    // of 0 would mean that nothing was read from the array.
    EXPECT(h != 0 && h != 0xFFFFFFFF, "begin stored the handle %08lx", static_cast<unsigned long>(h));
    std::vector<standins::Call> calls = standins::take();
    // Widening the 4 stored bytes must give back exactly the handle that CreateTransaction
    // returned, so a handle truncated wrongly on 64-bit Windows is caught here.
    EXPECT(calls.size() == 1 && calls[0].fn == "CreateTransaction" && calls[0].result == uintptr_t(handleOf(h)),
           "begin made %d calls of Windows, not one CreateTransaction whose handle it stored", int(calls.size()));
    standins::expectTransaction(handleOf(h));
    return c;
}

}  // namespace host

using namespace host;

namespace {

// The cases.

void debugLevel() {
    // Each set must return the level it replaces and each get the level last set: set 5 returns 0,
    // get returns 5, set -1 returns 5, get returns -1. The first step needs a library in which no
    // level has been set yet.
    struct Step {
        bool set;
        jint level, result;
    } steps[] = {{false, 0, 0}, {true, 5, 0}, {false, 0, 5}, {true, -1, 5}, {false, 0, -1}};
    for (const Step& s : steps) {
        jint r = s.set ? callNative<jint>("Java_org_corvane_txf_VellisConfig_nativeSetDebugLevel", config, s.level)
                       : callNative<jint>("Java_org_corvane_txf_VellisConfig_nativeGetDebugLevel", config);
        if (s.set)
            EXPECT(r == s.result, "set %d returned %d, want %d", s.level, r, s.result);
        else
            EXPECT(r == s.result, "get returned %d, want %d", r, s.result);
    }
}

void capability() {
    OSVERSIONINFOW info{};
    // GetVersionExW requires the structure's size to be filled in before the call. The version is
    // only printed, and does not decide what is expected below.
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExW(&info);
    std::printf("     Windows reports %lu.%lu, platform %lu\n", info.dwMajorVersion, info.dwMinorVersion,
                info.dwPlatformId);
    jboolean can = callNative<jboolean>("Java_org_corvane_txf_KTM32_canTransaction", ktm32);
    EXPECT(can == 1, "canTransaction returned %d on NT %lu", can, info.dwMajorVersion);
}

// Windows' functions report through their results alone: there is no engine log to listen to,
// and nothing to take from it.
void engineLog() {
    Class* log = &vm().define("org/corvane/txf/EngineLog");
    jboolean listens = callNative<jboolean>("Java_org_corvane_txf_EngineLog_listen", log);
    EXPECT(listens == 0, "listen returned %d", listens);
    // One empty slot in which next could leave a text. It must still be null afterwards, along
    // with a level of 0.
    ObjectArray* text = vm().array(vm().find("java/lang/String"), 1);
    jint level = callNative<jint>("Java_org_corvane_txf_EngineLog_next", log, static_cast<Object*>(text));
    EXPECT(level == 0 && text->items[0] == nullptr, "next returned %d", level);
}

void inertEntries() {
    Object* cls = txClass;
    Object* name = vm().string(L"anything");
    // The answer must be null both without arguments and with plausible ones, so it cannot depend
    // on them.
    for (auto [k, s] : {std::pair<Object*, Object*>{nullptr, nullptr}, {cls, name}}) {
        Object* r = callNative<Object*>("Java_org_corvane_txf_KTM32_open", ktm32, k, s);
        EXPECT(r == nullptr, "open returned %p", static_cast<void*>(r));
    }
    for (const char* native : {"Java_org_corvane_txf_KTM32_forget", "Java_org_corvane_txf_KTM32_recover"})
        for (jint arg : {0, 1, -1}) {
            jint r = callNative<jint>(native, ktm32, arg);
            EXPECT(r == 1, "%s(%d) returned %d", native, arg, r);
        }
}

void lifecycle() {
    Carrier* tx = begin();
    if (!tx) return;
    HANDLE h = handleOf(carriedHandle(tx));
    // Compared by difference later, since earlier cases may have left transactions open: the
    // "begin" case starts one and does not close it.
    const int open = standins::openTransactions();
    std::printf("     transaction handle %08lx\n", static_cast<unsigned long>(carriedHandle(tx)));
    struct Row {
        const char* native;
        const char* windows;  // the stand-in it must reach
    } rows[] = {{"Java_org_corvane_txf_KTM32_commit", "CommitTransaction"},
                {"Java_org_corvane_txf_KTM32_rollback", "RollbackTransaction"},
                {"Java_org_corvane_txf_KTM32_close", "CloseHandle"}};
    // Runs all three on one handle. Close has to be the last row, because it empties the carriage
    // and the other two would then answer 6 without reaching Windows.
    for (const Row& r : rows) {
        jint got = callNative<jint>(r.native, ktm32, static_cast<Object*>(tx));
        EXPECT(got == 0, "%s returned %d, want 0", r.native, got);
        std::vector<standins::Call> calls = standins::take();
        EXPECT(calls.size() == 1 && calls[0].fn == r.windows && calls[0].tx == h, "%s did not call %s once with %p",
               r.native, r.windows, h);
    }
    // Two stores in all: one by begin and one by close, which writes a null array and the length
    // -1.
    EXPECT(tx->stores == 2 && tx->array == nullptr && tx->length == -1,
           "close left the carriage %p, length %d, after %d stores", static_cast<void*>(tx->array), tx->length,
           tx->stores);
    EXPECT(standins::openTransactions() == open - 1, "close left the transaction open");
    // Closed: the carriage is empty now.
    for (const Row& r : rows) {
        jint got = callNative<jint>(r.native, ktm32, static_cast<Object*>(tx));
        EXPECT(got == 6, "%s after close returned %d, want 6", r.native, got);
    }
    EXPECT(tx->stores == 2, "a close of the closed transaction stored again");
    EXPECT(standins::take().empty(), "an empty carriage reached Windows");
}

// Windows' refusal of a commit or rollback is the answer, whatever the code; a failed close of the
// handle is no concern of the caller's: the carriage is emptied all the same.
void refusals() {
    Carrier* tx = begin();
    if (!tx) return;
    struct Row {
        const char* native;
        const char* windows;
        DWORD code;
    } rows[] = {{"Java_org_corvane_txf_KTM32_commit", "CommitTransaction", 6705},
                {"Java_org_corvane_txf_KTM32_commit", "CommitTransaction", 6800},
                {"Java_org_corvane_txf_KTM32_rollback", "RollbackTransaction", 6704},
                {"Java_org_corvane_txf_KTM32_rollback", "RollbackTransaction", ERROR_INVALID_HANDLE},
                {"Java_org_corvane_txf_KTM32_close", "CloseHandle", ERROR_INVALID_HANDLE}};
    for (const Row& r : rows) {
        // Armed just before the native, so that the refusal meets this row's call. The close row
        // must stay last, as it empties the carriage the other rows need.
        standins::failNext(r.windows, r.code);
        jint got = callNative<jint>(r.native, ktm32, static_cast<Object*>(tx));
        jint want = std::strcmp(r.windows, "CloseHandle") == 0 ? 0 : static_cast<jint>(r.code);
        EXPECT(got == want, "%s refused with %lu returned %d, want %d", r.native, r.code, got, want);
        // A refusal reaches Java through the returned status only, so no exception may accompany
        // it.
        expectPending(r.native, nullptr);
    }
    EXPECT(tx->array == nullptr && tx->length == -1, "a close that Windows refused left the carriage");
}

// A carrier from which no usable handle can be read, together with the exception, if any, that the
// attempt leaves behind.
struct EmptyCarriage {
    const char* what;
    // A function rather than a ready object: the table is initialized before main, when the class
    // pointers are still null. It also gives each native a fresh carrier, so a store count of 0
    // can be demanded each time.
    Carrier* (*make)();
    const char* pending;  // the exception that must reach Java, or null
};

const EmptyCarriage emptyCarriages[] = {
    {"no handle bytes", [] { return carrier(txClass, {}, -1); }, nullptr},
    {"all bits set",
     [] {
         return carrier(txClass, {0xFF, 0xFF, 0xFF, 0xFF}, 4);
     },
     nullptr},
    {"no object", [] { return static_cast<Carrier*>(nullptr); }, nullptr},
    {"no getter",
     [] {
         // The bytes and length would make a usable handle, so only the missing getter can be the
         // reason for the refusal. The throwing getter below is set up in the same way.
         return carrier(missingGetterClass, {0x10, 0, 0, 0}, 4);
     },
     "java/lang/NoSuchMethodError"},
    {"throwing getter",
     [] {
         return carrier(throwingGetterClass, {0x10, 0, 0, 0}, 4);
     },
     "java/lang/IllegalStateException"},
};

void statusOnEmptyCarriage() {
    for (const EmptyCarriage& e : emptyCarriages)
        for (const char* native : {"Java_org_corvane_txf_KTM32_commit", "Java_org_corvane_txf_KTM32_rollback",
                                   "Java_org_corvane_txf_KTM32_close"}) {
            Carrier* tx = e.make();
            jint got = callNative<jint>(native, ktm32, static_cast<Object*>(tx));
            // The status must be 6 even when an exception is pending at the same time.
            EXPECT(got == 6, "%s on %s returned %d, want 6", native, e.what, got);
            EXPECT(!tx || tx->stores == 0, "%s on %s stored into the carrier", native, e.what);
            // A null carrier has to be noticed before the first JNI call, since asking for the
            // class of a null object is not allowed in JNI.
            if (!tx) EXPECT(vm().calls.empty(), "%s on no object called JNI", native);
            expectPending(native, e.pending);
        }
}

// Without a handle the identifier is never asked of Windows, so this much of it runs under Wine,
// which lacks GetTransactionId.
void idOnEmptyCarriage() {
    const char* native = "Java_org_corvane_txf_KTM32_getTransactionId";
    for (const EmptyCarriage& e : emptyCarriages) {
        Object* id = callNative<Object*>(native, ktm32, static_cast<Object*>(e.make()));
        EXPECT(id == nullptr, "%s on %s returned %p", native, e.what, static_cast<void*>(id));
        expectPending(native, e.pending);
    }
}

void streamOnEmptyCarriage() {
    const std::wstring text = systemText(ERROR_INVALID_HANDLE);
    // Checks the premise first: Windows' text ends in CR LF, so the comparison below really shows
    // that the library passes the line break on and does not trim it.
    EXPECT(text.size() > 2 && text.substr(text.size() - 2) == L"\r\n", "Windows' text for 6 is \"%s\"",
           show(text).c_str());
    const std::wstring message = L"system error( 6 : " + text + L" )";
    std::printf("     want \"%s\"\n", show(message).c_str());
    struct Native {
        const char* name;
        Class* stream;
    } natives[] = {{"Java_org_corvane_txf_TxFileInputStream_open", inputStream},
                   {"Java_org_corvane_txf_TxFileOutputStream_open", outputStream},
                   {"Java_org_corvane_txf_TxFileOutputStream_openAppend", outputStream}};
    for (const Native& n : natives) {
        // A missing export is reported here and the loop moves on to the next native, rather than
        // calling through an address that does not exist.
        if (!GetProcAddress(library, n.name)) {
            fail("%s is not exported", n.name);
            continue;
        }
        for (const EmptyCarriage& e : emptyCarriages) {
            if (!e.pending && std::string(e.what) == "no object") continue;  // same path as no handle bytes
            Object* stream = vm().make<Object>(n.stream);
            Object* fd = vm().make<Object>(fdClass);
            Field* handle = fdClass->field("handle", "J");
            // A marker value: if it is still there afterwards, the native stored no handle.
            fd->fields[handle].j = -1;
            stream->fields[n.stream->field("fd", "Ljava/io/FileDescriptor;")].l = fd;
            Object* host = vm().make<Object>(pathHost);
            Object* file = vm().make<Object>(fileClass);
            pathCalls = 0;
            callNative<void>(n.name, stream, static_cast<Object*>(e.make()), host, file);
            // The transaction must be looked at before the path, so a carrier without a handle
            // means that no Java code of the path host runs.
            EXPECT(pathCalls == 0, "%s on %s resolved the path", n.name, e.what);
            EXPECT(fd->fields[handle].j == -1, "%s on %s stored a handle", n.name, e.what);
            // The carrier's own exception must arrive as it is, not replaced by a
            // FileNotFoundException, so the message checks below do not apply.
            if (e.pending) {
                expectPending(n.name, e.pending);
                continue;
            }
            // The exception must be constructed as an object and thrown once with Throw. ThrowNew
            // would leave the same exception pending, so only the call counts tell the two ways
            // apart.
            EXPECT(callsOf("Throw") == 1 && callsOf("ThrowNew") == 0, "%s on %s: %d Throw, %d ThrowNew", n.name, e.what,
                   callsOf("Throw"), callsOf("ThrowNew"));
            Throwable* t = takePending();
            EXPECT(t && t->cls->name == "java/io/FileNotFoundException", "%s on %s left %s pending", n.name, e.what,
                   t ? t->cls->name.c_str() : "nothing");
            if (t) EXPECT(t->message == message, "%s on %s: message \"%s\"", n.name, e.what, show(t->message).c_str());
        }
    }
}

// Every native the library exports was called by some case (and so, on i686, checked for stdcall).
void everyExportCalled() {
    // An HMODULE is the address at which the module is mapped, and the offsets in its headers are
    // relative to it. That is why base is added at each step: to the NT headers, the export
    // directory, the name table and each name.
    auto* base = reinterpret_cast<BYTE*>(library);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(
        base + nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
    // AddressOfNames leads to an array of 32-bit offsets, not pointers, so the elements are DWORDs
    // on 64-bit Windows too. Exports without a name are not listed in it.
    auto* names = reinterpret_cast<DWORD*>(base + exports->AddressOfNames);
    int natives = 0;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        std::string name = reinterpret_cast<const char*>(base + names[i]);
        // rfind with position 0 tests for the prefix only. Other exports are passed over.
        if (name.rfind("Java_", 0) != 0) continue;
        ++natives;
        EXPECT(called.count(name), "%s was never called", name.c_str());
    }
    std::printf("     %d natives exported, every one called\n", natives);
}

// The library keeps one global reference, the class String, for the life of the process.
void oneGlobalReference() {
    int live = vm().liveGlobals();
    EXPECT(live == 1, "the library holds %d global references, want 1", live);
    // The map can hold entries whose count has dropped to 0, so only those with a count left are
    // examined. This names the object if the single live reference is not the class String.
    for (auto& [o, count] : vm().globals)
        if (count) EXPECT(o == vm().find("java/lang/String"), "a global reference to %s", o->cls->name.c_str());
}

// Wine maps the Unix root to drive Z:.
std::wstring windowsPath(const char* path) {
    // "/build/Vellis.dll" becomes "Z:\build\Vellis.dll". A relative path gets no drive:
    // "out/Vellis.dll" becomes "out\Vellis.dll".
    std::wstring w = path[0] == '/' ? L"Z:" : L"";
    for (const char* p = path; *p; ++p) w += *p == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return w;
}

}  // namespace

// Loads the library, routes its imports, defines the Java side and then runs the cases in an order
// that matters. The exit status is 0 when all passed, 1 for a failure or a library that could not
// be prepared, and 2 for wrong usage.
int main(int argc, char** argv) {
    // Output is unbuffered, so that if a native brings the process down, the lines printed up to
    // then are not lost.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2) {
        std::printf("usage: %s <path of Vellis.dll>\n", argv[0]);
        return 2;
    }
    std::wstring path = windowsPath(argv[1]);
    library = LoadLibraryW(path.c_str());
    if (!library) {
        std::printf("FAIL cannot load %s: error %lu\n", show(path).c_str(), GetLastError());
        return 1;
    }
    std::printf("loaded %s (%d-bit)\n", show(path).c_str(), int(sizeof(void*) * 8));
    // Before any call: Wine's own entries for these abort the process.
    std::string problems = standins::patch(library);
    // Goes no further if any import could not be routed, because a case would then reach Wine's
    // own entry and end the process without a result.
    if (!problems.empty()) {
        std::printf("FAIL cannot route the transacted functions to the stand-ins: %s\n", problems.c_str());
        return 1;
    }
    defineManagedSide();
    vm().library = library;
    vm().watchPinnedCharacters();
    // A fresh library first: the debug level starts at 0.
    run("debug level", debugLevel);
    run("canTransaction", capability);
    run("open, forget, recover", inertEntries);
    run("the engine log", engineLog);
    run("begin", [] { begin(); });
    run("commit, rollback, close", lifecycle);
    run("commit and rollback refused, close failing", refusals);
    run("status natives on an empty carriage", statusOnEmptyCarriage);
    run("getTransactionId on an empty carriage", idOnEmptyCarriage);
    run("stream natives on an empty carriage", streamOnEmptyCarriage);
    runFileCases();
    runRuleCases();
    // Has to come after every case that calls a native, the file and rule cases included, because
    // it judges the names collected up to this point.
    run("every native called", everyExportCalled);
    // Also placed last, so that a global reference left behind by any earlier case is counted.
    run("one global reference", oneGlobalReference);
    vm().stopWatching();
    int failures = failureCount();
    std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
