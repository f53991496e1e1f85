// The Wine host's cases for the rules a native could break unseen elsewhere: its JNI calls in their
// written order (class names in descriptor form, characters pinned across the Windows call), the
// exception builder's fallbacks, begin's failure paths, and listings that fail midway.
#include <string>
#include <vector>

#include "host.h"

using namespace host;

namespace {

using Calls = std::vector<std::string>;

// JNI's naming rule makes each export: Java_, then the class with its separators turned into
// underscores, then the method. callNative takes the native by this exported text.
const char* const kBegin = "Java_org_corvane_txf_KTM32_begin";
const char* const kCommit = "Java_org_corvane_txf_KTM32_commit";
const char* const kClose = "Java_org_corvane_txf_KTM32_close";
const char* const kTransactionId = "Java_org_corvane_txf_KTM32_getTransactionId";
// Internal form, with slashes. The expected logs use it bare for GetMethodID, NewObject and
// GetObjectClass, while FindClass is expected to get the descriptor form, L in front and a
// semicolon behind.
const std::string kCarrierName = "org/corvane/txf/TxFileTransaction";

// Set by prepare and shared by the cases that touch files; the tree under it is removed when the
// cases are done.
std::wstring dir;  // the scratch directory: a file f, a directory d holding a file a, a directory big
// Set by beginCalls and passed to the natives of nearly every later case, so it must stay open
// until runRuleCases closes it. Null means begin gave no carrier, and the remaining cases are
// skipped.
Carrier* tx;
Object* self;  // a Vellis

// Puts another class (or none) where FindClass finds a name, for the scope.
struct Swap {
    // name must stay declared ahead of before: members are initialised in declaration order, and
    // swapIn here reads the member name, the parameter having been moved from already.
    Swap(std::string n, Class* c) : name(std::move(n)), before(vm().swapIn(name, c)) {}
    // Puts back whatever was found at construction, even null for a name that was hidden. A loop
    // that builds a Swap in its body thus starts each row from the same classes.
    ~Swap() { vm().swapIn(name, before); }
    std::string name;
    Class* before;
};

// Builds the scratch tree that the cases count on, and the Vellis object whose instance natives
// they call. It must run ahead of every case, since paths and self are used without a check.
void prepare() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its answer with a backslash, so none is added. The pointer width and the
    // process id keep a 32-bit and a 64-bit host running side by side out of each other's
    // directory.
    dir = std::wstring(temp) + L"vellis-rules-" + std::to_wstring(sizeof(void*) * 8) + L"-" +
          std::to_wstring(GetCurrentProcessId());
    // Process ids are reused, so a directory left by an earlier run may bear this very name; its
    // files would change what the listings find.
    removeTree(dir);
    CreateDirectoryW(dir.c_str(), nullptr);
    makeFile(dir + L"\\f", "0123456789");
    CreateDirectoryW((dir + L"\\d").c_str(), nullptr);
    makeFile(dir + L"\\d\\a", "");
    CreateDirectoryW((dir + L"\\big").c_str(), nullptr);
    // Forty names, n0 to n39, are more than the 16 places a listing's first array has, so listing
    // this directory must grow the array.
    for (int i = 0; i < 40; ++i) makeFile(dir + L"\\big\\n" + std::to_wstring(i), "");
    self = vm().make<Object>(vellisClass);
}

// Upcasts the carrier, so that a native is handed a plain Object reference, as it is for its other
// object arguments.
Object* obj(Carrier* c) { return c; }

// ---- begin ----

void beginCalls() {
    // Kept in tx for the later cases, not only for this check.
    tx = begin();
    // CreateTransaction comes ahead of all the JNI calls, so a refusal by Windows costs no lookup,
    // and every later failure has a transaction to give back. The store of the handle into the new
    // carrier ends the list.
    expectJni("begin",
              Calls{"Win32 CreateTransaction", "FindClass Lorg/corvane/txf/TxFileTransaction;",
                    "GetMethodID " + kCarrierName + " <init> ()V", "NewObject " + kCarrierName + " <init> ()V"} +
                  storeCalls(txClass, false));
}

// Every way begin can fail after Windows made the transaction gives the transaction back, and
// leaves the managed side's exception to the caller.
void beginFailures() {
    Vm& v = vm();
    // One way for begin to fail. Each row breaks a step further along than the one before it, so
    // the expected calls grow from none to nearly the whole of a successful begin.
    struct Row {
        const char* what;
        Class* stand;     // what FindClass finds under the carrier's name; the carrier when null
        bool hide;        // FindClass finds nothing
        const char* jni;  // a JNI function that runs out of memory
        DWORD refusal;    // CreateTransaction's, or 0
        bool object;      // begin answers an object (that carries nothing)
        const char* pending;
        DWORD lastError;  // 0: not looked at
        Calls calls;      // after CreateTransaction
    } rows[] = {
        {"CreateTransaction refused",
         nullptr,
         false,
         nullptr,
         ERROR_ACCESS_DENIED,
         false,
         nullptr,
         ERROR_ACCESS_DENIED,
         {}},
        {"no class",
         nullptr,
         true,
         nullptr,
         0,
         false,
         "java/lang/NoClassDefFoundError",
         0,
         {"FindClass Lorg/corvane/txf/TxFileTransaction;"}},
        {"no constructor",
         &carrierClass(v.detached(kCarrierName), Getter::normal, Shape::noConstructor),
         false,
         nullptr,
         0,
         false,
         "java/lang/NoSuchMethodError",
         0,
         {"FindClass Lorg/corvane/txf/TxFileTransaction;", "GetMethodID " + kCarrierName + " <init> ()V"}},
        {"a constructor that throws",
         &carrierClass(v.detached(kCarrierName), Getter::normal, Shape::throwingConstructor),
         false,
         nullptr,
         0,
         false,
         "java/lang/IllegalStateException",
         0,
         {"FindClass Lorg/corvane/txf/TxFileTransaction;", "GetMethodID " + kCarrierName + " <init> ()V",
          "NewObject " + kCarrierName + " <init> ()V"}},
        {"no setTransactionHandle",
         &carrierClass(v.detached(kCarrierName), Getter::normal, Shape::noSetter),
         false,
         nullptr,
         0,
         true,
         "java/lang/NoSuchMethodError",
         ERROR_INVALID_FUNCTION,
         {"FindClass Lorg/corvane/txf/TxFileTransaction;", "GetMethodID " + kCarrierName + " <init> ()V",
          "NewObject " + kCarrierName + " <init> ()V", "GetObjectClass " + kCarrierName,
          "GetMethodID " + kCarrierName + " setTransactionHandle ([BI)[B"}},
        {"no memory for the carriage", nullptr, false, "NewByteArray", 0, true, "java/lang/OutOfMemoryError", 0,
         Calls{"FindClass Lorg/corvane/txf/TxFileTransaction;", "GetMethodID " + kCarrierName + " <init> ()V",
               "NewObject " + kCarrierName + " <init> ()V"} +
             storeCalls(txClass, false)},
    };
    for (Row& r : rows) {
        // hide wins over stand, and a row with neither gets the ordinary carrier class. The class
        // is put back at the end of each pass, before the next row installs its own.
        Swap swap(kCarrierName, r.hide ? nullptr : r.stand ? r.stand : txClass);
        if (r.refusal) standins::failNext("CreateTransaction", r.refusal);
        // Zero calls may succeed first, so the very next call of that function fails.
        if (r.jni) v.failNext[r.jni] = 0;
        // Counted before the call because the transaction in tx is still open: begin is held to
        // leaving the number unchanged, not to leaving none.
        int open = standins::openTransactions();
        Object* made = callNative<Object*>(kBegin, ktm32);
        // Copied at once, so that the check further down sees the value this native left, whatever
        // the checks in between do.
        DWORD error = errorAfterNative;
        std::string what = std::string("begin with ") + r.what;
        // A transaction that no object carries is closed at once.
        Calls want = Calls{"Win32 CreateTransaction"} + r.calls;
        // A refused CreateTransaction made nothing, so no close is expected. In the other rows the
        // close is the last call logged, after the JNI call that failed.
        if (!r.refusal) {
            // The row lists the calls of a full store. The last two come after NewByteArray and
            // are dropped; the failed NewByteArray itself stays, since a call is logged even when
            // it fails.
            if (r.jni) want.pop_back();  // the store stops at the array it could not make
            if (r.jni) want.pop_back();
            want.push_back("Win32 CloseHandle of a transaction");
        }
        expectJni(what.c_str(), want);
        EXPECT(standins::openTransactions() == open, "%s left %d transactions open", what.c_str(),
               standins::openTransactions() - open);
        // A null answer casts to null. An object is accepted only where the row allows one, and
        // only if its store count is 0: the caller may get a carrier, but not one holding the
        // handle of a closed transaction.
        auto* c = dynamic_cast<Carrier*>(made);
        EXPECT(r.object ? c && c->stores == 0 : made == nullptr, "%s answered %p", what.c_str(),
               static_cast<void*>(made));
        expectPending(what.c_str(), r.pending);
        // JNI functions leave kJniLastError behind. The row without setTransactionHandle wants
        // ERROR_INVALID_FUNCTION, which can be seen here only if begin sets it after its last JNI
        // call.
        if (r.lastError)
            EXPECT(error == r.lastError, "%s left last error %lu, want %lu", what.c_str(), error, r.lastError);
        // Drops the Win32 calls recorded for this row, so that they are not taken for those of a
        // later one.
        standins::take();
    }
}

// ---- The carrier ----

void carrierCalls() {
    // Only the order of calls is checked, not the answer. The same carrier goes on serving the
    // later cases after this commit.
    callNative<jint>(kCommit, ktm32, obj(tx));
    expectJni("commit", fetchCalls(txClass) + Calls{"Win32 CommitTransaction"});
    // The id has to be supplied before the native runs, since GetTransactionId hands it out during
    // the call.
    standins::giveTransactionId(GUID{});
    callNative<Object*>(kTransactionId, ktm32, obj(tx));
    expectJni("getTransactionId", fetchCalls(txClass) + Calls{"Win32 GetTransactionId", "NewStringUTF"});

    // A failing getter ends the fetch at once.
    const Calls missing = {"GetObjectClass " + missingGetterClass->name,
                           "GetMethodID " + missingGetterClass->name + " getTransactionHandle ()[B"};
    // The carrier does hold handle bytes, but the expected list has no CommitTransaction: when the
    // getter cannot be found, the native must stop before it reaches Windows.
    callNative<jint>(kCommit, ktm32, obj(carrier(missingGetterClass, {0x10, 0, 0, 0}, 4)));
    expectJni("commit on a carrier without the getter", missing);
    // Takes the exception off the VM, so that the next native does not start with one pending.
    takePending();
    // One call more than with the getter missing: the lookup succeeds and the call itself throws.
    // Still nothing may follow it.
    const Calls throwing = {"GetObjectClass " + throwingGetterClass->name,
                            "GetMethodID " + throwingGetterClass->name + " getTransactionHandle ()[B",
                            "CallObjectMethod getTransactionHandle ()[B"};
    callNative<jint>(kCommit, ktm32, obj(carrier(throwingGetterClass, {0x10, 0, 0, 0}, 4)));
    expectJni("commit on a carrier whose getter throws", throwing);
    takePending();
}

// ---- Paths: resolved through the host, pinned across the Windows call, released once after ----

void pathCallOrder() {
    // Each native here fetches the transaction handle first and resolves paths second, so this
    // list opens every expectation below.
    const Calls fetch = fetchCalls(txClass);
    callNative<jint>(kAttributes, self, obj(tx), file(dir + L"\\f"));
    expectJni("getBooleanAttributes", fetch + resolveCalls(vellisClass, 1) +
                                          Calls{"Win32 GetFileAttributesTransactedW", "ReleaseStringChars 1"});
    // The release of the path is a JNI call and overwrites the last error with kJniLastError.
    // ERROR_FILE_NOT_FOUND can reach this check only if the native saves it before the release and
    // restores it after.
    callNative<jint>(kAttributes, self, obj(tx), file(dir + L"\\missing"));
    EXPECT(errorAfterNative == ERROR_FILE_NOT_FOUND, "getBooleanAttributes of a missing file left last error %lu",
           errorAfterNative);
    callNative<jlong>(kLastModified, self, obj(tx), file(dir + L"\\f"));
    expectJni("getLastModified",
              fetch + resolveCalls(vellisClass, 1) + Calls{"Win32 CreateFileTransactedW", "ReleaseStringChars 1"});
    // Both paths must be resolved before the copy and released after it. The numbers 1 and 2 are
    // the order of pinning within this one native, and the count starts afresh with the next. The
    // delete below works on the g named here.
    callNative<jboolean>(kCopy, self, obj(tx), file(dir + L"\\f"), static_cast<Object*>(file(dir + L"\\g")));
    expectJni("copy", fetch + resolveCalls(vellisClass, 1) + resolveCalls(vellisClass, 2) +
                          Calls{"Win32 CopyFileTransactedW", "ReleaseStringChars 1", "ReleaseStringChars 2"});
    callNative<jboolean>(kDelete, self, obj(tx), file(dir + L"\\g"));
    expectJni("delete", fetch + resolveCalls(vellisClass, 1) +
                            Calls{"Win32 SetFileAttributesTransactedW", "Win32 GetFileAttributesTransactedW",
                                  "Win32 DeleteFileTransactedW", "ReleaseStringChars 1"});

    // The native is static and is handed the class itself, so the path's lookup starts at
    // GetStaticMethodID, with no GetObjectClass. It calls the overload that takes a String, not
    // the one that takes a File.
    const Calls upcall = {"GetStaticMethodID " + vellisClass->name +
                              " getAbsolutePathAsPlatformForm (Ljava/lang/String;)Ljava/lang/String;",
                          "CallStaticObjectMethod getAbsolutePathAsPlatformForm (Ljava/lang/String;)Ljava/lang/String;",
                          "GetStringChars 1", "GetStringLength", "Win32 CreateFileTransactedW"};
    callNative<jboolean>(kCreateFile, vellisClass, obj(tx), vm().string(dir + L"\\new"));
    expectJni("createFileExclusively", fetch + upcall + Calls{"ReleaseStringChars 1"});
    // Refused on a file: the exception carries the creation's code, built before the release and
    // thrown after it.
    standins::failNext("CreateFileTransactedW", ERROR_ACCESS_DENIED);
    callNative<jboolean>(kCreateFile, vellisClass, obj(tx), vm().string(dir + L"\\f"));
    expectJni("createFileExclusively refused", fetch + upcall + Calls{"Win32 GetFileAttributesTransactedW"} +
                                                   exceptionCalls("java/io/IOException") +
                                                   Calls{"ReleaseStringChars 1", "Throw java/io/IOException"});
    // The code must be that of the refused creation. The attribute query and the JNI calls made
    // since then have had their chance to replace the last error, so the native has to keep it
    // from the moment of the refusal.
    expectSystemError(kCreateFile, "java/io/IOException", ERROR_ACCESS_DENIED);
}

// ---- Streams: the open, then the descriptor's lookups ----

const Calls kStore = {"GetObjectClass org/corvane/txf/TxFileInputStream",
                      "GetFieldID org/corvane/txf/TxFileInputStream fd Ljava/io/FileDescriptor;",
                      "FindClass Ljava/io/FileDescriptor;",
                      "GetObjectField fd",
                      "GetFieldID java/io/FileDescriptor handle J",
                      "SetLongField handle"};

void streamCallOrder() {
    // The path is released before the descriptor is looked up, so this list opens the expectation
    // whether the file opens or not; what follows it is either the store or the exception.
    const Calls open = fetchCalls(txClass) + resolveCalls(vellisClass, 1) +
                       Calls{"Win32 CreateFileTransactedW", "ReleaseStringChars 1"};
    Object* s = newStream(inputStream);
    callNative<void>(kOpenInput, s, obj(tx), self, static_cast<Object*>(file(dir + L"\\f")));
    expectJni("TxFileInputStream.open", open + kStore);
    // Reads the handle back out of the descriptor that open filled and then closes it, so the
    // three natives are tried as one round trip and the file does not stay open.
    Object* fd = descriptorOf(s);
    jlong h = callNative<jlong>(kStoredHandle, inputStream, fd);
    expectJni("storedHandle", {"FindClass Ljava/io/FileDescriptor;", "GetFieldID java/io/FileDescriptor handle J",
                               "GetLongField handle"});
    // It gets the handle as a plain number and has no object to look into, so no logged call is
    // expected.
    callNative<void>(kCloseStoredHandle, inputStream, h);
    expectJni("closeStoredHandle", {});

    // A fresh stream, since the one above has a descriptor holding a handle that is closed by now.
    s = newStream(inputStream);
    callNative<void>(kOpenInput, s, obj(tx), self, static_cast<Object*>(file(dir + L"\\missing")));
    expectJni("TxFileInputStream.open of a missing file",
              open + exceptionCalls("java/io/FileNotFoundException") + Calls{"Throw java/io/FileNotFoundException"});
    expectSystemError(kOpenInput, "java/io/FileNotFoundException", ERROR_FILE_NOT_FOUND);
}

// When the descriptor cannot take the handle, the file just opened is closed, since nobody else
// knows it; the lookups stop at the first that fails, its error left to the caller.
void streamStoreFailures() {
    Vm& v = vm();
    // A class of the same name but without any field. The names in the log still match kStore, and
    // the lookup of fd is what fails.
    Object* noField = v.make<Object>(&v.detached(inputStream->name));
    Object* noDescriptor = newStream(inputStream);
    // Here the field exists and is null, so all lookups up to GetObjectField succeed and no Java
    // exception arises; the native has to notice the null by itself.
    noDescriptor->fields[inputStream->field("fd", "Ljava/io/FileDescriptor;")].l = nullptr;
    struct Row {
        const char* what;
        Object* stream;
        bool hideDescriptorClass;
        // For example 2 keeps GetObjectClass and GetFieldID of fd: the failing call is counted,
        // nothing after it is.
        size_t steps;  // of the store's lookups, the ones made
        const char* pending;
    } rows[] = {
        {"a stream without its fd field", noField, false, 2, "java/lang/NoSuchFieldError"},
        {"no FileDescriptor class", newStream(inputStream), true, 3, "java/lang/NoClassDefFoundError"},
        {"no descriptor in the field", noDescriptor, false, 4, nullptr},
    };
    const Calls open = fetchCalls(txClass) + resolveCalls(vellisClass, 1) +
                       Calls{"Win32 CreateFileTransactedW", "ReleaseStringChars 1"};
    for (const Row& r : rows) {
        Swap swap("java/io/FileDescriptor", r.hideDescriptorClass ? nullptr : fdClass);
        // Empties the record of Win32 calls, so that the first one taken after the native is this
        // row's open.
        standins::take();
        callNative<void>(kOpenInput, r.stream, obj(tx), self, static_cast<Object*>(file(dir + L"\\f")));
        std::string what = std::string("TxFileInputStream.open into ") + r.what;
        expectJni(what.c_str(), open + Calls(kStore.begin(), kStore.begin() + r.steps));
        expectPending(what.c_str(), r.pending);
        std::vector<standins::Call> calls = standins::take();
        DWORD flags;
        HANDLE opened = calls.empty() ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(calls[0].result);
        // The log of calls does not show a file being closed, so the handle itself is asked:
        // GetHandleInformation fails once it is closed. Ask before anything else is opened, as
        // Windows may give the same value out again.
        EXPECT(opened != INVALID_HANDLE_VALUE && !GetHandleInformation(opened, &flags), "%s left the file open",
               what.c_str());
    }
}

// A host that cannot give the path: its exception is the caller's, and no JNI call follows it. A
// host that gives null makes the open fail for the reason the last error holds.
void streamPathFailures() {
    Vm& v = vm();
    // Detached is enough, since the native reaches the host's class through GetObjectClass on the
    // object and not by name.
    Class& throwing = v.detached("test/ThrowingHost");
    throwing.defStatic("getAbsolutePathAsPlatformForm", "(Ljava/io/File;)Ljava/lang/String;",
                       [&v](Object*, const std::vector<Value>&) {
                           v.throwNew("java/lang/IllegalStateException", L"no path");
                           return Value{};
                       });
    // Answers null without throwing, so the native has no exception to pass on and must build its
    // own.
    Class& none = v.detached("test/NullHost");
    none.defStatic("getAbsolutePathAsPlatformForm", "(Ljava/io/File;)Ljava/lang/String;",
                   [](Object*, const std::vector<Value>&) { return Value{}; });
    const std::string sig = "getAbsolutePathAsPlatformForm (Ljava/io/File;)Ljava/lang/String;";
    // The host objects fail one step apart: java/io/File has no such static method, the second
    // throws from it, the third returns null. Only the third may be followed by further JNI calls,
    // because no exception is pending then.
    struct Row {
        Class* host;
        Calls calls;  // after the fetch
        const char* pending;
    } rows[] = {
        {fileClass,
         {"GetObjectClass java/io/File", "GetStaticMethodID java/io/File " + sig},
         "java/lang/NoSuchMethodError"},
        {&throwing,
         {"GetObjectClass test/ThrowingHost", "GetStaticMethodID test/ThrowingHost " + sig,
          "CallStaticObjectMethod " + sig},
         "java/lang/IllegalStateException"},
        {&none,
         Calls{"GetObjectClass test/NullHost", "GetStaticMethodID test/NullHost " + sig,
               "CallStaticObjectMethod " + sig} +
             exceptionCalls("java/io/FileNotFoundException") + Calls{"Throw java/io/FileNotFoundException"},
         "java/io/FileNotFoundException"},
    };
    for (const Row& r : rows) {
        Object* s = newStream(inputStream);
        callNative<void>(kOpenInput, s, obj(tx), v.make<Object>(r.host), static_cast<Object*>(file(dir + L"\\f")));
        std::string what = "TxFileInputStream.open through " + r.host->name;
        expectJni(what.c_str(), fetchCalls(txClass) + r.calls);
        expectPending(what.c_str(), r.pending);
        // An empty record shows that no open was tried without a path; it also leaves nothing
        // behind for the next row.
        EXPECT(standins::take().empty(), "%s opened a file", what.c_str());
    }
}

// ---- The exception builder's fallbacks, reached through a stream that fails to open ----

void exceptionFallbacks() {
    Vm& v = vm();
    const std::string name = "java/io/FileNotFoundException";
    Class& noConstructor = v.detached(name);
    // NewObject allocates through make before it runs the constructor. This class fails earlier,
    // at GetMethodID, but the next one shares the allocator and does get that far.
    noConstructor.make = [&v](Class* k) { return v.make<Throwable>(k); };
    Class& throwingConstructor = v.detached(name);
    throwingConstructor.make = noConstructor.make;
    // The constructor's own exception must not reach the caller: the row expects it cleared and a
    // RuntimeException naming NewObject() in its place.
    throwingConstructor.def("<init>", "(Ljava/lang/String;)V", [&v](Object*, const std::vector<Value>&) {
        v.throwNew("java/lang/IllegalStateException", L"constructor broken");
        return Value{};
    });
    // The builder asks for room for a local reference before it makes one, then looks up the
    // class. Rows that fail later begin with these two calls.
    const Calls start = {"EnsureLocalCapacity 1", "FindClass Ljava/io/FileNotFoundException;"};
    const Calls made = exceptionCalls(name.c_str());
    struct Row {
        const char* what;
        // Unlike in beginFailures, null does hide the class here, so rows that need the ordinary
        // one name it through find.
        Class* stand;     // what FindClass finds under the name (null: nothing)
        const char* jni;  // a JNI function that runs out of memory
        Calls calls;      // the builder's
        // Where a replacement is thrown, ExceptionClear must come before the next FindClass,
        // because JNI forbids that call while an exception is pending. When EnsureLocalCapacity
        // fails, the builder makes no further call and its OutOfMemoryError stays.
        const char* pending;
        std::wstring message;
    } rows[] = {
        {"no such class", nullptr, nullptr,
         start + Calls{"ExceptionClear", "FindClass Ljava/lang/ClassNotFoundException;",
                       "ThrowNew java/lang/ClassNotFoundException Ljava/io/FileNotFoundException;"},
         "java/lang/ClassNotFoundException", L"Ljava/io/FileNotFoundException;"},
        {"no (String) constructor", &noConstructor, nullptr,
         start + Calls{"NewString", "GetMethodID " + name + " <init> (Ljava/lang/String;)V", "ExceptionClear",
                       "FindClass Ljava/lang/NoSuchMethodException;",
                       "ThrowNew java/lang/NoSuchMethodException <init>(Ljava/lang/String;)V"},
         "java/lang/NoSuchMethodException", L"<init>(Ljava/lang/String;)V"},
        {"a constructor that throws", &throwingConstructor, nullptr,
         made + Calls{"ExceptionClear", "FindClass Ljava/lang/RuntimeException;",
                      "ThrowNew java/lang/RuntimeException NewObject()"},
         "java/lang/RuntimeException", L"NewObject()"},
        {"no memory for the message", v.find(name), "NewString",
         start + Calls{"NewString", "ExceptionClear", "FindClass Ljava/lang/RuntimeException;",
                       "ThrowNew java/lang/RuntimeException NewString()"},
         "java/lang/RuntimeException", L"NewString()"},
        {"no room for a local reference",
         v.find(name),
         "EnsureLocalCapacity",
         {"EnsureLocalCapacity 1"},
         "java/lang/OutOfMemoryError",
         L"EnsureLocalCapacity"},
    };
    const Calls open = fetchCalls(txClass) + resolveCalls(vellisClass, 1) +
                       Calls{"Win32 CreateFileTransactedW", "ReleaseStringChars 1"};
    for (const Row& r : rows) {
        Swap swap(name, r.stand);
        // The first call of the function fails, which hits the builder only because neither the
        // fetch, the path nor the open calls it earlier.
        if (r.jni) v.failNext[r.jni] = 0;
        Object* s = newStream(inputStream);
        callNative<void>(kOpenInput, s, obj(tx), self, static_cast<Object*>(file(dir + L"\\missing")));
        std::string what = std::string("a failed open with ") + r.what;
        expectJni(what.c_str(), open + r.calls);
        Throwable* t = takePending();
        // The message is compared too, as it names the step that failed and tells the two
        // RuntimeException rows apart.
        EXPECT(t && t->cls->name == r.pending && t->message == r.message, "%s left %s \"%s\" pending, want %s",
               what.c_str(), t ? t->cls->name.c_str() : "nothing", t ? show(t->message).c_str() : "", r.pending);
    }
}

// ---- Listings ----

// A listing's calls follow the search's own order: a name is made and stored for every entry but
// "." and "..", with one FindNextFileW before each entry after the first and one that ends it.
void listingCallOrder() {
    std::wstring d = dir + L"\\d";
    Calls want = fetchCalls(txClass) + resolveCalls(vellisClass, 1) +
                 Calls{"Win32 GetFileAttributesTransactedW", "Win32 FindFirstFileTransactedW",
                       "NewObjectArray 16 java/lang/String"};
    // The file system decides the order of entries and where the dot entries come, so the same
    // directory is searched with the plain API and the expectation built from what it gives.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((d + L"\\*").c_str(), &found);
    int count = 0;
    bool first = true;
    // If the search gives ".", ".." and a, the loop adds two FindNextFileW, then NewString and
    // SetObjectArrayElement 0, leaving count at 1.
    do {
        if (!first) want.push_back("Win32 FindNextFileW");
        first = false;
        std::wstring n = found.cFileName;
        // continue in a do-while goes to the condition, so the search still moves on and the next
        // pass still adds its FindNextFileW.
        if (n == L"." || n == L"..") continue;
        want = want + Calls{"NewString", "SetObjectArrayElement " + std::to_string(count++)};
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // The loop does not add the FindNextFileW that finds no more entries, so it is added here. The
    // search is closed before the names move to an array of the exact size.
    want = want + Calls{"Win32 FindNextFileW", "Win32 FindClose",
                        "NewObjectArray " + std::to_string(count) + " java/lang/String", "EnsureLocalCapacity 1"};
    // Each name is read from the first array and stored in the result, one at a time. The
    // expectation holds for up to 16 names; with more, the calls that grow the array would have to
    // be listed too.
    for (int i = 0; i < count; ++i)
        want = want + Calls{"GetObjectArrayElement " + std::to_string(i), "SetObjectArrayElement " + std::to_string(i)};
    want.push_back("ReleaseStringChars 1");
    callNative<Object*>(kList, self, obj(tx), file(d));
    expectJni("list", want);
}

// Whatever step of a listing of 40 names fails, the answer is null, the search is closed (the
// frame checks it), the path released, and no more than 16 local references are held at once.
void listingFailsMidway() {
    struct Row {
        const char* what;
        const char* jni;  // a JNI function that runs out of memory after `after` calls
        // So 9 lets nine NewString calls pass and fails the tenth. For NewObjectArray, 1 fails the
        // first growth and 3 the result: the first array and two growths come before it.
        int after;
        DWORD code;  // else FindNextFileW's failure after `after` calls
        const char* pending;
    } rows[] = {
        {"FindNextFileW failing after 20 names", nullptr, 20, ERROR_NOT_ENOUGH_MEMORY, nullptr},
        {"FindNextFileW failing at once", nullptr, 0, ERROR_ACCESS_DENIED, nullptr},
        {"no memory for the 10th name", "NewString", 9, 0, "java/lang/OutOfMemoryError"},
        {"no memory for the grown array", "NewObjectArray", 1, 0, "java/lang/OutOfMemoryError"},
        {"no memory for the result", "NewObjectArray", 3, 0, "java/lang/OutOfMemoryError"},
        {"no room to copy into the result", "EnsureLocalCapacity", 2, 0, "java/lang/OutOfMemoryError"},
    };
    for (const Row& r : rows) {
        // A row fails either a JNI function or FindNextFileW, whose code the native finds as the
        // last error. In the latter case no Java exception is expected, only the null answer.
        if (r.jni)
            vm().failNext[r.jni] = r.after;
        else
            standins::failNext("FindNextFileW", r.code, r.after);
        Object* names = callNative<Object*>(kList, self, obj(tx), file(dir + L"\\big"));
        EXPECT(names == nullptr, "list with %s gave an array", r.what);
        expectPending(r.what, r.pending);
        // An entry still there would mean that the native ended before the chosen call, and the
        // null answer would prove nothing about that step. This covers the JNI rows; for the
        // others the map is empty anyway.
        EXPECT(vm().failNext.empty(), "list with %s: the failure was never reached", r.what);
        // Keeps a failure that was not reached from striking the next row or the full listing
        // below.
        vm().failNext.clear();
    }
    // And with nothing failing, all 40.
    auto* all = dynamic_cast<ObjectArray*>(callNative<Object*>(kList, self, obj(tx), file(dir + L"\\big")));
    EXPECT(all && all->items.size() == 40, "the listing of 40 gave %d names", all ? int(all->items.size()) : -1);
}

}  // namespace

// The order matters: prepare makes the tree and self, and beginCalls makes tx, on which the other
// cases depend.
void runRuleCases() {
    prepare();
    run("begin's calls", beginCalls);
    if (!tx) return;
    run("begin's failures give the transaction back", beginFailures);
    // Set only after beginFailures, whose begins make transactions of their own; the cases from
    // here on work with the one tx carries.
    standins::expectTransaction(handleOf(carriedHandle(tx)));
    run("the carrier's calls, in order", carrierCalls);
    run("paths pinned across the Windows call", pathCallOrder);
    run("stream opens and their descriptor lookups", streamCallOrder);
    run("a stream whose descriptor cannot take the handle", streamStoreFailures);
    run("a stream whose path cannot be had", streamPathFailures);
    run("the exception builder's fallbacks", exceptionFallbacks);
    run("a listing's calls", listingCallOrder);
    run("listings that fail midway", listingFailsMidway);
    // Closed only now, since the cases above pass tx to their natives.
    callNative<jint>(kClose, ktm32, obj(tx));
    removeTree(dir);
}
