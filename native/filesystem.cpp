// The transacted file-system natives of Vellis: attribute queries and changes, name-space changes
// and directory listing, each made inside the transaction that its TxFileTransaction carries.
#include <atomic>
#include <cstdlib>

#include "bridge.h"

namespace {

// java.io.FileSystem's attribute bits, as getBooleanAttributes answers them.
const jint kAttrExists = 0x01;
const jint kAttrRegular = 0x02;
const jint kAttrDirectory = 0x04;
const jint kAttrHidden = 0x08;

// java.io.FileSystem's access codes.
const jint kAccessExecute = 0x01;
const jint kAccessWrite = 0x02;
const jint kAccessRead = 0x04;

// 1601-01-01 to 1970-01-01 in milliseconds, and FILETIME ticks (100 ns) per millisecond.
const jlong kEpochOffsetMs = 11644473600000LL;
const jlong kTicksPerMs = 10000;

const DWORD kOpenForAttributes = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;  // directories open too
const jsize kFirstListCapacity = 16;

#ifdef VELLIS_WINAPI_POSIX
// POSIX names may end in spaces, so cutting them off would list another directory than the one
// tested; Windows drops trailing spaces from every path itself, so there the cut only mirrors it.
const bool kTrimTrailingSpaces = false;
#else
const bool kTrimTrailingSpaces = true;
#endif

// A resolved path: the callback's string and its pinned characters.
struct PlatformPath {
    jstring owner;
    const jchar* chars;

    LPCWSTR wide() const { return asWide(chars); }
};

bool resolve(JNIEnv* env, jobject host, jobject file, PlatformPath* path) {
    path->owner = nullptr;
    path->chars = resolvePlatformPath(env, host, file, &path->owner);
    return path->chars != nullptr;
}

// Unpins the characters; the caller reads the reason of a failure after this, so it survives.
void release(JNIEnv* env, PlatformPath* path) {
    DWORD saved = GetLastError();
    env->ReleaseStringChars(path->owner, path->chars);
    SetLastError(saved);
}

bool isInvalid(TransactionHandle handle) { return handle == INVALID_HANDLE_VALUE; }

size_t wideLength(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

bool readAttributes(LPCWSTR path, TransactionHandle tx, WIN32_FILE_ATTRIBUTE_DATA* data) {
    *data = WIN32_FILE_ATTRIBUTE_DATA();
    return GetFileAttributesTransactedW(path, GetFileExInfoStandard, data, tx) != 0;
}

jint attributeSet(DWORD attributes) {
    jint set = kAttrExists;
    set |= (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kAttrDirectory : kAttrRegular;
    if (attributes & FILE_ATTRIBUTE_HIDDEN) set |= kAttrHidden;
    return set;
}

// Division first, as a signed division: the sub-millisecond part is dropped before the shift.
jlong javaTimeFromFileTime(const FILETIME& time) {
    ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<jlong>(ticks) / kTicksPerMs - kEpochOffsetMs;
}

// Wraps on overflow, as two's complement does; no range is checked.
FILETIME fileTimeFromJavaTime(jlong millis) {
    ULONGLONG ticks =
        (static_cast<ULONGLONG>(millis) + static_cast<ULONGLONG>(kEpochOffsetMs)) * static_cast<ULONGLONG>(kTicksPerMs);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// Sets or clears the read-only bit, keeping every other bit as read.
bool changeReadOnly(LPCWSTR path, TransactionHandle tx, bool readOnly) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!readAttributes(path, tx, &data)) return false;
    DWORD attributes = data.dwFileAttributes;
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    attributes = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
    return SetFileAttributesTransactedW(path, attributes, tx) != 0;
}

// The shape of rename and copy: both paths resolved in order, `to` only once `from` is.
typedef bool (*TwoPathChange)(LPCWSTR from, LPCWSTR to, TransactionHandle tx);

jboolean changeTwoPaths(JNIEnv* env, jobject self, jobject tx, jobject from, jobject to, TwoPathChange change) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath source;
    if (!resolve(env, self, from, &source)) return JNI_FALSE;
    PlatformPath target;
    if (!resolve(env, self, to, &target)) {
        release(env, &source);
        return JNI_FALSE;
    }
    bool done = change(source.wide(), target.wide(), handle);
    release(env, &source);
    release(env, &target);
    return done ? JNI_TRUE : JNI_FALSE;
}

bool moveEntry(LPCWSTR from, LPCWSTR to, TransactionHandle tx) {
    return MoveFileTransactedW(from, to, nullptr, nullptr, MOVEFILE_COPY_ALLOWED, tx) != 0;
}

bool copyEntry(LPCWSTR from, LPCWSTR to, TransactionHandle tx) {
    return CopyFileTransactedW(from, to, nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK,
                               tx) != 0;
}

// The one process-wide reference: every listing's arrays are made over it.
std::atomic<jclass> stringClass{nullptr};

jclass stringClassRef(JNIEnv* env) {
    jclass known = stringClass.load(std::memory_order_acquire);
    if (known != nullptr) return known;
    if (env->EnsureLocalCapacity(1) < 0) return nullptr;
    jclass local = env->FindClass("java/lang/String");
    if (local == nullptr) return nullptr;
    jclass made = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (made == nullptr) return nullptr;
    // Threads that make their first call together each make a reference; one is kept, and the
    // others give theirs back, so all of them answer with the same one.
    jclass expected = nullptr;
    if (!stringClass.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        env->DeleteGlobalRef(made);
        return expected;
    }
    return made;
}

// Elements 0 to n - 1 of `from` into `to`, holding one element reference at a time.
int copyObjectArray(JNIEnv* env, jobjectArray to, jobjectArray from, jsize n) {
    if (env->EnsureLocalCapacity(1) < 0) return -1;
    for (jsize i = 0; i < n; ++i) {
        jobject element = env->GetObjectArrayElement(from, i);
        env->SetObjectArrayElement(to, i, element);
        env->DeleteLocalRef(element);
    }
    return 0;
}

bool isDotOrDotDot(const WCHAR* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Turns the directory path in `buffer` into its search pattern, in place; the buffer has room
// for 3 more units. A single backslash, a drive ("C:") and a drive root ("C:\") take "*" alone.
void appendSearchWildcard(WCHAR* buffer, bool trimTrailingSpaces) {
    size_t n = wideLength(buffer);
    if (trimTrailingSpaces) {
        while (n > 0 && buffer[n - 1] == ' ') buffer[--n] = 0;
    }
    bool bareRoot =
        (n == 1 && buffer[0] == '\\') || (n >= 2 && buffer[1] == ':' && (n == 2 || (n == 3 && buffer[2] == '\\')));
    if (!bareRoot) buffer[n++] = '\\';
    buffer[n++] = '*';
    buffer[n] = 0;
}

// Gathers the names of an open search, which it closes; null when a step fails.
jobjectArray gatherNames(JNIEnv* env, HANDLE search, WIN32_FIND_DATAW* found) {
    jclass strings = stringClassRef(env);
    jobjectArray working = strings != nullptr ? env->NewObjectArray(kFirstListCapacity, strings, nullptr) : nullptr;
    jsize capacity = kFirstListCapacity;
    jsize count = 0;
    bool ok = working != nullptr;
    while (ok) {
        if (!isDotOrDotDot(found->cFileName)) {
            size_t length = 0;
            while (length < MAX_PATH && found->cFileName[length] != 0) ++length;
            jstring name = env->NewString(reinterpret_cast<const jchar*>(found->cFileName), static_cast<jsize>(length));
            if (name == nullptr) {
                ok = false;
                break;
            }
            if (count == capacity) {
                jobjectArray grown =
                    capacity <= 0x3FFFFFFF ? env->NewObjectArray(2 * capacity, strings, nullptr) : nullptr;
                if (grown == nullptr || copyObjectArray(env, grown, working, count) < 0) {
                    if (grown != nullptr) env->DeleteLocalRef(grown);
                    env->DeleteLocalRef(name);
                    ok = false;
                    break;
                }
                env->DeleteLocalRef(working);
                working = grown;
                capacity *= 2;
            }
            env->SetObjectArrayElement(working, count++, name);
            env->DeleteLocalRef(name);
        }
        if (!FindNextFileW(search, found)) {
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    FindClose(search);

    jobjectArray result = nullptr;
    if (ok) {
        result = env->NewObjectArray(count, strings, nullptr);
        if (result != nullptr && copyObjectArray(env, result, working, count) < 0) {
            env->DeleteLocalRef(result);
            result = nullptr;
        }
    }
    if (working != nullptr) env->DeleteLocalRef(working);
    return result;
}

// Lists the directory whose path `pattern` holds (with room for its wildcard).
jobjectArray listDirectory(JNIEnv* env, TransactionHandle tx, WCHAR* pattern) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!readAttributes(pattern, tx, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return nullptr;
    }
    appendSearchWildcard(pattern, kTrimTrailingSpaces);
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileTransactedW(pattern, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0, tx);
    if (search == INVALID_HANDLE_VALUE) {
        // Not even "." and "..": an empty directory all the same.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
        jclass strings = stringClassRef(env);
        return strings != nullptr ? env->NewObjectArray(0, strings, nullptr) : nullptr;
    }
    return gatherNames(env, search, &found);
}

}  // namespace

extern "C" {

// ---- Attribute queries ----

JNIEXPORT jint JNICALL Java_org_corvane_txf_Vellis_getBooleanAttributes(JNIEnv* env, jobject self, jobject tx,
                                                                        jobject file) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return 0;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return 0;
    jint result = 0;
    if (isDosDeviceName(path.wide()) != 1) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (readAttributes(path.wide(), handle, &data)) {
            result = attributeSet(data.dwFileAttributes);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            // Held open exclusively by someone: it exists, and the paging file is a file.
            result = endsWithPagingFileName(path.wide()) == 1 ? (kAttrExists | kAttrRegular) : kAttrExists;
        }
    }
    release(env, &path);
    return result;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_checkAccess(JNIEnv* env, jobject self, jobject tx, jobject file,
                                                                   jint access) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return JNI_FALSE;
    bool granted = false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (readAttributes(path.wide(), handle, &data)) {
        switch (access) {
            case kAccessExecute:
            case kAccessRead:
                granted = true;
                break;
            case kAccessWrite:
                granted = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
                break;
            default:
                break;
        }
    }
    release(env, &path);
    return granted ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_org_corvane_txf_Vellis_getLastModified(JNIEnv* env, jobject self, jobject tx,
                                                                    jobject file) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return 0;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return 0;
    jlong result = 0;
    HANDLE entry = CreateFileTransactedW(path.wide(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, kOpenForAttributes, nullptr, handle, nullptr, nullptr);
    if (entry != INVALID_HANDLE_VALUE) {
        FILETIME written;
        if (GetFileTime(entry, nullptr, nullptr, &written)) {
            result = javaTimeFromFileTime(written);
            if (!CloseHandle(entry)) result = 0;
        } else {
            CloseHandle(entry);
        }
    }
    release(env, &path);
    return result;
}

JNIEXPORT jlong JNICALL Java_org_corvane_txf_Vellis_getLength(JNIEnv* env, jobject self, jobject tx, jobject file) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return 0;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return 0;
    jlong result = 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (readAttributes(path.wide(), handle, &data)) {
        result = static_cast<jlong>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }
    release(env, &path);
    return result;
}

// ---- Attribute changes ----

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_setLastModified(JNIEnv* env, jobject self, jobject tx,
                                                                       jobject file, jlong time) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return JNI_FALSE;
    bool done = false;
    HANDLE entry = CreateFileTransactedW(path.wide(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kOpenForAttributes,
                                         nullptr, handle, nullptr, nullptr);
    if (entry != INVALID_HANDLE_VALUE) {
        FILETIME written = fileTimeFromJavaTime(time);
        done = SetFileTime(entry, nullptr, nullptr, &written) != 0;
        CloseHandle(entry);
    }
    release(env, &path);
    return done ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_setReadOnly(JNIEnv* env, jobject self, jobject tx,
                                                                   jobject file) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return JNI_FALSE;
    bool done = changeReadOnly(path.wide(), handle, true);
    release(env, &path);
    return done ? JNI_TRUE : JNI_FALSE;
}

// The last argument (the JDK's owner-only flag) has no meaning for an attribute word.
JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_setPermission(JNIEnv* env, jobject self, jobject tx,
                                                                     jobject file, jint access, jboolean enable,
                                                                     jboolean) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath path;
    if (!resolve(env, self, file, &path)) return JNI_FALSE;
    bool done;
    if (access == kAccessRead || access == kAccessExecute) {
        // Every entry can be read and run: granting succeeds and revoking fails, untouched.
        done = enable != JNI_FALSE;
    } else {
        done = changeReadOnly(path.wide(), handle, enable == JNI_FALSE);
    }
    release(env, &path);
    return done ? JNI_TRUE : JNI_FALSE;
}

// ---- Name-space changes ----

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_createFileExclusively(JNIEnv* env, jclass host, jobject tx,
                                                                             jstring pathString) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    jmethodID toPlatform =
        env->GetStaticMethodID(host, "getAbsolutePathAsPlatformForm", "(Ljava/lang/String;)Ljava/lang/String;");
    if (toPlatform == nullptr) return JNI_FALSE;
    PlatformPath path;
    path.owner = static_cast<jstring>(env->CallStaticObjectMethod(host, toPlatform, pathString));
    if (env->ExceptionCheck() || path.owner == nullptr) return JNI_FALSE;
    // Refuses a string that holds a NUL: cut short there, it would name another entry.
    path.chars = pinPlatformPath(env, path.owner);
    if (path.chars == nullptr) return JNI_FALSE;

    HANDLE created =
        CreateFileTransactedW(path.wide(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr, handle, nullptr, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
        CloseHandle(created);
        release(env, &path);
        return JNI_TRUE;
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        release(env, &path);
        return JNI_FALSE;
    }
    // A plain directory that holds the name is a taken name too; anything else is an error.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (readAttributes(path.wide(), handle, &data) && (data.dwFileAttributes & ~FILE_ATTRIBUTE_DIRECTORY) == 0) {
        release(env, &path);
        return JNI_FALSE;
    }
    jthrowable error = newSystemErrorThrowable(env, "Ljava/io/IOException;", code);
    release(env, &path);
    if (error != nullptr) env->Throw(error);
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_createDirectory(JNIEnv* env, jobject self, jobject tx,
                                                                       jobject dir) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath path;
    if (!resolve(env, self, dir, &path)) return JNI_FALSE;
    bool done = CreateDirectoryTransactedW(nullptr, path.wide(), nullptr, handle) != 0;
    release(env, &path);
    return done ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_delete(JNIEnv* env, jobject self, jobject tx, jobject entry) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    PlatformPath path;
    if (!resolve(env, self, entry, &path)) return JNI_FALSE;
    bool done = false;
    // Read-only and its kin would refuse the removal; the cleared bits stay cleared if it fails.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (SetFileAttributesTransactedW(path.wide(), 0, handle) && readAttributes(path.wide(), handle, &data)) {
        done = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryTransactedW(path.wide(), handle) != 0
                                                                  : DeleteFileTransactedW(path.wide(), handle) != 0;
    }
    release(env, &path);
    return done ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_rename(JNIEnv* env, jobject self, jobject tx, jobject from,
                                                              jobject to) {
    return changeTwoPaths(env, self, tx, from, to, moveEntry);
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_copy(JNIEnv* env, jobject self, jobject tx, jobject from,
                                                            jobject to) {
    return changeTwoPaths(env, self, tx, from, to, copyEntry);
}

// ---- Directory listing ----

JNIEXPORT jobjectArray JNICALL Java_org_corvane_txf_Vellis_list(JNIEnv* env, jobject self, jobject tx, jobject dir) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return nullptr;
    PlatformPath path;
    if (!resolve(env, self, dir, &path)) return nullptr;
    size_t n = wideLength(path.wide());
    // The path, then at most a backslash, an asterisk and the NUL.
    WCHAR* pattern = static_cast<WCHAR*>(std::malloc((n + 4) * sizeof(WCHAR)));
    jobjectArray names = nullptr;
    if (pattern != nullptr) {
        for (size_t i = 0; i <= n; ++i) pattern[i] = path.wide()[i];
        names = listDirectory(env, handle, pattern);
        std::free(pattern);
    }
    release(env, &path);
    return names;
}

// ---- The reason of the last failure ----

// A native that answers only false leaves its reason in the thread's last-error value; the Java
// side reads it here, on the same thread, and clears it so that a later read cannot take a stale
// reason for a fresh one. -1 where the value does not survive the return to Java.
JNIEXPORT jint JNICALL Java_org_corvane_txf_Vellis_lastError(JNIEnv*, jclass) {
#if VELLIS_LAST_ERROR_OUTLIVES_NATIVE
    DWORD error = GetLastError();
    SetLastError(ERROR_SUCCESS);
    return static_cast<jint>(error);
#else
    return -1;
#endif
}

#ifdef VELLIS_FAULT_INJECTION
// Test builds only: the search pattern that a listing of `path` would use, in `out` (room for the
// path's length + 4 units).
JNIEXPORT void JNICALL VellisTestSearchPattern(const WCHAR* path, WCHAR* out, int trimTrailingSpaces) {
    size_t n = wideLength(path);
    for (size_t i = 0; i <= n; ++i) out[i] = path[i];
    appendSearchWildcard(out, trimTrailingSpaces != 0);
}
#endif

}  // extern "C"
