// What the transaction and transacted-file functions of this layer share: the handle-table
// object that carries an engine transaction, and the engine's errors as Win32 codes.
#pragma once

#include "internal.h"
#include "txfs/txfs.h"

namespace winapi {

struct TransactionObject : HandleObject {
    explicit TransactionObject(txfs::TransactionPtr t) : HandleObject(Kind::Transaction), tx(std::move(t)) {}
    // Closing the last handle of a transaction that did not commit rolls it back, as KTM does.
    void onLastClose() override {
        if (txfs::state(*tx) == txfs::State::Active) txfs::rollback(*tx);
    }
    txfs::TransactionPtr tx;
};

// The engine transaction behind a handle, or null with the last error set.
txfs::TransactionPtr transactionOf(HANDLE h);

// How the calling function reports a name that is taken.
enum class ExistsAs { FileExists, AlreadyExists };
DWORD toWin32(const txfs::Status& s, ExistsAs exists = ExistsAs::FileExists);
// Sets the last error from s, and the path it names (or none), and returns FALSE.
BOOL failWith(const txfs::Status& s, ExistsAs exists = ExistsAs::FileExists);
// TRUE for a call that went through; failWith its status otherwise.
inline BOOL resultOf(const txfs::Status& s, ExistsAs exists = ExistsAs::FileExists) {
    return s.ok() ? TRUE : failWith(s, exists);
}

}  // namespace winapi
