// The KTM32 natives: creating, committing, rolling back, closing and identifying kernel
// transactions, and telling whether the platform offers them.
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "org_corvane_txf_KTM32.h"
#include "scoped.h"

// Every transaction gets the same parameters: never promoted, a time-out of 5,000,000 ms.
static constexpr DWORD kTransactionTimeoutMs = 5000000;

// Gives back a transaction handle that no object carries, keeping the reason already reported.
static void discardTransaction(HANDLE handle) {
    DWORD reason = GetLastError();
    CloseHandle(handle);
    SetLastError(reason);
}

// 0, ERROR_INVALID_HANDLE for an object without a handle, or the reason the call failed.
static jint endTransaction(JNIEnv* env, jobject tx, BOOL(WINAPI* end)(HANDLE)) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (end(handle)) return 0;
    return static_cast<jint>(GetLastError());
}

void formatTransactionId(const GUID& id, char* text, size_t size) {
    std::memset(text, 0, size);
    std::snprintf(text, size, "%x-%x-%x-%x-%x-%x-%x-%x-%x-%x-%x", static_cast<unsigned>(id.Data1),
                  static_cast<unsigned>(id.Data2), static_cast<unsigned>(id.Data3), static_cast<unsigned>(id.Data4[0]),
                  static_cast<unsigned>(id.Data4[1]), static_cast<unsigned>(id.Data4[2]),
                  static_cast<unsigned>(id.Data4[3]), static_cast<unsigned>(id.Data4[4]),
                  static_cast<unsigned>(id.Data4[5]), static_cast<unsigned>(id.Data4[6]),
                  static_cast<unsigned>(id.Data4[7]));
}

bool offersKernelTransactions(const OSVERSIONINFOW& version) {
    return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion >= 6;
}

extern "C" {

JNIEXPORT jobject JNICALL Java_org_corvane_txf_KTM32_begin(JNIEnv* env, jclass) {
    WCHAR description[] = VWIDE("org.corvane.qel.txf");
    HANDLE handle =
        CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, kTransactionTimeoutMs, description);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;

    // From here on, a transaction that no object ends up carrying is closed, so none is left behind.
    LocalRef<jclass> cls(env, env->FindClass("Lorg/corvane/txf/TxFileTransaction;"));
    if (!cls) {
        discardTransaction(handle);
        return nullptr;
    }
    jmethodID init = env->GetMethodID(cls.get(), "<init>", "()V");
    if (init == nullptr) {
        discardTransaction(handle);
        return nullptr;
    }
    jobject tx = env->NewObject(cls.get(), init);
    if (tx == nullptr || env->ExceptionCheck()) {
        discardTransaction(handle);
        return nullptr;
    }
    cls.reset(nullptr);
    if (storeTransactionHandle(env, tx, handle) == INVALID_HANDLE_VALUE) discardTransaction(handle);
    return tx;
}

JNIEXPORT jint JNICALL Java_org_corvane_txf_KTM32_commit(JNIEnv* env, jclass, jobject tx) {
    return endTransaction(env, tx, CommitTransaction);
}

JNIEXPORT jint JNICALL Java_org_corvane_txf_KTM32_rollback(JNIEnv* env, jclass, jobject tx) {
    return endTransaction(env, tx, RollbackTransaction);
}

JNIEXPORT jint JNICALL Java_org_corvane_txf_KTM32_close(JNIEnv* env, jclass, jobject tx) {
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    CloseHandle(handle);
    storeTransactionHandle(env, tx, nullptr);
    return 0;
}

JNIEXPORT jstring JNICALL Java_org_corvane_txf_KTM32_getTransactionId(JNIEnv* env, jclass, jobject tx) {
    GUID id;
    std::memset(&id, 0, sizeof id);
    TransactionHandle handle = fetchTransactionHandle(env, tx);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!GetTransactionId(handle, &id)) return nullptr;
    char text[65];
    formatTransactionId(id, text, sizeof text);
    return env->NewStringUTF(text);
}

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_KTM32_canTransaction(JNIEnv*, jclass) {
    OSVERSIONINFOW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    // A failed call leaves the platform zero, which answers false.
    GetVersionExW(&info);
    return offersKernelTransactions(info) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_org_corvane_txf_KTM32_open(JNIEnv*, jclass, jclass, jstring) { return nullptr; }

JNIEXPORT jint JNICALL Java_org_corvane_txf_KTM32_forget(JNIEnv*, jclass, jint) { return 1; }

JNIEXPORT jint JNICALL Java_org_corvane_txf_KTM32_recover(JNIEnv*, jclass, jint) { return 1; }

}  // extern "C"
