// The Wine test host's frame, shared by its case files: calling an export as a JVM does (stdcall
// checked on i686), the checks made after every native, and the managed side the natives see.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "jvm.h"
#include "standins.h"

namespace host {

using namespace jvm;

extern HMODULE library;

void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define EXPECT(cond, ...)                       \
    do {                                        \
        if (!(cond)) ::host::fail(__VA_ARGS__); \
    } while (0)

// Wide text made printable, line ends and non-ASCII shown as escapes.
std::string show(const std::wstring& w);

// Runs one case: its name, then "ok" or its failures.
void run(const char* name, void (*body)());

#if defined(__i386__)
// Calls a stdcall function with count 32-bit arguments and reports how far the stack pointer ended
// up from where a stdcall callee must leave it.
extern "C" uint64_t callStdcall(const void* fn, const uint32_t* args, uint32_t count, int32_t* stackDelta);

// A JNI argument in the 32-bit words it takes on the stack: two for a long, low word first.
template <typename T>
void push(std::vector<uint32_t>& words, T v) {
    if constexpr (std::is_pointer_v<T>) {
        words.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)));
    } else if constexpr (sizeof(T) == 8) {
        words.push_back(static_cast<uint32_t>(v));
        words.push_back(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    } else {
        static_assert(sizeof(T) <= 4);
        words.push_back(static_cast<uint32_t>(v));
    }
}
#endif

// Calls one export the way a JVM does: JNICALL, environment first.
template <typename R, typename... A>
R callExport(const void* fn, const char* name, Object* self, A... args) {
#if defined(__i386__)
    std::vector<uint32_t> words;
    push(words, vm().env());
    push(words, self);
    (push(words, args), ...);
    int32_t delta = 0;
    uint64_t r = callStdcall(fn, words.data(), static_cast<uint32_t>(words.size()), &delta);
    EXPECT(delta == 0, "%s left the stack pointer %d bytes off", name, int(delta));
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(static_cast<uintptr_t>(static_cast<uint32_t>(r)));
    else if constexpr (!std::is_void_v<R>)
        return static_cast<R>(r);  // the low bits, where the result lives (EDX:EAX for a long)
#else
    (void)name;
    return reinterpret_cast<R (*)(void*, Object*, A...)>(reinterpret_cast<uintptr_t>(fn))(vm().env(), self, args...);
#endif
}

extern std::set<std::string> called;  // every export a case called
extern DWORD errorAfterNative;        // the last-error value the last native left

void beforeNative(const char* name, std::initializer_list<Object*> references);
void afterNative(const char* name);

template <typename T>
Object* reference(T v) {
    if constexpr (std::is_convertible_v<T, Object*>)
        return v;
    else
        return nullptr;
}

// Calls a native by its JNI name; the second argument is the class (static natives) or the
// receiver. Every breach of the JNI rules, and every stand-in given a wrong handle, fails the case.
template <typename R, typename... A>
R callNative(const char* name, Object* self, A... args) {
    auto* fn = reinterpret_cast<const void*>(GetProcAddress(library, name));
    if (!fn) {
        fail("%s is not exported", name);
        return R();
    }
    beforeNative(name, {self, reference(args)...});
    if constexpr (std::is_void_v<R>) {
        callExport<R>(fn, name, self, args...);
        errorAfterNative = GetLastError();
        afterNative(name);
    } else {
        R r = callExport<R>(fn, name, self, args...);
        errorAfterNative = GetLastError();
        afterNative(name);
        return r;
    }
}

int failureCount();
int callsOf(const char* fn);  // JNI functions the last native called, by name

// The last native's calls, in order (vm().log, but for DeleteLocalRef and ExceptionCheck, whose
// place is the native's own choice), must be exactly these.
void expectJni(const char* what, const std::vector<std::string>& want);
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);
// The written sequences of the shared steps: fetching the carrier's handle, storing one (or the
// empty carriage), resolving and pinning a path through a host class (its pin numbered), and
// building an exception of a class (internal form) with its message.
std::vector<std::string> fetchCalls(const Class* carrier);
std::vector<std::string> storeCalls(const Class* carrier, bool empty);
std::vector<std::string> resolveCalls(const Class* host, int pin);
std::vector<std::string> exceptionCalls(const char* cls);

// The managed side, as far as the natives see it.

struct Carrier : Object {
    using Object::Object;
    Object* array = nullptr;
    jint length = -1;
    int stores = 0;  // calls of setTransactionHandle
};

// A java.io.File: the host classes' callbacks give its path back as the platform form.
struct File : Object {
    File(Class* c, std::wstring p) : Object(c), path(std::move(p)) {}
    std::wstring path;
};

// Carrier classes: how the handle getter behaves, and what else the class lacks or does wrong.
enum class Getter { normal, missing, throwing };
enum class Shape { whole, noConstructor, throwingConstructor, noSetter };
Class& carrierClass(Class& c, Getter getter, Shape shape = Shape::whole);

extern Class *ktm32, *config, *txClass, *missingGetterClass, *throwingGetterClass, *pathHost, *vellisClass, *fileClass,
    *fdClass, *inputStream, *outputStream;
extern int pathCalls;  // calls of getAbsolutePathAsPlatformForm, either overload

Carrier* carrier(Class* cls, std::initializer_list<uint8_t> bytes, jint length);
uint32_t carriedHandle(const Carrier* c);
// The handle the library makes of a carriage: its 32 bits, sign-extended.
HANDLE handleOf(uint32_t carried);
File* file(const std::wstring& path);
// A stream object of the class, with a fresh FileDescriptor (fd and handle -1) in its "fd".
Object* newStream(Class* cls);
Object* descriptorOf(Object* stream);

// Runs KTM32.begin and checks the carrier it returns; the stand-ins then expect its handle.
Carrier* begin();

Throwable* takePending();
// The exception a native left must be exactly the one named (or none for null).
void expectPending(const char* native, const char* want);
std::wstring systemText(DWORD code);
// "system error( code : text )", with "(null)" where the system has no text, as the library forms it.
std::wstring systemErrorMessage(DWORD code);
// The pending exception is of the class, with the message for the code.
void expectSystemError(const char* native, const char* cls, DWORD code);

// The exports of the natives the cases call by name.
constexpr const char* kAttributes = "Java_org_corvane_txf_Vellis_getBooleanAttributes";
constexpr const char* kAccess = "Java_org_corvane_txf_Vellis_checkAccess";
constexpr const char* kLength = "Java_org_corvane_txf_Vellis_getLength";
constexpr const char* kLastModified = "Java_org_corvane_txf_Vellis_getLastModified";
constexpr const char* kSetLastModified = "Java_org_corvane_txf_Vellis_setLastModified";
constexpr const char* kSetReadOnly = "Java_org_corvane_txf_Vellis_setReadOnly";
constexpr const char* kSetPermission = "Java_org_corvane_txf_Vellis_setPermission";
constexpr const char* kCreateFile = "Java_org_corvane_txf_Vellis_createFileExclusively";
constexpr const char* kCreateDirectory = "Java_org_corvane_txf_Vellis_createDirectory";
constexpr const char* kDelete = "Java_org_corvane_txf_Vellis_delete";
constexpr const char* kRename = "Java_org_corvane_txf_Vellis_rename";
constexpr const char* kCopy = "Java_org_corvane_txf_Vellis_copy";
constexpr const char* kList = "Java_org_corvane_txf_Vellis_list";
constexpr const char* kRecord = "Java_org_corvane_txf_Vellis_getAttributeRecord";
constexpr const char* kOpenInput = "Java_org_corvane_txf_TxFileInputStream_open";
constexpr const char* kOpenOutput = "Java_org_corvane_txf_TxFileOutputStream_open";
constexpr const char* kOpenAppend = "Java_org_corvane_txf_TxFileOutputStream_openAppend";
constexpr const char* kOpenTruncate = "Java_org_corvane_txf_TxFileOutputStream_openTruncate";
constexpr const char* kStoredHandle = "Java_org_corvane_txf_TxFileInputStream_storedHandle";
constexpr const char* kCloseStoredHandle = "Java_org_corvane_txf_TxFileInputStream_closeStoredHandle";

// Scratch files, made and removed with the host's own (untransacted) calls.
bool makeFile(const std::wstring& path, const char* content, long long length = -1);
void removeTree(const std::wstring& path);

}  // namespace host

void runFileCases();
void runRuleCases();
