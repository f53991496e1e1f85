// The transacted file-system natives of Vellis: attribute queries and changes, name-space changes
// and directory listing, each made inside the transaction that its TxFileTransaction carries.
#include <atomic>
#include <cstdlib>

#include "bridge.h"
#include "org_corvane_txf_Vellis.h"
#include "scoped.h"

namespace {

// java.io.FileSystem's attribute bits and access codes, as the Java class declares them.
constexpr jint kAttrExists = org_corvane_txf_Vellis_BA_EXISTS;
constexpr jint kAttrRegular = org_corvane_txf_Vellis_BA_REGULAR;
constexpr jint kAttrDirectory = org_corvane_txf_Vellis_BA_DIRECTORY;
constexpr jint kAttrHidden = org_corvane_txf_Vellis_BA_HIDDEN;
constexpr jint kAccessExecute = org_corvane_txf_Vellis_ACCESS_EXECUTE;
constexpr jint kAccessWrite = org_corvane_txf_Vellis_ACCESS_WRITE;
constexpr jint kAccessRead = org_corvane_txf_Vellis_ACCESS_READ;

// 1601-01-01 to 1970-01-01 in milliseconds, and FILETIME ticks (100 ns) per millisecond.
constexpr jlong kEpochOffsetMs = 11644473600000LL;
constexpr jlong kTicksPerMs = 10000;

constexpr DWORD kOpenForAttributes = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;  // directories open too
constexpr jsize kFirstListCapacity = 16;

#ifdef VELLIS_WINAPI_POSIX
// POSIX names may end in spaces, so cutting them off would list another directory than the one
// tested; Windows drops trailing spaces from every path itself, so there the cut only mirrors it.
constexpr bool kTrimTrailingSpaces = false;
#else
constexpr bool kTrimTrailingSpaces = true;
#endif

bool isInvalid(TransactionHandle handle) { return handle == INVALID_HANDLE_VALUE; }

jboolean asJboolean(bool value) { return value ? JNI_TRUE : JNI_FALSE; }

// The first two steps of a native that works on one entry: the transaction's handle, then the
// entry's platform path, pinned until the scope ends.
class TransactedPath : public ScopedPlatformPath {
  public:
    explicit TransactedPath(JNIEnv* env) : ScopedPlatformPath(env), env_(env), handle_(INVALID_HANDLE_VALUE) {}

    // False, with nothing pinned, when the object carries no handle or the path cannot be had.
    bool begin(jobject host, jobject tx, jobject file) {
        handle_ = fetchTransactionHandle(env_, tx);
        return !isInvalid(handle_) && resolve(host, file);
    }

    TransactionHandle transaction() const { return handle_; }

  private:
    JNIEnv* env_;
    TransactionHandle handle_;
};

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

// One query's attribute word, three times and length, little-endian in that order, so that a
// caller sees them as of one moment: u32 word, u64 creation, last access, last write (FILETIME
// ticks), u64 length.
constexpr jsize kAttributeRecordSize = 36;

void putLittleEndian(jbyte* at, ULONGLONG value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<jbyte>((value >> (8 * i)) & 0xFF);
}

ULONGLONG ticksOf(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void encodeAttributeRecord(const WIN32_FILE_ATTRIBUTE_DATA& data, jbyte* record) {
    putLittleEndian(record, data.dwFileAttributes, 4);
    putLittleEndian(record + 4, ticksOf(data.ftCreationTime), 8);
    putLittleEndian(record + 12, ticksOf(data.ftLastAccessTime), 8);
    putLittleEndian(record + 20, ticksOf(data.ftLastWriteTime), 8);
    putLittleEndian(record + 28, (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow, 8);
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
using TwoPathChange = bool (*)(LPCWSTR from, LPCWSTR to, TransactionHandle tx);

jboolean changeTwoPaths(JNIEnv* env, jobject self, jobject tx, jobject from, jobject to, TwoPathChange change) {
    TransactedPath source(env);
    if (!source.begin(self, tx, from)) return JNI_FALSE;
    ScopedPlatformPath target(env);
    if (!target.resolve(self, to)) return JNI_FALSE;
    bool done = change(source.wide(), target.wide(), source.transaction());
    // Unpinned in the order they were pinned.
    source.release();
    return asJboolean(done);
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
    LocalRef<jclass> local(env, env->FindClass("java/lang/String"));
    if (!local) return nullptr;
    jclass made = static_cast<jclass>(env->NewGlobalRef(local.get()));
    local.reset(nullptr);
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
        LocalRef<jobject> element(env, env->GetObjectArrayElement(from, i));
        env->SetObjectArrayElement(to, i, element.get());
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

// The names gathered so far: an array that doubles when full (16, 32, 64, ...) and its count.
struct NameList {
    jclass strings;
    LocalRef<jobjectArray> array;
    jsize capacity;
    jsize count;
};

// Adds one name at the end of the list; false when a step fails.
bool appendName(JNIEnv* env, NameList* list, const WCHAR* fileName) {
    size_t length = 0;
    while (length < MAX_PATH && fileName[length] != 0) ++length;
    LocalRef<jstring> name(env, env->NewString(reinterpret_cast<const jchar*>(fileName), static_cast<jsize>(length)));
    if (!name) return false;
    if (list->count == list->capacity) {
        LocalRef<jobjectArray> grown(env, list->capacity <= 0x3FFFFFFF
                                              ? env->NewObjectArray(2 * list->capacity, list->strings, nullptr)
                                              : nullptr);
        if (!grown || copyObjectArray(env, grown.get(), list->array.get(), list->count) < 0) return false;
        list->array.reset(grown.release());
        list->capacity *= 2;
    }
    env->SetObjectArrayElement(list->array.get(), list->count++, name.get());
    return true;
}

// Gathers the names of an open search, which it closes; null when a step fails.
jobjectArray gatherNames(JNIEnv* env, HANDLE search, WIN32_FIND_DATAW* found) {
    jclass strings = stringClassRef(env);
    NameList list{strings,
                  LocalRef<jobjectArray>(
                      env, strings != nullptr ? env->NewObjectArray(kFirstListCapacity, strings, nullptr) : nullptr),
                  kFirstListCapacity, 0};
    bool ok = static_cast<bool>(list.array);
    while (ok) {
        if (!isDotOrDotDot(found->cFileName) && !appendName(env, &list, found->cFileName)) {
            ok = false;
            break;
        }
        if (!FindNextFileW(search, found)) {
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    FindClose(search);
    if (!ok) return nullptr;

    LocalRef<jobjectArray> result(env, env->NewObjectArray(list.count, strings, nullptr));
    if (!result || copyObjectArray(env, result.get(), list.array.get(), list.count) < 0) return nullptr;
    return result.release();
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
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return 0;
    if (isDosDeviceName(path.wide()) == 1) return 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (readAttributes(path.wide(), path.transaction(), &data)) return attributeSet(data.dwFileAttributes);
    if (GetLastError() != ERROR_SHARING_VIOLATION) return 0;
    // Held open exclusively by someone: it exists, and the paging file is a file.
    return endsWithPagingFileName(path.wide()) == 1 ? (kAttrExists | kAttrRegular) : kAttrExists;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_checkAccess(JNIEnv* env, jobject self, jobject tx, jobject file,
                                                                   jint access) {
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return JNI_FALSE;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!readAttributes(path.wide(), path.transaction(), &data)) return JNI_FALSE;
    switch (access) {
        case kAccessExecute:
        case kAccessRead:
            return JNI_TRUE;
        case kAccessWrite:
            return asJboolean((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0);
        default:
            return JNI_FALSE;
    }
}

JNIEXPORT jlong JNICALL Java_org_corvane_txf_Vellis_getLastModified(JNIEnv* env, jobject self, jobject tx,
                                                                    jobject file) {
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return 0;
    HANDLE entry =
        CreateFileTransactedW(path.wide(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, kOpenForAttributes, nullptr, path.transaction(), nullptr, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return 0;
    FILETIME written;
    if (!GetFileTime(entry, nullptr, nullptr, &written)) {
        CloseHandle(entry);
        return 0;
    }
    jlong result = javaTimeFromFileTime(written);
    return CloseHandle(entry) ? result : 0;
}

JNIEXPORT jlong JNICALL Java_org_corvane_txf_Vellis_getLength(JNIEnv* env, jobject self, jobject tx, jobject file) {
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!readAttributes(path.wide(), path.transaction(), &data)) return 0;
    return static_cast<jlong>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

JNIEXPORT jbyteArray JNICALL Java_org_corvane_txf_Vellis_getAttributeRecord(JNIEnv* env, jobject self, jobject tx,
                                                                            jobject file) {
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return nullptr;
    WIN32_FILE_ATTRIBUTE_DATA data;
    bool found = readAttributes(path.wide(), path.transaction(), &data);
    path.release();
    if (!found) return nullptr;
    jbyte record[kAttributeRecordSize];
    encodeAttributeRecord(data, record);
    // The array is made only now, so that a failed query leaves its last-error value untouched.
    jbyteArray array = env->NewByteArray(kAttributeRecordSize);
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, kAttributeRecordSize, record);
    return array;
}

// ---- Attribute changes ----

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_setLastModified(JNIEnv* env, jobject self, jobject tx,
                                                                       jobject file, jlong time) {
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return JNI_FALSE;
    HANDLE entry = CreateFileTransactedW(path.wide(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kOpenForAttributes,
                                         nullptr, path.transaction(), nullptr, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return JNI_FALSE;
    FILETIME written = fileTimeFromJavaTime(time);
    bool done = SetFileTime(entry, nullptr, nullptr, &written) != 0;
    CloseHandle(entry);
    return asJboolean(done);
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_setReadOnly(JNIEnv* env, jobject self, jobject tx,
                                                                   jobject file) {
    TransactedPath path(env);
    return asJboolean(path.begin(self, tx, file) && changeReadOnly(path.wide(), path.transaction(), true));
}

// The last argument (the JDK's owner-only flag) has no meaning for an attribute word.
JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_setPermission(JNIEnv* env, jobject self, jobject tx,
                                                                     jobject file, jint access, jboolean enable,
                                                                     jboolean) {
    TransactedPath path(env);
    if (!path.begin(self, tx, file)) return JNI_FALSE;
    // Every entry can be read and run: granting succeeds and revoking fails, untouched.
    if (access == kAccessRead || access == kAccessExecute) return asJboolean(enable != JNI_FALSE);
    return asJboolean(changeReadOnly(path.wide(), path.transaction(), enable == JNI_FALSE));
}

// ---- Name-space changes ----

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_createFileExclusively(JNIEnv* env, jclass host, jobject tx,
                                                                             jstring pathString) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (isInvalid(handle)) return JNI_FALSE;
    jmethodID toPlatform =
        env->GetStaticMethodID(host, "getAbsolutePathAsPlatformForm", "(Ljava/lang/String;)Ljava/lang/String;");
    if (toPlatform == nullptr) return JNI_FALSE;
    jstring owner = static_cast<jstring>(env->CallStaticObjectMethod(host, toPlatform, pathString));
    if (env->ExceptionCheck() || owner == nullptr) return JNI_FALSE;
    // Refuses a string that holds a NUL: cut short there, it would name another entry.
    ScopedPlatformPath path(env);
    if (!path.pin(owner)) return JNI_FALSE;

    HANDLE created =
        CreateFileTransactedW(path.wide(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr, handle, nullptr, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
        CloseHandle(created);
        return JNI_TRUE;
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return JNI_FALSE;
    // A plain directory that holds the name is a taken name too; anything else is an error.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (readAttributes(path.wide(), handle, &data) && (data.dwFileAttributes & ~FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return JNI_FALSE;
    }
    jthrowable error = newSystemErrorThrowable(env, "Ljava/io/IOException;", code);
    path.release();
    if (error != nullptr) env->Throw(error);
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_createDirectory(JNIEnv* env, jobject self, jobject tx,
                                                                       jobject dir) {
    TransactedPath path(env);
    return asJboolean(path.begin(self, tx, dir) &&
                      CreateDirectoryTransactedW(nullptr, path.wide(), nullptr, path.transaction()) != 0);
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_Vellis_delete(JNIEnv* env, jobject self, jobject tx, jobject entry) {
    TransactedPath path(env);
    if (!path.begin(self, tx, entry)) return JNI_FALSE;
    // Read-only and its kin would refuse the removal; the cleared bits stay cleared if it fails.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!SetFileAttributesTransactedW(path.wide(), 0, path.transaction()) ||
        !readAttributes(path.wide(), path.transaction(), &data)) {
        return JNI_FALSE;
    }
    bool isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return asJboolean(isDirectory ? RemoveDirectoryTransactedW(path.wide(), path.transaction()) != 0
                                  : DeleteFileTransactedW(path.wide(), path.transaction()) != 0);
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
    TransactedPath path(env);
    if (!path.begin(self, tx, dir)) return nullptr;
    size_t n = wideLength(path.wide());
    // The path, then at most a backslash, an asterisk and the NUL.
    WCHAR* pattern = static_cast<WCHAR*>(std::malloc((n + 4) * sizeof(WCHAR)));
    if (pattern == nullptr) return nullptr;
    for (size_t i = 0; i <= n; ++i) pattern[i] = path.wide()[i];
    jobjectArray names = listDirectory(env, path.transaction(), pattern);
    std::free(pattern);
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

// The path the thread's last failure is about, where our own Win32 layer names one (which of two
// paths, which entry changed outside before a commit); null where it is not known, and always on
// Windows, with no JNI call. Read before lastError(), whose clearing of the code clears it too.
JNIEXPORT jstring JNICALL Java_org_corvane_txf_Vellis_lastFailurePath(JNIEnv* env, jclass) {
    const WCHAR* path = VellisLastFailurePath();
    if (path == nullptr) return nullptr;
    return env->NewString(reinterpret_cast<const jchar*>(path), static_cast<jsize>(wideLength(path)));
}

#ifdef VELLIS_FAULT_INJECTION
// Test builds only: the search pattern that a listing of `path` would use, in `out` (room for the
// path's length + 4 units).
JNIEXPORT void JNICALL VellisTestSearchPattern(const WCHAR* path, WCHAR* out, int trimTrailingSpaces);
JNIEXPORT void JNICALL VellisTestSearchPattern(const WCHAR* path, WCHAR* out, int trimTrailingSpaces) {
    size_t n = wideLength(path);
    for (size_t i = 0; i <= n; ++i) out[i] = path[i];
    appendSearchWildcard(out, trimTrailingSpaces != 0);
}
#endif

}  // extern "C"
