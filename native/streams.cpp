// Transacted streams: the natives of TxFileInputStream and TxFileOutputStream that open a file inside
// a kernel transaction and hand its handle to the stream's java.io.FileDescriptor.
#include "streams.h"

#include <cstdint>

#include "org_corvane_txf_TxFileInputStream.h"
#include "org_corvane_txf_TxFileOutputStream.h"
#include "scoped.h"

// A TxF code that older Windows SDK headers lack.
static constexpr DWORD kTransactionalOpenNotAllowed = 6832;

static constexpr char kFileDescriptorClass[] = "Ljava/io/FileDescriptor;";
static constexpr char kIoExceptionClass[] = "Ljava/io/IOException;";
static constexpr char kFileNotFoundClass[] = "Ljava/io/FileNotFoundException;";

void decodeOpenMode(jint mode, DWORD* access, DWORD* disposition, DWORD* flags) {
    if (mode & kModeAppend) {
        // A handle with FILE_APPEND_DATA but without FILE_WRITE_DATA can write only at the end, so
        // no write of an appending stream can land elsewhere, whoever moved the file position.
        *access = (mode & kModeReadWrite) ? (GENERIC_READ | FILE_APPEND_DATA) : FILE_APPEND_DATA;
    } else if (mode & kModeReadWrite) {
        *access = GENERIC_READ | GENERIC_WRITE;
    } else if (mode & kModeWriteOnly) {
        *access = GENERIC_WRITE;
    } else {
        *access = GENERIC_READ;
    }

    if (mode & kModeTruncate) {
        *disposition = CREATE_ALWAYS;
    } else if (mode & kModeCreate) {
        *disposition = OPEN_ALWAYS;
    } else {
        *disposition = OPEN_EXISTING;
    }

    DWORD sync = (mode & (kModeSync | kModeDataSync)) ? FILE_FLAG_WRITE_THROUGH : FILE_ATTRIBUTE_NORMAL;
    DWORD onClose = (mode & kModeDeleteOnClose) ? FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL;
    *flags = sync | onClose;
}

jlong streamHandleValue(HANDLE handle) {
    return static_cast<jlong>(static_cast<jint>(static_cast<DWORD>(reinterpret_cast<uintptr_t>(handle))));
}

static HANDLE handleOfStreamValue(jlong value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

jlong openTransactedFile(JNIEnv* env, jint mode, jobject tx, jobject host, jobject file) {
    DWORD access, disposition, flags;
    decodeOpenMode(mode, &access, &disposition, &flags);

    TransactionHandle transaction = fetchTransactionHandle(env, tx);
    if (transaction == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // A carrier method that threw has left its exception for the Java caller; nothing more may be
    // asked of the JVM in this call.
    if (env->ExceptionCheck()) return -1;

    ScopedPlatformPath path(env);
    if (!path.resolve(host, file)) return -1;
    HANDLE handle = CreateFileTransactedW(path.wide(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                          flags, nullptr, transaction, nullptr, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    return streamHandleValue(handle);
}

bool storeStreamHandle(JNIEnv* env, jobject stream, jlong value) {
    LocalRef<jclass> streamClass(env, env->GetObjectClass(stream));
    jfieldID fdField = env->GetFieldID(streamClass.get(), "fd", kFileDescriptorClass);
    if (fdField == nullptr) return false;
    LocalRef<jclass> descriptorClass(env, env->FindClass(kFileDescriptorClass));
    if (!descriptorClass) return false;
    LocalRef<jobject> descriptor(env, env->GetObjectField(stream, fdField));
    if (!descriptor) return false;
    jfieldID handleField = env->GetFieldID(descriptorClass.get(), "handle", "J");
    if (handleField == nullptr) return false;
#if VELLIS_STREAMS_SET_FD
    // Platform adaptation: here a file handle is a POSIX descriptor, and the JDK's POSIX streams
    // read, write and close through the int field "fd" alone, never through "handle". Storing it
    // there makes the JDK own the descriptor as it owns one it opened itself; both fields are
    // looked up before either is written, so a failed lookup leaves the descriptor untouched.
    jfieldID intFdField = env->GetFieldID(descriptorClass.get(), "fd", "I");
    if (intFdField == nullptr) return false;
#endif
    env->SetLongField(descriptor.get(), handleField, value);
#if VELLIS_STREAMS_SET_FD
    env->SetIntField(descriptor.get(), intFdField, static_cast<jint>(value));
#endif
    return true;
}

const char* streamExceptionClass(DWORD error, bool output) {
    if (error == ERROR_TOO_MANY_OPEN_FILES) {
        return kIoExceptionClass;
    }
    // Only a writer can be refused a transacted open of a file Windows will not transact.
    if (output && error == kTransactionalOpenNotAllowed) {
        return kIoExceptionClass;
    }
    return kFileNotFoundClass;
}

static void openStream(JNIEnv* env, jobject stream, jint mode, bool output, jobject tx, jobject host, jobject file) {
    jlong handle = openTransactedFile(env, mode, tx, host, file);
    if (handle == -1) {
        DWORD error = GetLastError();
        // An exception from the carrier or from the path callback already speaks for this failure;
        // JNI allows no lookups while it is pending, and a second one would hide it.
        if (env->ExceptionCheck()) return;
        jthrowable thrown = newSystemErrorThrowable(env, streamExceptionClass(error, output), error);
        if (thrown != nullptr) env->Throw(thrown);
        return;
    }
    if (!storeStreamHandle(env, stream, handle)) {
        // Nobody else knows this handle, so it would stay open for the life of the process.
        CloseHandle(handleOfStreamValue(handle));
    }
}

extern "C" {

JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileInputStream_open(JNIEnv* env, jobject self, jobject tx, jobject host,
                                                                   jobject file) {
    openStream(env, self, 0, false, tx, host, file);
}

JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileOutputStream_open(JNIEnv* env, jobject self, jobject tx, jobject host,
                                                                    jobject file) {
    openStream(env, self, kModeReadWrite, true, tx, host, file);
}

JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileOutputStream_openAppend(JNIEnv* env, jobject self, jobject tx,
                                                                          jobject host, jobject file) {
    openStream(env, self, kModeAppend, true, tx, host, file);
}

// Creating or truncating: the old content is about to be discarded, so it must not be opened for
// update (which would stage a copy of it first).
JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileOutputStream_openTruncate(JNIEnv* env, jobject self, jobject tx,
                                                                            jobject host, jobject file) {
    openStream(env, self, kModeOutputTruncate, true, tx, host, file);
}

// The cleaner of a stream that was never closed must not hold the descriptor object (it holds
// the stream), so it keeps the raw value, read back here once the open has stored it.
JNIEXPORT jlong JNICALL Java_org_corvane_txf_TxFileInputStream_storedHandle(JNIEnv* env, jclass, jobject fd) {
    if (fd == nullptr) return -1;
    LocalRef<jclass> descriptorClass(env, env->FindClass(kFileDescriptorClass));
    if (!descriptorClass) return -1;
    jfieldID handleField = env->GetFieldID(descriptorClass.get(), "handle", "J");
    if (handleField == nullptr) return -1;
    return env->GetLongField(fd, handleField);
}

JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileInputStream_closeStoredHandle(JNIEnv*, jclass, jlong handle) {
    if (handle != -1) CloseHandle(handleOfStreamValue(handle));
}

}  // extern "C"
