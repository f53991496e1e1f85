// A stand-in for the JVM that the Windows test host hands to Vellis.dll: a JNI function table at the
// indices JNI fixes, over a few plain objects that play the Java objects. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(__i386__)
// JNICALL on 32-bit Windows. The variadic entries stay cdecl: a callee cannot pop what it cannot count.
#define JNI_CALL __attribute__((stdcall))
#else
#define JNI_CALL
#endif

namespace jvm {

using jint = int32_t;
using jlong = int64_t;
using jbyte = int8_t;
using jboolean = uint8_t;
using jchar = wchar_t;  // 16 bits with mingw-w64, as jchar
static_assert(sizeof(jchar) == 2);

struct Class;
struct Field;

// A Java value as the stand-in passes it around: references in l, every primitive widened into j.
struct Value {
    jlong j = 0;
    struct Object* l = nullptr;
};

struct Object {
    explicit Object(Class* c) : cls(c) {}
    virtual ~Object() = default;
    Class* cls;
    std::map<const Field*, Value> fields;
};

struct String : Object {
    String(Class* c, std::wstring t) : Object(c), text(std::move(t)) {}
    std::wstring text;
};

struct ByteArray : Object {
    ByteArray(Class* c, size_t n) : Object(c), bytes(n) {}
    std::vector<jbyte> bytes;
};

struct Throwable : Object {
    using Object::Object;
    std::wstring message;
};

// An array of references; its class is "[L<element>;".
struct ObjectArray : Object {
    ObjectArray(Class* c, Class* e, size_t n) : Object(c), element(e), items(n) {}
    Class* element;
    std::vector<Object*> items;
};

struct Method {
    std::string name, sig;
    bool isStatic;
    // self is null for static methods; args are decoded from the signature.
    std::function<Value(Object* self, const std::vector<Value>& args)> body;
};

struct Field {
    std::string name, sig;
};

struct Class : Object {
    Class(Class* c, std::string n) : Object(c), name(std::move(n)) {}
    std::string name;  // internal form: java/io/File
    Class* super = nullptr;
    std::function<Object*(Class*)> make;  // what NewObject allocates before running <init>
    std::vector<std::unique_ptr<Method>> methods;
    std::vector<std::unique_ptr<Field>> fieldDefs;

    Class& def(std::string n, std::string s, decltype(Method::body) b);
    Class& defStatic(std::string n, std::string s, decltype(Method::body) b);
    Class& defField(std::string n, std::string s);
    Method* method(const std::string& n, const std::string& s, bool isStatic);
    Field* field(const std::string& n, const std::string& s);
    bool isa(const Class* other) const;  // this class or one of its superclasses is `other`
};

// The last-error value every JNI function leaves behind, as a JVM's own Win32 calls may: a native
// that reads the reason of a failure after a JNI call, without keeping it across, reads this.
constexpr unsigned long kJniLastError = 0x20004A4E;

struct Vm {
    Vm();
    std::vector<std::unique_ptr<Object>> heap;
    std::map<std::string, Class*> classes;  // by internal name; a null entry hides the class
    // The names FindClass takes, exactly as the library is meant to pass them; any other text is a
    // fault, even one a lenient JVM would resolve.
    std::set<std::string> findableNames;
    Object* pending = nullptr;         // the exception a native would leave to its Java caller
    std::map<std::string, int> calls;  // JNI functions called, by name
    // Every call the running native made, in order: each JNI function with its class, member and
    // signature arguments, and each Win32 stand-in the library reached ("Win32 <name>").
    std::vector<std::string> log;
    std::vector<std::string> faults;  // breaches of the JNI rules seen
    // JNI functions that fail as a JVM out of memory makes them fail, once the given number of
    // their calls has succeeded.
    std::map<std::string, int> failNext;
    int pinnedStrings = 0;  // pinned characters not yet released
    int pinSerial = 0;      // characters pinned by the running native, the log's numbering
    // Local references the running native holds (its arguments and what JNI handed it), by object,
    // and the most it held at once; JNI promises room for 16 without asking.
    std::map<Object*, int> locals;
    int liveLocals = 0, peakLocals = 0;
    std::map<Object*, int> globals;  // global references, which outlive every native call

    // A class, found by FindClass under its internal name; by default its instances are plain objects.
    Class& define(const std::string& name);
    // A class of that name that FindClass does not find, to stand in for it with swapIn.
    Class& detached(const std::string& name);
    // Puts c (null hides the name) where FindClass finds the name; answers what was there.
    Class* swapIn(const std::string& name, Class* c);
    // An exception class with the (String) constructor.
    Class& defineThrowable(const std::string& name);
    Class* find(const std::string& name);

    template <typename T, typename... A>
    T* make(A&&... args) {
        heap.push_back(std::make_unique<T>(std::forward<A>(args)...));
        return static_cast<T*>(heap.back().get());
    }
    String* string(std::wstring text);
    ByteArray* bytes(size_t n);
    ObjectArray* array(Class* element, size_t n);
    void throwNew(const std::string& cls, std::wstring message);
    // A new local reference of the running native (null stays null).
    template <typename T>
    T* local(T* o) {
        if (o) {
            ++locals[o];
            if (++liveLocals > peakLocals) peakLocals = liveLocals;
        }
        return o;
    }
    // Starts a native call: no local references but its arguments.
    void enterNative(std::initializer_list<Object*> args);
    int liveGlobals() const;
    void fault(std::string what) { faults.push_back(std::move(what)); }
    void note(std::string what) { log.push_back(std::move(what)); }
    // Catches every touch of pinned characters that JNI forbids (after release, past the
    // terminator, a write) as a fault of the running native, which then goes on.
    void watchPinnedCharacters();
    void stopWatching();
    void* watcher = nullptr;

    void* env();              // the JNIEnv* to hand to a native
    void* library = nullptr;  // the module under test: the one whose reads past a terminator count
};

Vm& vm();

}  // namespace jvm
