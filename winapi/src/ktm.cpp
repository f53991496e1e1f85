// Kernel transactions over the engine: create, commit, roll back, identify, and CloseHandle for
// every kind of handle this layer gives out.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "txbridge.h"

using namespace winapi;

extern "C" HANDLE WINAPI CreateTransaction(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD, DWORD Timeout,
                                           LPWSTR Description) {
    if (injectedFault("CreateTransaction")) return INVALID_HANDLE_VALUE;
    std::string desc;
    if (Description != nullptr && !utf16ToUtf8(Description, desc)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    txfs::TransactionPtr tx = txfs::begin(Timeout, desc);
    if (!tx) {
        // No journal the user owns alone (the engine has said which folder, and why, on standard
        // error): as Windows refuses a transaction where the caller may not have one; no room
        // for its files, as a full disk.
        txfs::Status why = txfs::journalFailure();
        SetLastError(why.ok() ? ERROR_NOT_ENOUGH_MEMORY : toWin32(why, ExistsAs::FileExists));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = registerHandle(std::make_shared<TransactionObject>(tx));
    if (h == INVALID_HANDLE_VALUE) {
        txfs::rollback(*tx);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

extern "C" BOOL WINAPI CommitTransaction(HANDLE TransactionHandle) {
    txfs::TransactionPtr tx = transactionOf(TransactionHandle);
    return tx ? resultOf(txfs::commit(*tx)) : FALSE;
}

extern "C" BOOL WINAPI RollbackTransaction(HANDLE TransactionHandle) {
    txfs::TransactionPtr tx = transactionOf(TransactionHandle);
    return tx ? resultOf(txfs::rollback(*tx)) : FALSE;
}

extern "C" BOOL WINAPI GetTransactionId(HANDLE TransactionHandle, LPGUID TransactionId) {
    if (TransactionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    txfs::TransactionPtr tx = transactionOf(TransactionHandle);
    if (!tx) return FALSE;
    txfs::Guid g = txfs::id(*tx);
    // The 16 bytes are in RFC 4122 order, so the GUID's text form spells them out in order.
    TransactionId->Data1 = static_cast<uint32_t>(g[0]) << 24 | static_cast<uint32_t>(g[1]) << 16 |
                           static_cast<uint32_t>(g[2]) << 8 | static_cast<uint32_t>(g[3]);
    TransactionId->Data2 = static_cast<uint16_t>(g[4] << 8 | g[5]);
    TransactionId->Data3 = static_cast<uint16_t>(g[6] << 8 | g[7]);
    std::memcpy(TransactionId->Data4, g.data() + 8, 8);
    return TRUE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (injectedFault("CloseHandle")) return FALSE;
    if (isTableHandle(hObject)) {
        if (!unregisterHandle(hObject)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
    auto value = reinterpret_cast<uintptr_t>(hObject);
    // NULL is no handle on Windows; here it would close standard input.
    if (hObject == INVALID_HANDLE_VALUE || value == 0 || value > static_cast<uintptr_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A transacted file's descriptor goes back to the engine, which keeps a staged file's for its
    // commit; any other is closed.
    if (txfs::closeDescriptor(static_cast<int>(value)) != 0 && errno != EINTR) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
