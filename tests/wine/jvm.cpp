// The stand-in JVM's JNI function table and its objects. The table is laid out here by JNI's own
// numbering, not taken from a jni.h, so a library built with a wrong header fails against it.
#include "jvm.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace jvm {
namespace {

// Indices of the JNI functions the library may call (0 to 3 are reserved and hold null).
enum Slot {
    kFindClass = 6,
    kThrow = 13,
    kThrowNew = 14,
    kExceptionOccurred = 15,
    kExceptionClear = 17,
    kNewGlobalRef = 21,
    kDeleteGlobalRef = 22,
    kDeleteLocalRef = 23,
    kEnsureLocalCapacity = 26,
    // Both the variadic entry and its V form must be filled for each call kind, since a C++
    // caller's inline wrappers go through the V slot while a C caller uses the variadic one.
    kNewObject = 28,
    kNewObjectV = 29,
    kGetObjectClass = 31,
    kGetMethodID = 33,
    kCallObjectMethod = 34,
    kCallObjectMethodV = 35,
    kCallIntMethod = 49,
    kCallIntMethodV = 50,
    kGetFieldID = 94,
    kGetObjectField = 95,
    kGetLongField = 101,
    kSetLongField = 110,
    kGetStaticMethodID = 113,
    kCallStaticObjectMethod = 114,
    kCallStaticObjectMethodV = 115,
    kNewString = 163,
    kGetStringLength = 164,
    kGetStringChars = 165,
    kReleaseStringChars = 166,
    kNewStringUTF = 167,
    kGetStringUTFChars = 169,
    kReleaseStringUTFChars = 170,
    kNewObjectArray = 172,
    kGetObjectArrayElement = 173,
    kSetObjectArrayElement = 174,
    kNewByteArray = 176,
    kGetByteArrayRegion = 200,
    kSetByteArrayRegion = 208,
    kExceptionCheck = 228,
    // Also the table's length, so valid indices run from 0 to 234.
    kSlots = 235,  // through IsVirtualThread, the last entry JNI has
};

// A JNIEnv pointer leads to a word that leads to the function table, and a native fetches each
// function through both steps. This struct is that middle word.
struct Env {
    const void* const* functions;
};

// Filled by fillTable from Vm's constructor. env() is a member of Vm, so nobody can get hold of
// the environment before the entries are in place.
const void* table[kSlots];
Env theEnv{table};

// Every JNI function leaves the thread's last-error value changed when it returns.
struct ClobberLastError {
    // Runs after the return value is worked out, so it also overwrites whatever the body's own
    // Windows calls left. A native that wants GetLastError's value has to read it before its next
    // JNI call.
    ~ClobberLastError() { SetLastError(kJniLastError); }
};

// A class object and an instance of that class give the same text, so a log line alone does not
// tell the two apart.
std::string nameOf(const Object* o) {
    if (!o) return "null";
    if (auto* c = dynamic_cast<const Class*>(o)) return c->name;
    return o->cls->name;
}

// Every call goes through here: counts it and writes it in the log, and notes a call that JNI
// forbids while an exception is pending (all but the exception and release functions). The log
// names a call and its va_list form alike, by the variadic name: C++'s JNIEnv wrappers turn the
// one into the other, and a variadic entry's forwarding to its V form is not logged again.
bool forwarded = false;
// Counting uses the exact name, so one variadic call adds one to both NewObject and NewObjectV,
// while the log gets a single line. A fault is only noted here; the JNI function still runs and
// returns as usual.
Vm& enter(const char* fn, const std::string& detail = "", bool allowedWhilePending = false) {
    Vm& v = vm();
    ++v.calls[fn];
    std::string name = fn;
    // CallIntMethodV is logged as CallIntMethod. The test for Method keeps the V rule to the call
    // family, with NewObjectV named apart because it lacks that word.
    if (name.back() == 'V' && (name.find("Method") != std::string::npos || name == "NewObjectV")) name.pop_back();
    if (!forwarded) v.note(detail.empty() ? name : name + " " + detail);
    // Spent by the first entry after it is set, so only the V form's own line is dropped and the
    // next call is logged again.
    forwarded = false;
    if (v.pending && !allowedWhilePending) v.fault(std::string(fn) + " called with an exception pending");
    return v;
}
// Opens every JNI function. The clobber object comes first in the body and so is destroyed last,
// after the function's other locals have done their work.
#define ENTER(...)               \
    ClobberLastError clobber_{}; \
    Vm& v = enter(__VA_ARGS__);  \
    (void)v

// Whether the next call of fn is to fail for want of memory; it then leaves OutOfMemoryError.
bool outOfMemory(Vm& v, const char* fn) {
    // The map holds how many calls to let pass first. With 2, the first two calls count it down to
    // 1 and 0 and succeed, and the third fails and removes the entry, so one setting causes one
    // failure. The exception's message is the function's name.
    auto it = v.failNext.find(fn);
    if (it == v.failNext.end() || it->second-- > 0) return false;
    v.failNext.erase(it);
    v.throwNew("java/lang/OutOfMemoryError", std::wstring(fn, fn + std::strlen(fn)));
    return true;
}

std::wstring widen(const char* s) {
    std::wstring w;
    while (*s) w += static_cast<unsigned char>(*s++);  // our callers pass ASCII
    return w;
}

// A null object fails the cast too, so it is reported in the same way. The callers that go on to
// use the class return early on null.
Class* asClass(Vm& v, Object* o, const char* fn) {
    auto* c = dynamic_cast<Class*>(o);
    if (!c) v.fault(std::string(fn) + " given something that is not a class");
    return c;
}

std::string member(const Method* m) { return m ? m->name + " " + m->sig : "null"; }

// Runs a method with arguments taken from a va_list by its signature, as the JVM does, and checks
// that the Call form matches the method (static or not, return kind).
Value invoke(const char* fn, Method* m, Object* self, va_list ap, bool isStatic, const char* returns) {
    // Mismatches of kind or receiver are recorded as faults and the body still runs; only a null
    // method ID stops the call.
    Vm& v = vm();
    if (!m) {
        v.fault(std::string(fn) + " given a null method ID");
        return {};
    }
    // The character after the closing parenthesis begins the return type. The returns argument
    // lists the letters the Call form accepts: "L[" takes objects and arrays, "V" only void.
    size_t close = m->sig.find(')');
    if (m->isStatic != isStatic || std::string(returns).find(m->sig[close + 1]) == std::string::npos)
        v.fault(std::string(fn) + " used for " + m->name + m->sig);
    if (!isStatic && !self) v.fault(std::string(fn) + " called on null");
    std::vector<Value> args;
    // Starts after the opening parenthesis and takes one argument per type. For "([BJ)V", index 1
    // is a bracket, the scan moves to B at 2 and reads one pointer, then J at 3 reads one jlong,
    // and the loop ends at the parenthesis at 4.
    for (size_t i = 1; i < close; ++i) {
        Value a;
        char c = m->sig[i];
        if (c == 'L' || c == '[') {
            while (m->sig[i] == '[') ++i;
            // Jumps to the semicolon so that the letters of the class name are not taken for
            // further types. An array of primitives instead stays on its element letter, which the
            // loop then steps over.
            if (m->sig[i] == 'L') i = m->sig.find(';', i);
            a.l = va_arg(ap, Object*);
        } else if (c == 'J') {
            // Must be read at its full 64 bits: on i686 a jlong takes two stack words, and reading
            // one would shift every argument after it.
            a.j = va_arg(ap, jlong);
        } else if (c == 'F' || c == 'D') {
            // A float passed through an ellipsis arrives as a double, so both types are read the
            // same way. The value is kept as a whole number in j.
            a.j = static_cast<jlong>(va_arg(ap, double));
        } else {
            // Boolean, byte, char and short are promoted to int when passed through an ellipsis,
            // so va_arg must ask for int for all of them.
            a.j = va_arg(ap, int);
        }
        args.push_back(a);
    }
    return m->body(self, args);
}

JNI_CALL Object* FindClass(Env*, const char* name) {
    ENTER("FindClass", name);
    std::string n = name;
    // Checked against the name exactly as passed, before any stripping, so a descriptor form has
    // to be listed in its own right. A name not on the list is a fault and also raises
    // NoClassDefFoundError, so the native still sees a failed lookup.
    if (!v.findableNames.count(n)) {
        v.fault("FindClass given \"" + n + "\", not a name the library is meant to pass");
    } else {
        // Turns a descriptor into the internal name under which classes are registered:
        // "Ljava/lang/String;" has 18 characters, and dropping the first and last leaves the 16 of
        // "java/lang/String".
        if (n.size() > 2 && n.front() == 'L' && n.back() == ';') n = n.substr(1, n.size() - 2);
        if (Class* c = v.find(n)) return v.local(c);
    }
    v.throwNew("java/lang/NoClassDefFoundError", widen(name));
    return nullptr;
}

JNI_CALL jint Throw(Env*, Object* t) {
    ENTER("Throw", nameOf(t));
    if (!dynamic_cast<Throwable*>(t)) {
        v.fault("Throw given something that is not a Throwable");
        return -1;
    }
    v.pending = t;
    return 0;
}

JNI_CALL jint ThrowNew(Env*, Object* cls, const char* message) {
    ENTER("ThrowNew", nameOf(cls) + " " + message);
    Class* c = asClass(v, cls, "ThrowNew");
    if (!c) return -1;
    // Raised by name, so the class registered under that name is the one instantiated, even if the
    // caller passed a detached class that shares it.
    v.throwNew(c->name, widen(message));
    return 0;
}

JNI_CALL Object* ExceptionOccurred(Env*) {
    ENTER("ExceptionOccurred", "", true);
    // Hands out a further local reference that the native has to account for. The exception stays
    // pending until ExceptionClear.
    return v.local(v.pending);
}

JNI_CALL void ExceptionClear(Env*) {
    ENTER("ExceptionClear", "", true);
    v.pending = nullptr;
}

JNI_CALL jboolean ExceptionCheck(Env*) {
    ENTER("ExceptionCheck", "", true);
    return v.pending != nullptr;
}

JNI_CALL void DeleteLocalRef(Env*, Object* o) {
    ENTER("DeleteLocalRef", "", true);
    if (!o) return;
    // A reference is the object's own address, so two local references to one object look alike.
    // The map therefore counts them, and each delete gives up one.
    auto it = v.locals.find(o);
    if (it == v.locals.end() || it->second == 0)
        return v.fault("DeleteLocalRef given a reference the native does not hold");
    --it->second;
    --v.liveLocals;
}

JNI_CALL Object* NewGlobalRef(Env*, Object* o) {
    ENTER("NewGlobalRef", nameOf(o));
    // The global reference is the same pointer as the object, told apart only by this count, which
    // liveGlobals sums up.
    if (o) ++v.globals[o];
    return o;
}

JNI_CALL void DeleteGlobalRef(Env*, Object* o) {
    ENTER("DeleteGlobalRef", nameOf(o), true);
    if (!o) return;
    auto it = v.globals.find(o);
    // A released object stays in the map with a count of 0, so both a missing entry and a zero
    // mean there is nothing left to delete.
    if (it == v.globals.end() || it->second == 0) return v.fault("DeleteGlobalRef given no global reference");
    --it->second;
}

JNI_CALL jint EnsureLocalCapacity(Env*, jint capacity) {
    ENTER("EnsureLocalCapacity", std::to_string(capacity));
    if (capacity < 0) v.fault("EnsureLocalCapacity given a negative count");
    return outOfMemory(v, "EnsureLocalCapacity") ? -1 : 0;
}

JNI_CALL Object* NewObjectV(Env*, Object* cls, Method* ctor, va_list ap) {
    ENTER("NewObjectV", nameOf(cls) + " " + member(ctor));
    Class* c = asClass(v, cls, "NewObjectV");
    if (!c || !c->make) return nullptr;
    if (ctor && ctor->name != "<init>") v.fault("NewObjectV given " + ctor->name);
    // Planned failures are keyed by the variadic name whichever form the native uses. The variadic
    // form leaves the check to this one, so a call is counted down only once.
    if (outOfMemory(v, "NewObject")) return nullptr;
    Object* o = c->make(c);
    // The constructor runs on an object that already exists. If it leaves an exception pending,
    // the native gets null and no local reference, as with a failed allocation.
    invoke("NewObjectV", ctor, o, ap, false, "V");
    return v.pending ? nullptr : v.local(o);
}

// The variadic forms carry no JNI_CALL. A stdcall callee pops its own arguments, which it cannot
// do when their number is unknown, so on i686 the caller cleans up after these.
Object* NewObject(Env* env, Object* cls, Method* ctor, ...) {
    ENTER("NewObject", nameOf(cls) + " " + member(ctor));
    va_list ap;
    va_start(ap, ctor);
    // Set directly before the V form is called; an entry made in between would use the flag up and
    // vanish from the log in its place.
    forwarded = true;
    Object* o = NewObjectV(env, cls, ctor, ap);
    va_end(ap);
    return o;
}

JNI_CALL Object* GetObjectClass(Env*, Object* o) {
    ENTER("GetObjectClass", nameOf(o));
    if (!o) {
        v.fault("GetObjectClass given null");
        return nullptr;
    }
    // Each call gives the native one more local reference to the class, which counts until it is
    // deleted.
    return v.local(o->cls);
}

// Fails as a JVM does, with null and NoSuchMethodError pending. Static and instance methods are
// looked up apart, so asking for a static method through GetMethodID finds nothing.
Method* lookUp(const char* fn, Object* cls, const char* name, const char* sig, bool isStatic) {
    Vm& v = vm();
    Class* c = asClass(v, cls, fn);
    if (!c) return nullptr;
    if (Method* m = c->method(name, sig, isStatic)) return m;
    v.throwNew("java/lang/NoSuchMethodError", widen(name));
    return nullptr;
}

JNI_CALL Method* GetMethodID(Env*, Object* cls, const char* name, const char* sig) {
    ENTER("GetMethodID", nameOf(cls) + " " + name + " " + sig);
    return lookUp("GetMethodID", cls, name, sig, false);
}

JNI_CALL Method* GetStaticMethodID(Env*, Object* cls, const char* name, const char* sig) {
    ENTER("GetStaticMethodID", nameOf(cls) + " " + name + " " + sig);
    return lookUp("GetStaticMethodID", cls, name, sig, true);
}

JNI_CALL Object* CallObjectMethodV(Env*, Object* o, Method* m, va_list ap) {
    ENTER("CallObjectMethodV", member(m));
    // The result enters the native's local references, so an object returned by a callback has to
    // be accounted for like one it created.
    return v.local(invoke("CallObjectMethodV", m, o, ap, false, "L[").l);
}

Object* CallObjectMethod(Env* env, Object* o, Method* m, ...) {
    ENTER("CallObjectMethod", member(m));
    va_list ap;
    va_start(ap, m);
    forwarded = true;
    Object* r = CallObjectMethodV(env, o, m, ap);
    va_end(ap);
    return r;
}

JNI_CALL jint CallIntMethodV(Env*, Object* o, Method* m, va_list ap) {
    ENTER("CallIntMethodV", member(m));
    return static_cast<jint>(invoke("CallIntMethodV", m, o, ap, false, "I").j);
}

jint CallIntMethod(Env* env, Object* o, Method* m, ...) {
    ENTER("CallIntMethod", member(m));
    va_list ap;
    va_start(ap, m);
    forwarded = true;
    jint r = CallIntMethodV(env, o, m, ap);
    va_end(ap);
    return r;
}

JNI_CALL Object* CallStaticObjectMethodV(Env*, Object* cls, Method* m, va_list ap) {
    ENTER("CallStaticObjectMethodV", member(m));
    // The class is only checked for being one. Which body runs is settled by the method ID alone,
    // and it is given a null receiver.
    asClass(v, cls, "CallStaticObjectMethodV");
    return v.local(invoke("CallStaticObjectMethodV", m, nullptr, ap, true, "L[").l);
}

Object* CallStaticObjectMethod(Env* env, Object* cls, Method* m, ...) {
    ENTER("CallStaticObjectMethod", member(m));
    va_list ap;
    va_start(ap, m);
    forwarded = true;
    Object* r = CallStaticObjectMethodV(env, cls, m, ap);
    va_end(ap);
    return r;
}

JNI_CALL Field* GetFieldID(Env*, Object* cls, const char* name, const char* sig) {
    ENTER("GetFieldID", nameOf(cls) + " " + name + " " + sig);
    Class* c = asClass(v, cls, "GetFieldID");
    if (!c) return nullptr;
    if (Field* f = c->field(name, sig)) return f;
    v.throwNew("java/lang/NoSuchFieldError", widen(name));
    return nullptr;
}

// A field access must name a field of the object's class, of the right kind.
void checkField(Vm& v, const char* fn, Object* o, Field* f, char kind) {
    if (!o || !f) return v.fault(std::string(fn) + " given null");
    bool found = false;
    // Compares Field addresses up the superclass chain, so an ID taken from an unrelated class is
    // caught even when that class has a field of the same name and signature.
    for (Class* c = o->cls; c && !found; c = c->super)
        for (auto& d : c->fieldDefs) found |= d.get() == f;
    // Arrays and objects are both read through GetObjectField, so "[B" counts as kind L, while a
    // primitive such as "J" has to match its own letter.
    if (!found || (f->sig[0] == 'L' || f->sig[0] == '[' ? 'L' : f->sig[0]) != kind)
        v.fault(std::string(fn) + " used for field " + f->name + " " + f->sig);
}

std::string fieldName(const Field* f) { return f ? f->name : "null"; }

JNI_CALL Object* GetObjectField(Env*, Object* o, Field* f) {
    ENTER("GetObjectField", fieldName(f));
    checkField(v, "GetObjectField", o, f, 'L');
    return o && f ? v.local(o->fields[f].l) : nullptr;
}

JNI_CALL jlong GetLongField(Env*, Object* o, Field* f) {
    ENTER("GetLongField", fieldName(f));
    checkField(v, "GetLongField", o, f, 'J');
    return o && f ? o->fields[f].j : 0;
}

JNI_CALL void SetLongField(Env*, Object* o, Field* f, jlong value) {
    ENTER("SetLongField", fieldName(f));
    checkField(v, "SetLongField", o, f, 'J');
    if (o && f) o->fields[f].j = value;
}

JNI_CALL Object* NewString(Env*, const jchar* chars, jint length) {
    ENTER("NewString");
    // A null pointer is accepted with length 0 and gives an empty string. The length counts UTF-16
    // units, not bytes, and no terminator is needed.
    if (length < 0 || (!chars && length)) {
        v.fault("NewString given a bad length");
        return nullptr;
    }
    if (outOfMemory(v, "NewString")) return nullptr;
    return v.local(v.string(std::wstring(chars, chars + length)));
}

JNI_CALL Object* NewStringUTF(Env*, const char* text) {
    ENTER("NewStringUTF");
    if (outOfMemory(v, "NewStringUTF")) return nullptr;
    return v.local(v.string(widen(text)));
}

JNI_CALL jint GetStringLength(Env*, Object* s) {
    ENTER("GetStringLength");
    auto* str = dynamic_cast<String*>(s);
    if (!str) {
        v.fault("GetStringLength given something that is not a String");
        return 0;
    }
    return static_cast<jint>(str->text.size());
}

// ---- Pinned characters ----
//
// Each GetStringChars or GetStringUTFChars hands out a fresh copy, as a JVM that moves its strings
// does: read-only pages ending exactly at the terminator, then a page no one may touch. Release
// poisons the copy and makes its pages unreadable; the pages are never given back, so no later
// copy can take their address and make a stale read look good.

struct Pin {
    int serial;  // the how-manieth pin of its native
    Object* owner;
    uint8_t* base;  // the data pages, then one guard page
    size_t pages;   // data pages
    const void* chars;
    bool utf;
    // Released pins stay in the list, so a second release or a late access is recognised as such
    // and not taken for an unknown address.
    bool released;
};
std::vector<Pin> pins;
// Has to equal the system's page size, since protection is changed by whole pages and the guard
// must begin right where the data pages end.
const size_t kPage = 4096;

const void* pinCopy(Vm& v, Object* owner, const void* data, size_t bytes, bool utf) {
    // Rounds up to whole pages. A three-character string takes 8 bytes with its terminator, so one
    // data page: the copy starts at offset 4088, its last byte is at 4095, and the guard page
    // begins at 4096.
    size_t pages = (bytes + kPage - 1) / kPage;
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages + 1) * kPage, MEM_RESERVE, PAGE_NOACCESS));
    // Commits the data pages only. The guard page stays merely reserved, so touching it raises the
    // access violation that pinnedCharacterFault waits for.
    if (!base || !VirtualAlloc(base, pages * kPage, MEM_COMMIT, PAGE_READWRITE)) {
        v.fault("the host ran out of address space for pinned characters");
        return nullptr;
    }
    uint8_t* chars = base + pages * kPage - bytes;
    std::memcpy(chars, data, bytes);
    // VirtualProtect fails without somewhere to store the former protection, so the variable is
    // needed though its value is not used.
    DWORD old;
    VirtualProtect(base, pages * kPage, PAGE_READONLY, &old);
    pins.push_back(Pin{v.pinSerial, owner, base, pages, chars, utf, false});
    ++v.pinnedStrings;
    return chars;
}

void unpin(Vm& v, const char* fn, Object* owner, const void* chars, bool utf) {
    for (Pin& p : pins) {
        // The address is enough to identify a pin, because its pages are never freed and no two
        // copies can share one.
        if (p.chars != chars) continue;
        if (p.released) return v.fault(std::string(fn) + " given characters that were released before");
        // The release must name the same String and be of the same kind as the Get call; UTF-16
        // characters handed to ReleaseStringUTFChars end up here. The pin then stays held.
        if (p.owner != owner || p.utf != utf) return v.fault(std::string(fn) + " given characters of another string");
        DWORD old;
        // The pages were left read-only by pinCopy and have to be opened before the poison can be
        // written.
        VirtualProtect(p.base, p.pages * kPage, PAGE_READWRITE, &old);
        uint8_t* end = p.base + p.pages * kPage;
        // Poison that still ends in a terminator: a native that goes on reading after the fault
        // below has been reported is handed a wrong name, not a run past the end.
        for (uint8_t* b = p.base; b + 2 <= end; b += 2) {
            b[0] = 0xAD;
            b[1] = 0xDE;
        }
        // Two zero bytes end the text both for a reader of 16-bit units and for a reader of single
        // bytes.
        end[-1] = end[-2] = 0;
        VirtualProtect(p.base, p.pages * kPage, PAGE_NOACCESS, &old);
        p.released = true;
        --v.pinnedStrings;
        return;
    }
    v.fault(std::string(fn) + " given characters that no Get call handed out");
}

// Lets the log pair a release with its Get call by number, since addresses differ from run to run.
// Characters that were never handed out show as a question mark.
std::string serialOf(const void* chars) {
    for (const Pin& p : pins)
        if (p.chars == chars) return std::to_string(p.serial);
    return "?";
}

// Called on the faulting thread in the middle of the access. It reports the misuse, opens the page
// that was touched and resumes, so a case runs on to its end and can show further faults.
LONG WINAPI pinnedCharacterFault(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    // For an access violation the system passes two values: the kind of access, where 1 is a
    // write, and the address touched. Other exceptions are left to the next handler.
    if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    auto* at = reinterpret_cast<uint8_t*>(r->ExceptionInformation[1]);
    bool write = r->ExceptionInformation[0] == 1;
    for (Pin& p : pins) {
        uint8_t* guard = p.base + p.pages * kPage;
        // The range covers the data pages and the guard page behind them.
        if (at < p.base || at >= guard + kPage) continue;
        // Rounds down to the start of the page: an access 5000 bytes in gives 5000 / 4096 * 4096 =
        // 4096, the second page.
        uint8_t* page = p.base + (at - p.base) / kPage * kPage;
        DWORD old;
        if (page == guard) {
            // Wine's own path parsing may look a unit or two past the terminator; the library may not.
            HMODULE from = nullptr;
            // Finds the module whose code made the access. The reference count is left alone, so
            // there is no handle to free, and from stays null when the address lies in no module.
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(r->ExceptionAddress), &from);
            if (p.released || from == vm().library)
                vm().fault(std::string("read past the terminator of pinned characters") +
                           (p.released ? ", after release" : ""));
            // Once committed, the guard page can be read, so the retried instruction succeeds and
            // later reads there raise nothing more: one report at most for each pin's guard.
            VirtualAlloc(guard, kPage, MEM_COMMIT, PAGE_READWRITE);  // zeros: a terminator
        } else if (p.released) {
            vm().fault(std::string(write ? "wrote" : "read") + " pinned characters after releasing them");
            // Opens only the page touched, where the native now finds the poison. Other pages of
            // the same copy stay closed and report their own first access.
            VirtualProtect(page, kPage, PAGE_READWRITE, &old);
        } else {
            // What remains is a data page of a live pin. It is readable, so only a write can have
            // brought us here.
            vm().fault("wrote into pinned characters, which JNI hands out read-only");
            VirtualProtect(page, kPage, PAGE_READWRITE, &old);
        }
        // Runs the same instruction again, which must now succeed; without the change of
        // protection above it would fault forever.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

JNI_CALL const jchar* GetStringChars(Env*, Object* s, jboolean* isCopy) {
    // The number is taken before any check, so a call that fails uses one up too. pinCopy stores
    // the same number in the pin, and the release logs it again.
    ENTER("GetStringChars", std::to_string(++vm().pinSerial));
    auto* str = dynamic_cast<String*>(s);
    if (!str) {
        v.fault("GetStringChars given something that is not a String");
        return nullptr;
    }
    if (isCopy) *isCopy = 1;
    // On failure nothing is pinned, so the native gets null with OutOfMemoryError pending and has
    // nothing to release.
    if (outOfMemory(v, "GetStringChars")) return nullptr;
    // Followed by a 0, as HotSpot's copy is and the library relies on.
    return static_cast<const jchar*>(pinCopy(v, s, str->text.c_str(), (str->text.size() + 1) * sizeof(jchar), false));
}

JNI_CALL void ReleaseStringChars(Env*, Object* s, const jchar* chars) {
    ENTER("ReleaseStringChars", serialOf(chars), true);
    unpin(v, "ReleaseStringChars", s, chars, false);
}

JNI_CALL const char* GetStringUTFChars(Env*, Object* s, jboolean* isCopy) {
    ENTER("GetStringUTFChars", std::to_string(++vm().pinSerial));
    auto* str = dynamic_cast<String*>(s);
    if (!str) {
        v.fault("GetStringUTFChars given something that is not a String");
        return nullptr;
    }
    if (isCopy) *isCopy = 1;
    if (outOfMemory(v, "GetStringUTFChars")) return nullptr;
    std::string utf;  // ASCII is all the host's strings need
    for (wchar_t c : str->text) utf += c < 0x80 ? static_cast<char>(c) : '?';
    return static_cast<const char*>(pinCopy(v, s, utf.c_str(), utf.size() + 1, true));
}

JNI_CALL void ReleaseStringUTFChars(Env*, Object* s, const char* chars) {
    ENTER("ReleaseStringUTFChars", serialOf(chars), true);
    unpin(v, "ReleaseStringUTFChars", s, chars, true);
}

JNI_CALL Object* NewByteArray(Env*, jint length) {
    ENTER("NewByteArray", std::to_string(length));
    if (length < 0) {
        v.fault("NewByteArray given a negative length");
        return nullptr;
    }
    if (outOfMemory(v, "NewByteArray")) return nullptr;
    return v.local(v.bytes(length));
}

JNI_CALL Object* NewObjectArray(Env*, jint length, Object* element, Object* initial) {
    ENTER("NewObjectArray", std::to_string(length) + " " + nameOf(element));
    Class* c = asClass(v, element, "NewObjectArray");
    if (!c) return nullptr;
    if (length < 0) {
        v.fault("NewObjectArray given a negative length");
        return nullptr;
    }
    if (outOfMemory(v, "NewObjectArray")) return nullptr;
    ObjectArray* a = v.array(c, static_cast<size_t>(length));
    // Every slot starts with the same object, or null, which takes no reference of its own in the
    // native's count.
    for (Object*& item : a->items) item = initial;
    return v.local(a);
}

// JNI raises ArrayIndexOutOfBoundsException for an index outside the array.
ObjectArray* element(Vm& v, const char* fn, Object* a, jint index) {
    // A wrong kind of object, null included, is a fault of the native, while a bad index is an
    // ordinary Java exception that the native may go on to handle.
    auto* arr = dynamic_cast<ObjectArray*>(a);
    if (!arr) {
        v.fault(std::string(fn) + " given something that is not an object array");
        return nullptr;
    }
    if (index < 0 || static_cast<size_t>(index) >= arr->items.size()) {
        v.throwNew("java/lang/ArrayIndexOutOfBoundsException", L"element");
        return nullptr;
    }
    return arr;
}

JNI_CALL Object* GetObjectArrayElement(Env*, Object* a, jint index) {
    ENTER("GetObjectArrayElement", std::to_string(index));
    ObjectArray* arr = element(v, "GetObjectArrayElement", a, index);
    return arr ? v.local(arr->items[index]) : nullptr;
}

JNI_CALL void SetObjectArrayElement(Env*, Object* a, jint index, Object* value) {
    ENTER("SetObjectArrayElement", std::to_string(index));
    ObjectArray* arr = element(v, "SetObjectArrayElement", a, index);
    if (!arr) return;
    // Null fits an array of any element type; anything else must be of the element class or a
    // subclass.
    if (value && !value->cls->isa(arr->element)) {
        v.throwNew("java/lang/ArrayStoreException", L"element");
        return;
    }
    arr->items[index] = value;
}

// JNI raises ArrayIndexOutOfBoundsException and copies nothing when the region does not fit.
ByteArray* region(Vm& v, const char* fn, Object* a, jint start, jint length) {
    auto* arr = dynamic_cast<ByteArray*>(a);
    if (!arr) {
        v.fault(std::string(fn) + " given something that is not a byte[]");
        return nullptr;
    }
    // Signs are tested first, as a negative value would turn into a huge unsigned one. Adding in
    // size_t then keeps 0x7fffffff + 1 from overflowing a jint. An empty region right at the end,
    // such as start 4 and length 0 in 4 bytes, is allowed.
    if (start < 0 || length < 0 || static_cast<size_t>(start) + length > arr->bytes.size()) {
        v.throwNew("java/lang/ArrayIndexOutOfBoundsException", L"region");
        return nullptr;
    }
    return arr;
}

JNI_CALL void GetByteArrayRegion(Env*, Object* a, jint start, jint length, jbyte* out) {
    ENTER("GetByteArrayRegion", std::to_string(start) + " " + std::to_string(length));
    if (ByteArray* arr = region(v, "GetByteArrayRegion", a, start, length))
        std::copy_n(arr->bytes.begin() + start, length, out);
}

JNI_CALL void SetByteArrayRegion(Env*, Object* a, jint start, jint length, const jbyte* in) {
    ENTER("SetByteArrayRegion", std::to_string(start) + " " + std::to_string(length));
    if (ByteArray* arr = region(v, "SetByteArrayRegion", a, start, length))
        std::copy_n(in, length, arr->bytes.begin() + start);
}

// Any other entry: the library has no business there. Stop at once, since the arguments it pushed
// cannot be popped by a function that does not know them.
template <size_t N>
JNI_CALL void unexpected(Env*) {
    std::printf("FAIL: the library called JNI function #%u, which the host does not offer\n", unsigned(N));
    // Needed before _Exit, which may end the process without writing out buffered output, and the
    // message would be lost.
    std::fflush(stdout);
    std::_Exit(3);
}

// Makes a separate function for every index, which is how the message can name the slot that was
// called.
template <size_t... I>
void fillUnexpected(std::index_sequence<I...>) {
    ((table[I] = reinterpret_cast<const void*>(&unexpected<I>)), ...);
}

template <typename F>
void put(Slot s, F* f) {
    // The cast drops the function's type, so the compiler cannot notice a function put in the
    // wrong slot; that shows only when the library calls it.
    table[s] = reinterpret_cast<const void*>(f);
}

void fillTable() {
    // Order matters: every slot first gets its trap, then the reserved four are set to null, then
    // the offered functions overwrite theirs. A new function needs both a Slot value and a put
    // line here, or its slot keeps the trap.
    fillUnexpected(std::make_index_sequence<kSlots>());
    for (int i = 0; i < 4; ++i) table[i] = nullptr;
    put(kFindClass, FindClass);
    put(kThrow, Throw);
    put(kThrowNew, ThrowNew);
    put(kExceptionOccurred, ExceptionOccurred);
    put(kExceptionClear, ExceptionClear);
    put(kNewGlobalRef, NewGlobalRef);
    put(kDeleteGlobalRef, DeleteGlobalRef);
    put(kDeleteLocalRef, DeleteLocalRef);
    put(kEnsureLocalCapacity, EnsureLocalCapacity);
    put(kNewObject, NewObject);
    put(kNewObjectV, NewObjectV);
    put(kGetObjectClass, GetObjectClass);
    put(kGetMethodID, GetMethodID);
    put(kCallObjectMethod, CallObjectMethod);
    put(kCallObjectMethodV, CallObjectMethodV);
    put(kCallIntMethod, CallIntMethod);
    put(kCallIntMethodV, CallIntMethodV);
    put(kGetFieldID, GetFieldID);
    put(kGetObjectField, GetObjectField);
    put(kGetLongField, GetLongField);
    put(kSetLongField, SetLongField);
    put(kGetStaticMethodID, GetStaticMethodID);
    put(kCallStaticObjectMethod, CallStaticObjectMethod);
    put(kCallStaticObjectMethodV, CallStaticObjectMethodV);
    put(kNewString, NewString);
    put(kGetStringLength, GetStringLength);
    put(kGetStringChars, GetStringChars);
    put(kReleaseStringChars, ReleaseStringChars);
    put(kNewStringUTF, NewStringUTF);
    put(kGetStringUTFChars, GetStringUTFChars);
    put(kReleaseStringUTFChars, ReleaseStringUTFChars);
    put(kNewObjectArray, NewObjectArray);
    put(kGetObjectArrayElement, GetObjectArrayElement);
    put(kSetObjectArrayElement, SetObjectArrayElement);
    put(kNewByteArray, NewByteArray);
    put(kGetByteArrayRegion, GetByteArrayRegion);
    put(kSetByteArrayRegion, SetByteArrayRegion);
    put(kExceptionCheck, ExceptionCheck);
}

}  // namespace

Class& Class::def(std::string n, std::string s, decltype(Method::body) b) {
    // Held by pointer so that a Method keeps its address while the vector grows. That address is
    // the method ID natives hold. Returning the class lets definitions be chained.
    methods.push_back(std::make_unique<Method>(Method{std::move(n), std::move(s), false, std::move(b)}));
    return *this;
}

Class& Class::defStatic(std::string n, std::string s, decltype(Method::body) b) {
    methods.push_back(std::make_unique<Method>(Method{std::move(n), std::move(s), true, std::move(b)}));
    return *this;
}

Class& Class::defField(std::string n, std::string s) {
    // The address doubles as the field ID, so it too has to survive later definitions.
    fieldDefs.push_back(std::make_unique<Field>(Field{std::move(n), std::move(s)}));
    return *this;
}

Method* Class::method(const std::string& n, const std::string& s, bool isStatic) {
    // Starts at the class itself, so its own definition wins over an inherited one. The ID found
    // fixes the body: invoke runs it without another look at the receiver's class.
    for (Class* c = this; c; c = c->super)
        for (auto& m : c->methods)
            if (m->name == n && m->sig == s && m->isStatic == isStatic) return m.get();
    return nullptr;
}

bool Class::isa(const Class* other) const {
    // Compares identity, not names, so a detached class is unrelated to a registered one of the
    // same name.
    for (const Class* c = this; c; c = c->super)
        if (c == other) return true;
    return false;
}

Field* Class::field(const std::string& n, const std::string& s) {
    for (Class* c = this; c; c = c->super)
        for (auto& f : c->fieldDefs)
            if (f->name == n && f->sig == s) return f.get();
    return nullptr;
}

Vm::Vm() {
    fillTable();
    // Must come first, because detached looks this class up to serve as the class of every other
    // class object.
    define("java/lang/Class");
    define("java/lang/String");
    define("[B");
    for (const char* name :
         {"java/lang/NoClassDefFoundError", "java/lang/NoSuchMethodError", "java/lang/NoSuchFieldError",
          "java/lang/ArrayIndexOutOfBoundsException", "java/lang/ArrayStoreException"})
        defineThrowable(name);
}

// The class is left out of the registry, so FindClass cannot find it and several may share a name.
// swapIn can put one in place for a case.
Class& Vm::detached(const std::string& name) {
    Class* c = make<Class>(find("java/lang/Class"), name);
    // Holds only while java/lang/Class itself is being made: the lookup finds nothing yet, so it
    // becomes its own class.
    if (!c->cls) c->cls = c;
    // By default NewObject makes a plain Object. A class whose instances need a larger C++ type
    // has to replace this, as defineThrowable does.
    c->make = [this](Class* k) { return make<Object>(k); };
    return *c;
}

Class& Vm::define(const std::string& name) {
    Class& c = detached(name);
    classes[name] = &c;
    return c;
}

Class* Vm::swapIn(const std::string& name, Class* c) {
    // Returns the class that was registered so the caller can swap it back. If there was none it
    // is null, and registering null makes find report the name as missing again.
    Class* before = find(name);
    classes[name] = c;
    return before;
}

// The 1 puts this handler ahead of the vectored handlers already installed, so it sees a fault on
// pinned pages before they do.
void Vm::watchPinnedCharacters() { watcher = AddVectoredExceptionHandler(1, pinnedCharacterFault); }

// Before the process ends: the watch must not outlive the tables it reads, and Wine's exit raises
// exceptions of its own.
void Vm::stopWatching() {
    if (watcher) RemoveVectoredExceptionHandler(watcher);
    watcher = nullptr;
}

Class& Vm::defineThrowable(const std::string& name) {
    Class& c = define(name);
    // Has to build a Throwable, since the constructor below casts its receiver to one without
    // checking.
    c.make = [this](Class* k) { return make<Throwable>(k); };
    c.def("<init>", "(Ljava/lang/String;)V", [](Object* self, const std::vector<Value>& a) {
        auto* s = dynamic_cast<String*>(a[0].l);
        // A null message is stored as empty text, so afterwards the two cannot be told apart.
        static_cast<Throwable*>(self)->message = s ? s->text : L"";
        return Value{};
    });
    return c;
}

Class* Vm::find(const std::string& name) {
    auto it = classes.find(name);
    return it == classes.end() ? nullptr : it->second;
}

String* Vm::string(std::wstring text) { return make<String>(find("java/lang/String"), std::move(text)); }

ByteArray* Vm::bytes(size_t n) { return make<ByteArray>(find("[B"), n); }

ObjectArray* Vm::array(Class* element, size_t n) {
    // For java/lang/String this gives "[Ljava/lang/String;". The array class is defined on first
    // use and shared by later arrays of that element.
    std::string name = "[L" + element->name + ";";
    Class* c = find(name);
    if (!c) c = &define(name);
    return make<ObjectArray>(c, element, n);
}

void Vm::enterNative(std::initializer_list<Object*> args) {
    // Starts a new frame: leftover references are forgotten and pin numbers begin at 1 again, so
    // expected logs do not depend on earlier natives. The arguments count as local references, as
    // in a JVM. Global references, pins and a pending exception carry over.
    locals.clear();
    liveLocals = peakLocals = 0;
    pinSerial = 0;
    for (Object* o : args) local(o);
}

int Vm::liveGlobals() const {
    int n = 0;
    for (auto& [o, count] : globals) n += count;
    return n;
}

void Vm::throwNew(const std::string& cls, std::wstring message) {
    Class* c = find(cls);
    // An unknown name is defined on the spot, so raising an exception needs no setup;
    // OutOfMemoryError, for one, is not among those the constructor defines.
    if (!c) c = &defineThrowable(cls);
    auto* t = make<Throwable>(c);
    t->message = std::move(message);
    // Replaces an exception that was already pending.
    pending = t;
}

void* Vm::env() { return &theEnv; }

Vm& vm() {
    // Built on first use, which also fills the function table. The constructor and what it calls
    // must therefore not go through vm(), as that would enter this initialisation again before it
    // is done.
    static Vm v;
    return v;
}

}  // namespace jvm
