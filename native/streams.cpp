// Transacted streams: the natives of TxFileInputStream and TxFileOutputStream that open a file inside
// a kernel transaction and hand its handle to the stream's java.io.FileDescriptor.
#include "bridge.h"

// Open-mode bits, spelled as the JDK's own file streams spell them; all others are ignored.
#define MODE_WRITE_ONLY 0x1
#define MODE_READ_WRITE 0x2
#define MODE_APPEND 0x8
#define MODE_DELETE_ON_CLOSE 0x40
#define MODE_CREATE 0x100
#define MODE_TRUNCATE 0x200
#define MODE_SYNC 0x800
#define MODE_DATA_SYNC 0x2000

// The mode FileOutputStream itself opens with when it does not append.
#define MODE_OUTPUT_TRUNCATE (MODE_WRITE_ONLY | MODE_CREATE | MODE_TRUNCATE)

// Older Windows SDK headers lack the TxF codes.
#ifndef ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED
#define ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED 6832L
#endif

#define FILE_DESCRIPTOR_CLASS "Ljava/io/FileDescriptor;"
#define IO_EXCEPTION_CLASS "Ljava/io/IOException;"
#define FILE_NOT_FOUND_CLASS "Ljava/io/FileNotFoundException;"

void decodeOpenMode(jint mode, DWORD* access, DWORD* disposition, DWORD* flags) {
    if (mode & MODE_APPEND) {
        // A handle with FILE_APPEND_DATA but without FILE_WRITE_DATA can write only at the end, so
        // no write of an appending stream can land elsewhere, whoever moved the file position.
        *access = (mode & MODE_READ_WRITE) ? (GENERIC_READ | FILE_APPEND_DATA) : FILE_APPEND_DATA;
    } else if (mode & MODE_READ_WRITE) {
        *access = GENERIC_READ | GENERIC_WRITE;
    } else if (mode & MODE_WRITE_ONLY) {
        *access = GENERIC_WRITE;
    } else {
        *access = GENERIC_READ;
    }

    if (mode & MODE_TRUNCATE) {
        *disposition = CREATE_ALWAYS;
    } else if (mode & MODE_CREATE) {
        *disposition = OPEN_ALWAYS;
    } else {
        *disposition = OPEN_EXISTING;
    }

    DWORD sync = (mode & (MODE_SYNC | MODE_DATA_SYNC)) ? FILE_FLAG_WRITE_THROUGH : FILE_ATTRIBUTE_NORMAL;
    DWORD onClose = (mode & MODE_DELETE_ON_CLOSE) ? FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL;
    *flags = sync | onClose;
}

// Java carries a handle as a long sign-extended from its 32 bits, so -1 stays the invalid value
// whatever the width of HANDLE.
jlong streamHandleValue(HANDLE handle) { return (jlong)(jint)(DWORD)(uintptr_t)handle; }

static HANDLE handleOfStreamValue(jlong value) { return (HANDLE)(intptr_t)value; }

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
    if (env->ExceptionCheck()) {
        return -1;
    }

    jstring owner = NULL;
    const jchar* path = resolvePlatformPath(env, host, file, &owner);
    if (path == NULL) {
        return -1;
    }

    HANDLE handle = CreateFileTransactedW(asWide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, disposition,
                                          flags, NULL, transaction, NULL, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        env->ReleaseStringChars(owner, path);
        SetLastError(error);
        return -1;
    }
    env->ReleaseStringChars(owner, path);
    return streamHandleValue(handle);
}

// True when the descriptor took the handle; false when a lookup failed (its error pending) or the
// stream has no descriptor, and the caller still owns the handle.
bool storeStreamHandle(JNIEnv* env, jobject stream, jlong value) {
    jclass streamClass = env->GetObjectClass(stream);
    jfieldID fdField = env->GetFieldID(streamClass, "fd", FILE_DESCRIPTOR_CLASS);
    if (fdField == NULL) {
        return false;
    }
    jclass descriptorClass = env->FindClass(FILE_DESCRIPTOR_CLASS);
    if (descriptorClass == NULL) {
        return false;
    }
    jobject descriptor = env->GetObjectField(stream, fdField);
    if (descriptor == NULL) {
        return false;
    }
    jfieldID handleField = env->GetFieldID(descriptorClass, "handle", "J");
    if (handleField == NULL) {
        return false;
    }
#if VELLIS_STREAMS_SET_FD
    // Platform adaptation: here a file handle is a POSIX descriptor, and the JDK's POSIX streams
    // read, write and close through the int field "fd" alone, never through "handle". Storing it
    // there makes the JDK own the descriptor as it owns one it opened itself; both fields are
    // looked up before either is written, so a failed lookup leaves the descriptor untouched.
    jfieldID intFdField = env->GetFieldID(descriptorClass, "fd", "I");
    if (intFdField == NULL) {
        return false;
    }
#endif
    env->SetLongField(descriptor, handleField, value);
#if VELLIS_STREAMS_SET_FD
    env->SetIntField(descriptor, intFdField, (jint)value);
#endif
    return true;
}

const char* streamExceptionClass(DWORD error, bool output) {
    if (error == ERROR_TOO_MANY_OPEN_FILES) {
        return IO_EXCEPTION_CLASS;
    }
    // Only a writer can be refused a transacted open of a file Windows will not transact.
    if (output && error == ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED) {
        return IO_EXCEPTION_CLASS;
    }
    return FILE_NOT_FOUND_CLASS;
}

static void openStream(JNIEnv* env, jobject stream, jint mode, bool output, jobject tx, jobject host, jobject file) {
    jlong handle = openTransactedFile(env, mode, tx, host, file);
    if (handle == -1) {
        DWORD error = GetLastError();
        // An exception from the carrier or from the path callback already speaks for this failure;
        // JNI allows no lookups while it is pending, and a second one would hide it.
        if (env->ExceptionCheck()) {
            return;
        }
        jthrowable thrown = newSystemErrorThrowable(env, streamExceptionClass(error, output), error);
        if (thrown != NULL) {
            env->Throw(thrown);
        }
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
    openStream(env, self, MODE_READ_WRITE, true, tx, host, file);
}

JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileOutputStream_openAppend(JNIEnv* env, jobject self, jobject tx,
                                                                          jobject host, jobject file) {
    openStream(env, self, MODE_APPEND, true, tx, host, file);
}

// Creating or truncating: the old content is about to be discarded, so it must not be opened for
// update (which would stage a copy of it first).
JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileOutputStream_openTruncate(JNIEnv* env, jobject self, jobject tx,
                                                                            jobject host, jobject file) {
    openStream(env, self, MODE_OUTPUT_TRUNCATE, true, tx, host, file);
}

// The cleaner of a stream that was never closed must not hold the descriptor object (it holds
// the stream), so it keeps the raw value, read back here once the open has stored it.
JNIEXPORT jlong JNICALL Java_org_corvane_txf_TxFileInputStream_storedHandle(JNIEnv* env, jclass, jobject fd) {
    if (fd == NULL) {
        return -1;
    }
    jclass descriptorClass = env->FindClass(FILE_DESCRIPTOR_CLASS);
    if (descriptorClass == NULL) {
        return -1;
    }
    jfieldID handleField = env->GetFieldID(descriptorClass, "handle", "J");
    if (handleField == NULL) {
        return -1;
    }
    return env->GetLongField(fd, handleField);
}

JNIEXPORT void JNICALL Java_org_corvane_txf_TxFileInputStream_closeStoredHandle(JNIEnv*, jclass, jlong handle) {
    if (handle != -1) {
        CloseHandle(handleOfStreamValue(handle));
    }
}

}  // extern "C"
