// The KTM32 natives: statuses of begin, commit, rollback and close, the identifier text, and the
// entry points without effect.
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_objects.h"
#include "winapi/fault.h"

// The natives, as javac -h declares them from the Java classes.
#include "org_corvane_txf_KTM32.h"

namespace {

using namespace vellis_test;

// Calls the native functions directly, without a Java caller, and checks their statuses, the
// Windows last error and pending Java exceptions. A test takes a transaction from begin or a
// crafted carrier, drives it through commit or rollback, and closes it separately, since ending a
// transaction does not release its handle. The fixture looks up the class for each test and clears
// armed faults afterwards, so that a fault that was never hit cannot reach the next test. The
// identifier text and the version check are tested as plain functions, without the JVM fixture.
class TransactionTest : public JniTest {
  protected:
    void SetUp() override {
        JniTest::SetUp();
        ktm = findClass(env, "org/corvane/txf/KTM32");
        ASSERT_NE(ktm, nullptr);
    }
    void TearDown() override {
        VellisClearFaults();
        JniTest::TearDown();
    }

    jobject begin() {
        jobject tx = Java_org_corvane_txf_KTM32_begin(env, ktm);
        noPending();
        return tx;
    }
    // This wrapper and the next two leave pending exceptions alone, because one test expects close
    // to return 0 with an exception still pending.
    jint commit(jobject tx) { return Java_org_corvane_txf_KTM32_commit(env, ktm, tx); }
    jint rollback(jobject tx) { return Java_org_corvane_txf_KTM32_rollback(env, ktm, tx); }
    jint close(jobject tx) { return Java_org_corvane_txf_KTM32_close(env, ktm, tx); }
    std::string id(jobject tx) {
        jstring s = Java_org_corvane_txf_KTM32_getTransactionId(env, ktm, tx);
        noPending();
        return utf8(env, s);
    }

    jclass ktm = nullptr;
};

TEST_F(TransactionTest, BeginGivesATransactionFileTransactionCarryingFourBytes) {
    jobject tx = begin();
    ASSERT_NE(tx, nullptr);
    jclass expected = findClass(env, "org/corvane/txf/TxFileTransaction");
    EXPECT_TRUE(env->IsInstanceOf(tx, expected));
    jbyteArray bytes = carriedBytes(env, tx);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(env->GetArrayLength(bytes), 4);
    EXPECT_EQ(carriedLength(env, tx), 4);
    // Four bytes are enough on 64-bit Windows too, where handles have only 32 significant bits.
    HANDLE h = fetchTransactionHandle(env, tx);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(close(tx), 0);
}

// Once a transaction has ended, every later end is refused with how it ended, the first refusal
// and those after it alike.
TEST_F(TransactionTest, EveryEndAfterTheFirstGivesHowTheTransactionEnded) {
    // `first` must succeed; each of `later` then runs on the same transaction and must return
    // `refused`. In the commit row a second commit and a rollback both report "already committed".
    struct Case {
        const char* first;
        std::vector<const char*> later;
        DWORD refused;
    };
    const Case cases[] = {
        {"commit", {"commit", "rollback"}, ERROR_TRANSACTION_ALREADY_COMMITTED},
        {"rollback", {"commit"}, ERROR_TRANSACTION_ALREADY_ABORTED},
    };
    auto end = [&](const std::string& how, jobject tx) { return how == "commit" ? commit(tx) : rollback(tx); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        jobject tx = begin();
        ASSERT_NE(tx, nullptr);
        EXPECT_EQ(end(c.first, tx), 0);
        for (const char* how : c.later) EXPECT_EQ(end(how, tx), static_cast<jint>(c.refused)) << how;
        EXPECT_EQ(close(tx), 0);
        noPending();
    }
}

// The status of a refused call is what GetLastError reports right after it.
TEST_F(TransactionTest, AStatusIsTheLastErrorOfTheRefusedCall) {
    jobject tx = begin();
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(commit(tx), 0);
    // Nothing may run between the refused call and GetLastError, since another call could
    // overwrite the thread's last error.
    jint status = rollback(tx);
    EXPECT_EQ(static_cast<DWORD>(status), GetLastError());
    close(tx);
    noPending();
}

// Close leaves a null array and length -1 behind. A second close therefore finds no handle to pass
// on, and cannot hit a value that Windows has since given to another object.
TEST_F(TransactionTest, CloseEmptiesTheCarriageAndLaterCallsGiveInvalidHandle) {
    jobject tx = begin();
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(close(tx), 0);
    noPending();
    EXPECT_EQ(carriedBytes(env, tx), nullptr);
    EXPECT_EQ(carriedLength(env, tx), -1);
    EXPECT_EQ(close(tx), static_cast<jint>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(commit(tx), static_cast<jint>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(rollback(tx), static_cast<jint>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(id(tx), "<null>");
    noPending();
}

// No handle carried: 6 at once, and no Windows call, so the last error stays as it was.
TEST_F(TransactionTest, ObjectsWithoutAHandleGiveInvalidHandleWithoutCallingWindows) {
    // Four ways to carry no handle: no object at all, a null array with a plausible length, the
    // bytes of INVALID_HANDLE_VALUE, and good bytes with length 0.
    std::vector<jobject> carriers = {nullptr, newCarrier(env, {}, 4, false),
                                     newCarrier(env, {0xFF, 0xFF, 0xFF, 0xFF}, 4), newCarrier(env, {1, 2, 3, 4}, 0)};
    for (jobject tx : carriers) {
        // An arbitrary marker, set anew for each object; it must survive all four natives.
        SetLastError(12345);
        EXPECT_EQ(commit(tx), static_cast<jint>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(rollback(tx), static_cast<jint>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(close(tx), static_cast<jint>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(id(tx), "<null>");
        EXPECT_EQ(GetLastError(), 12345u);
        noPending();
    }
}

TEST_F(TransactionTest, AValueThatNamesNoTransactionIsRefusedButStillClosed) {
    // The bytes are little-endian, so they read as 0x000007C8, or 1992. That is a well-formed
    // value, so commit gets past the carriage check and is refused with a status that matches the
    // last error. Close still returns 0 and writes the empty state back, which the two stored
    // fields show.
    jobject carrier = newCarrier(env, {0xC8, 0x07, 0x00, 0x00}, 4);
    jint status = commit(carrier);
    EXPECT_NE(status, 0);
    EXPECT_EQ(static_cast<DWORD>(status), GetLastError());
    EXPECT_EQ(close(carrier), 0);
    noPending();
    EXPECT_EQ(intField(env, carrier, "storedLength"), -1);
    EXPECT_EQ(objectField(env, carrier, "storedArray", "[B"), nullptr);
}

TEST_F(TransactionTest, CloseOfACarrierWithoutSetterStillGivesZero) {
    jobject carrier = newObjectOf(env, "jnitest/CarrierWithoutSetter");
    // Starting from 0 proves that the error checked below was set by close. The status stays 0
    // even though the carriage cannot be emptied; the missing setter shows only in the last error
    // and the pending exception.
    SetLastError(0);
    EXPECT_EQ(close(carrier), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    expectPending("java.lang.NoSuchMethodError");
}

// Begin returns an object and no status, so the last error is the one place where the reason can
// be read.
TEST_F(TransactionTest, AFailedCreateGivesNullWithTheReason) {
    VellisArmFault("CreateTransaction", ERROR_NOT_ENOUGH_MEMORY, 0);
    SetLastError(0);
    jobject tx = begin();
    EXPECT_EQ(tx, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    if (tx != nullptr) close(tx);
}

TEST_F(TransactionTest, IdentifiersHaveTheElevenFieldFormatAndNameOneTransaction) {
    jobject a = begin();
    jobject b = begin();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string idA = id(a);
    // Eleven fields: one of up to eight digits, two of up to four, and eight single bytes of up to
    // two. The lower bound of 1 is there because fields are not padded.
    const std::regex format("[0-9a-f]{1,8}-[0-9a-f]{1,4}-[0-9a-f]{1,4}(-[0-9a-f]{1,2}){8}");
    EXPECT_TRUE(std::regex_match(idA, format)) << idA;
    EXPECT_EQ(id(a), idA);
    EXPECT_NE(id(b), idA);
    // The identifier outlives the outcome while the handle is open.
    EXPECT_EQ(commit(a), 0);
    EXPECT_EQ(id(a), idA);
    close(a);
    close(b);
    noPending();
}

struct GuidCase {
    GUID guid;
    const char* text;
};

class IdentifierTextTest : public ::testing::TestWithParam<GuidCase> {};

TEST_P(IdentifierTextTest, WritesEachFieldWithoutLeadingZeros) {
    char text[65];
    // Filling the buffer first makes a missing terminator visible: the text would run on into the
    // x's.
    std::memset(text, 'x', sizeof text);
    formatTransactionId(GetParam().guid, text, sizeof text);
    EXPECT_STREQ(text, GetParam().text);
}

// The first case drops the leading zero of 0x01234567 and turns the byte 0x00 into "0"; the second
// shows that a zero field keeps one digit; the third gives the longest text, 42 characters.
INSTANTIATE_TEST_SUITE_P(
    Transactions, IdentifierTextTest,
    ::testing::Values(GuidCase{{0x01234567, 0x89AB, 0xCDEF, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
                               "1234567-89ab-cdef-0-11-22-33-44-55-66-77"},
                      GuidCase{{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "0-0-0-0-0-0-0-0-0-0-0"},
                      GuidCase{{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                               "ffffffff-ffff-ffff-ff-ff-ff-ff-ff-ff-ff-ff"}));

TEST_F(TransactionTest, TheEmulationOffersKernelTransactions) {
    EXPECT_EQ(Java_org_corvane_txf_KTM32_canTransaction(env, ktm), JNI_TRUE);
}

TEST(KernelTransactionsOffered, FromNtSixOn) {
    struct Case {
        DWORD platform, major, minor;
        bool offered;
    };
    // The major version alone decides, and only on the NT platform: 5.2 is refused, 6.0 accepted,
    // and 6.0 on another platform refused. 0xFFFFFFFF must count as a large number; compared as
    // signed it would be -1 and fail.
    const Case cases[] = {{VER_PLATFORM_WIN32_NT, 5, 0, false},         {VER_PLATFORM_WIN32_NT, 5, 2, false},
                          {VER_PLATFORM_WIN32_NT, 6, 0, true},          {VER_PLATFORM_WIN32_NT, 10, 0, true},
                          {VER_PLATFORM_WIN32_NT, 0xFFFFFFFF, 0, true}, {VER_PLATFORM_WIN32_WINDOWS, 6, 0, false},
                          {VER_PLATFORM_WIN32s, 6, 0, false},           {0, 0, 0, false}};
    for (const Case& c : cases) {
        OSVERSIONINFOW v;
        std::memset(&v, 0, sizeof v);
        v.dwOSVersionInfoSize = sizeof v;
        v.dwPlatformId = c.platform;
        v.dwMajorVersion = c.major;
        v.dwMinorVersion = c.minor;
        EXPECT_EQ(offersKernelTransactions(v), c.offered) << c.platform << " " << c.major << "." << c.minor;
    }
}

TEST_F(TransactionTest, EntryPointsWithoutEffect) {
    EXPECT_EQ(Java_org_corvane_txf_KTM32_open(env, ktm, nullptr, nullptr), nullptr);
    EXPECT_EQ(Java_org_corvane_txf_KTM32_open(env, ktm, ktm, env->NewStringUTF("x")), nullptr);
    // The result stays 1 for zero, positive, negative and the smallest argument alike.
    for (jint arg : {0, 1, -1, INT32_MIN}) {
        EXPECT_EQ(Java_org_corvane_txf_KTM32_forget(env, ktm, arg), 1);
        EXPECT_EQ(Java_org_corvane_txf_KTM32_recover(env, ktm, arg), 1);
    }
}

}  // namespace
