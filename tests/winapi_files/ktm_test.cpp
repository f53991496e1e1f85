// Kernel transactions through the Win32 functions: handles, end-state codes, GUIDs, CloseHandle.
#include <fcntl.h>

#include "support.h"
#include "winapi/fault.h"
#include "winapi/windows.h"

using namespace testsupport;

namespace {

// Checks the transaction handle contract by driving the Win32 functions and reading GetLastError
// straight after a failing call, before another call can replace the code. Most tests obtain their
// handles here, in transactions that differ only in timeout, and close them themselves. The later
// tests turn to plain descriptors, which CloseHandle takes as well, and so must take care of
// process-wide state: descriptor 0 and the armed faults.
HANDLE newTransaction(DWORD timeout = 5000000) {
    static WCHAR desc[] = u"org.corvane.qel.txf";
    return CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, timeout, desc);
}

TEST(Ktm, HandlesAreTableValuesThatFitIn32Bits) {
    stateHome();
    HANDLE h = newTransaction();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Staying below 0x80000000 keeps bit 31 clear, so a value cut to 32 bits and widened again,
    // signed or unsigned, is the same handle.
    auto v = reinterpret_cast<uintptr_t>(h);
    EXPECT_GE(v, 0x40000000u);
    EXPECT_LT(v, 0x80000000u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Ktm, EndStateCodes) {
    HANDLE c = newTransaction();
    EXPECT_TRUE(CommitTransaction(c));
    EXPECT_FALSE(CommitTransaction(c));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_ALREADY_COMMITTED);
    // The error names the state the transaction ended in, not the call that was refused: a
    // rollback after a commit reports "committed".
    EXPECT_FALSE(RollbackTransaction(c));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_ALREADY_COMMITTED);
    CloseHandle(c);

    HANDLE r = newTransaction();
    EXPECT_TRUE(RollbackTransaction(r));
    EXPECT_FALSE(CommitTransaction(r));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_ALREADY_ABORTED);
    CloseHandle(r);

    // 0x40000004 * 3 is 0xC000000C, which lies above the range that handles are handed out from.
    for (HANDLE bad : {INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x40000004u * 3), reinterpret_cast<HANDLE>(0)}) {
        EXPECT_FALSE(CommitTransaction(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(RollbackTransaction(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(Ktm, TimedOutTransactionIsAborted) {
    // The timeout is 1 ms and the sleep 20 ms, so the transaction expires without a rollback call.
    HANDLE h = newTransaction(1);
    usleep(20000);
    EXPECT_FALSE(CommitTransaction(h));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_ALREADY_ABORTED);
    CloseHandle(h);
}

TEST(Ktm, TransactionIdIsStableAndDistinct) {
    HANDLE a = newTransaction(), b = newTransaction();
    GUID g1, g2, g3;
    ASSERT_TRUE(GetTransactionId(a, &g1));
    ASSERT_TRUE(GetTransactionId(a, &g2));
    ASSERT_TRUE(GetTransactionId(b, &g3));
    EXPECT_EQ(memcmp(&g1, &g2, sizeof g1), 0);
    EXPECT_NE(memcmp(&g1, &g3, sizeof g1), 0);
    EXPECT_EQ((g1.Data3 >> 12), 4);  // random GUID
    // Ending a transaction does not retire its handle; only CloseHandle does, as the failing query
    // below shows.
    CommitTransaction(a);
    EXPECT_TRUE(GetTransactionId(a, &g2));  // still answers while the handle is open
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_FALSE(GetTransactionId(a, &g1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Ktm, NullIsNoHandleAndIsNeverHandedOut) {
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // standard input is still there
    // With descriptor 0 free, a file opened in a transaction still gets another number.
    int saved = dup(0);
    // POSIX hands out the lowest free descriptor, so mkstemp takes 0 here and close(f) frees it
    // again. An open that passed its descriptor on unchanged would then return a null handle.
    close(0);
    char tmpl[] = "/tmp/vellis-null-XXXXXX";
    int f = mkstemp(tmpl);
    close(f);
    HANDLE tx = newTransaction();
    std::u16string path(tmpl, tmpl + strlen(tmpl));
    HANDLE h = CreateFileTransactedW(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0x80, nullptr, tx, nullptr,
                                     nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
    CloseHandle(tx);
    // Standard input goes back to 0 only after both handles are closed, so that later tests in
    // this process find it in place.
    dup2(saved, 0);
    close(saved);
    unlink(tmpl);
}

TEST(Ktm, CloseHandleClosesDescriptorsAndHonoursFaults) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    VellisArmFault("CloseHandle", ERROR_INVALID_HANDLE, 0);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd))));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The same call now succeeds: the armed fault fired once and had left the descriptor open.
    EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd))));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    VellisClearFaults();
}

}  // namespace
