// The frame every native stands on: the transaction handle carrier, platform path resolution and
// its screens, system-error exceptions, and the debug level.
#include "bridge.h"

#include <cstdint>
#include <cstring>

#include "org_corvane_txf_VellisConfig.h"
#include "scoped.h"

// ---- Transaction handle carrier -------------------------------------------------------------

// The carriage holds the handle's low 32 bits; widening sign-extends them as Windows does for
// handles crossing between 32 and 64 bits, so all-0xFF stays INVALID_HANDLE_VALUE.
static TransactionHandle handleFromBytes(const jbyte bytes[4]) {
    // The array is little-endian: bytes 78 56 34 12 give 0x12345678. The unsigned cast keeps a
    // negative jbyte from setting the bits above it.
    uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = (value << 8) | static_cast<unsigned char>(bytes[k]);
    return reinterpret_cast<TransactionHandle>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// INVALID_HANDLE_VALUE comes back for a null tx, a missing array, an oversized length, a failed
// JNI step and a stored invalid handle alike. Only the JNI failures leave a Java exception
// pending, so a caller that must tell them apart checks for that.
TransactionHandle fetchTransactionHandle(JNIEnv* env, jobject tx) {
    // Starting from all 0xFF means a length below 4 overwrites only the low bytes. Length 0
    // therefore reads as INVALID_HANDLE_VALUE, and bytes 34 12 with length 2 read as 0xFFFF1234
    // before widening.
    jbyte bytes[4] = {-1, -1, -1, -1};
    if (tx == nullptr) return INVALID_HANDLE_VALUE;

    LocalRef<jclass> cls(env, env->GetObjectClass(tx));
    jmethodID getHandle = env->GetMethodID(cls.get(), "getTransactionHandle", "()[B");
    if (getHandle == nullptr) return INVALID_HANDLE_VALUE;
    LocalRef<jbyteArray> array(env, static_cast<jbyteArray>(env->CallObjectMethod(tx, getHandle)));
    if (env->ExceptionCheck()) return INVALID_HANDLE_VALUE;

    jmethodID getLength = env->GetMethodID(cls.get(), "getLengthOfTransactionHandle", "()I");
    if (getLength == nullptr) return INVALID_HANDLE_VALUE;
    jint length = env->CallIntMethod(tx, getLength);
    if (env->ExceptionCheck()) return INVALID_HANDLE_VALUE;

    // More than 4 bytes is no handle of ours: copying a prefix of it would name another object.
    if (!array || length > 4) return INVALID_HANDLE_VALUE;
    env->GetByteArrayRegion(array.get(), 0, length, bytes);
    if (env->ExceptionCheck()) return INVALID_HANDLE_VALUE;
    return handleFromBytes(bytes);
}

// Returns the handle it was given once the Java setter has run without an exception, otherwise
// INVALID_HANDLE_VALUE. Storing INVALID_HANDLE_VALUE itself gives the same result, so the pending
// exception is what marks a failure.
TransactionHandle storeTransactionHandle(JNIEnv* env, jobject tx, TransactionHandle handle) {
    LocalRef<jclass> cls(env, env->GetObjectClass(tx));
    jmethodID setHandle = env->GetMethodID(cls.get(), "setTransactionHandle", "([BI)[B");
    cls.reset(nullptr);
    if (setHandle == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return INVALID_HANDLE_VALUE;
    }

    LocalRef<jbyteArray> array(env, nullptr);
    // A null handle is passed to Java as a null array with length -1, which keeps it apart from
    // the four zero bytes of a number.
    jint length = -1;
    if (handle != nullptr) {
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        jbyte bytes[4];
        // Lowest byte first, the order handleFromBytes reads. Bits above 32 are dropped, so a
        // handle survives the round trip only if it equals the sign extension of its low half.
        for (int k = 0; k < 4; ++k) bytes[k] = static_cast<jbyte>((value >> (8 * k)) & 0xFF);
        array.reset(env->NewByteArray(4));
        if (!array) return INVALID_HANDLE_VALUE;
        env->SetByteArrayRegion(array.get(), 0, 4, bytes);
        length = 4;
    }
    // The array the setter returns is not used; it is held only so that its local reference is
    // released.
    LocalRef<jobject> before(env, env->CallObjectMethod(tx, setHandle, array.get(), length));
    if (env->ExceptionCheck()) return INVALID_HANDLE_VALUE;
    return handle;
}

// ---- Platform path resolution ---------------------------------------------------------------

bool holdsNul(const jchar* chars, jsize length) {
    // Scans the counted length, since a Java string may hold U+0000 in its middle and code reading
    // up to the first NUL would see a shorter path.
    for (jsize i = 0; i < length; ++i) {
        if (chars[i] == 0) return true;
    }
    return false;
}

// On success the caller owes a ReleaseStringChars with the same jstring. A refused NUL sets the
// last error and raises no Java exception, while a failed GetStringChars sets no last error here.
const jchar* pinPlatformPath(JNIEnv* env, jstring path) {
    const jchar* chars = env->GetStringChars(path, nullptr);
    if (chars == nullptr) return nullptr;
    if (holdsNul(chars, env->GetStringLength(path))) {
        env->ReleaseStringChars(path, chars);
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return chars;
}

// The characters belong to the string stored in *owner, which the caller needs to release them.
// *owner is written only after the Java call, so it stays untouched on earlier failures, and it
// may be set even when the result is null.
const jchar* resolvePlatformPath(JNIEnv* env, jobject host, jobject file, jstring* owner) {
    // A null host (a stream native's argument comes from Java unchecked) has no class to ask.
    if (host == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LocalRef<jclass> cls(env, env->GetObjectClass(host));
    jmethodID toPlatform =
        env->GetStaticMethodID(cls.get(), "getAbsolutePathAsPlatformForm", "(Ljava/io/File;)Ljava/lang/String;");
    if (toPlatform == nullptr) return nullptr;
    jstring path = static_cast<jstring>(env->CallStaticObjectMethod(cls.get(), toPlatform, file));
    *owner = path;
    if (path == nullptr || env->ExceptionCheck()) return nullptr;
    cls.reset(nullptr);
    return pinPlatformPath(env, path);
}

static bool sameText(const WCHAR* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (*a != static_cast<WCHAR>(*b)) return false;
    }
    return *a == 0 && *b == 0;
}

// A text shorter than the prefix fails at its own terminator, so nothing past its end is read.
static bool startsWith(const WCHAR* a, const char* prefix) {
    for (; *prefix != 0; ++a, ++prefix) {
        if (*a != static_cast<WCHAR>(*prefix)) return false;
    }
    return true;
}

static WCHAR asciiLower(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c + ('a' - 'A')) : c; }

// Judges the resolved form, not the text given. Nine units hold at most 8 characters and the
// terminator: "\\.\NUL" has 4 + 3 = 7, "\\.\COM1" has 8. A longer path makes GetFullPathNameW
// return the size needed, at least 10, and a failure returns 0, so both are turned away by the
// length test.
int isDosDeviceName(const WCHAR* path) {
    WCHAR full[9];
    std::memset(full, 0, sizeof full);
    LPWSTR filePart = nullptr;
    DWORD length = GetFullPathNameW(path, 9, full, &filePart);
    // 7 or 8 is a full path that fit with its terminator: the device prefix and 3 or 4 characters.
    if (length != 7 && length != 8) return 0;
    if (!startsWith(full, "\\\\.\\")) return 0;

    WCHAR* rest = full + 4;
    for (WCHAR* c = rest; *c != 0; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<WCHAR>(*c - ('a' - 'A'));
    }
    if (sameText(rest, "CON") || sameText(rest, "PRN") || sameText(rest, "AUX") || sameText(rest, "NUL")) return 1;
    // With only three characters after the prefix, rest[3] is the terminator and fails the digit
    // test. With four, the length test has already ruled out anything after the digit.
    if ((startsWith(rest, "COM") || startsWith(rest, "LPT")) && rest[3] >= '1' && rest[3] <= '9') return 1;
    return 0;
}

int endsWithPagingFileName(const WCHAR* path) {
    static const char name[] = "pagefile.sys";
    const size_t nameLength = sizeof name - 1;
    size_t length = 0;
    while (path[length] != 0) ++length;
    // Keeps the subtraction below from wrapping around, as both lengths are unsigned.
    if (length < nameLength) return 0;
    const WCHAR* tail = path + (length - nameLength);
    for (size_t i = 0; i < nameLength; ++i) {
        if (asciiLower(tail[i]) != static_cast<WCHAR>(name[i])) return 0;
    }
    return 1;
}

// ---- System-error exceptions ----------------------------------------------------------------

// Replaces the exception that a failed JNI step left pending with a standard one naming the step.
static void raiseInstead(JNIEnv* env, const char* classDescriptor, const char* message) {
    // FindClass and ThrowNew must not be called with an exception pending, so the old one is
    // cleared first.
    env->ExceptionClear();
    LocalRef<jclass> cls(env, env->FindClass(classDescriptor));
    if (cls) env->ThrowNew(cls.get(), message);
}

// Builds the exception without throwing it; that is left to the caller. A null result means
// another exception is already pending.
jthrowable newThrowableWithMessage(JNIEnv* env, const char* classDescriptor, const WCHAR* message) {
    if (env->EnsureLocalCapacity(1) < 0) return nullptr;

    LocalRef<jclass> cls(env, env->FindClass(classDescriptor));
    if (!cls) {
        raiseInstead(env, "Ljava/lang/ClassNotFoundException;", classDescriptor);
        return nullptr;
    }
    LocalRef<jstring> text(env, env->NewString(reinterpret_cast<const jchar*>(message), lstrlenW(message)));
    if (!text) {
        raiseInstead(env, "Ljava/lang/RuntimeException;", "NewString()");
        return nullptr;
    }
    jmethodID init = env->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;)V");
    if (init == nullptr) {
        raiseInstead(env, "Ljava/lang/NoSuchMethodException;", "<init>(Ljava/lang/String;)V");
        return nullptr;
    }
    LocalRef<jobject> made(env, env->NewObject(cls.get(), init, text.get()));
    if (!made || env->ExceptionCheck()) {
        raiseInstead(env, "Ljava/lang/RuntimeException;", "NewObject()");
        return nullptr;
    }
    // Gives up ownership so that the local reference outlives this function and passes to the
    // caller.
    return static_cast<jthrowable>(made.release());
}

jthrowable newSystemErrorThrowable(JNIEnv* env, const char* classDescriptor, DWORD code) {
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast.
    // IGNORE_INSERTS is needed because no arguments are supplied for placeholders in system
    // messages.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                   code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    int textLength = text != nullptr ? lstrlenW(text) : 0;

    // Room for the text, the fixed 19 characters, an 11-digit number and the terminator, or
    // "(null)" in place of a missing text.
    LPWSTR message = static_cast<LPWSTR>(LocalAlloc(LPTR, 2 * static_cast<SIZE_T>(textLength) + 80));
    // LocalSize counts bytes and the print call counts 2-byte units. A 40-character text gets 2 *
    // 40 + 80 = 160 bytes, or 80 units, of which at most 40 + 19 + 11 + 1 = 71 are used.
    size_t capacity = message != nullptr ? LocalSize(message) / 2 : 0;
    if (message != nullptr) {
        StringCchPrintfW(message, capacity, VWIDE("system error( %d : %s )"), static_cast<int>(code), text);
    }
    LocalFree(text);

    static const WCHAR empty[1] = {0};
    // If the allocation failed, the exception is still made, with an empty message. NewString
    // copies the characters, so the buffer can be freed straight afterwards.
    jthrowable made = newThrowableWithMessage(env, classDescriptor, message != nullptr ? message : empty);
    LocalFree(message);
    return made;
}

// ---- Debug level ----------------------------------------------------------------------------

// Kept for the Java side only; nothing in the library reads it.
static jint debugLevel = 0;

extern "C" {

JNIEXPORT jint JNICALL Java_org_corvane_txf_VellisConfig_nativeGetDebugLevel(JNIEnv*, jclass) { return debugLevel; }

// Returns the level that was in force before, so a caller can put it back. Any value is accepted.
JNIEXPORT jint JNICALL Java_org_corvane_txf_VellisConfig_nativeSetDebugLevel(JNIEnv*, jclass, jint level) {
    jint before = debugLevel;
    debugLevel = level;
    return before;
}

}  // extern "C"
