// The transaction handle carrier: reading a handle out of crafted carriers, and storing one.
#include "test_objects.h"

namespace {

using namespace vellis_test;

// Feeds hand-made Java carriers to fetchTransactionHandle and storeTransactionHandle and checks
// the handle, the pending exception and the getter calls that result. A table covers what fetch
// makes of different arrays and lengths; single tests cover a null object, throwing or missing
// accessors, and a store followed by a fetch on the same carrier. Exceptions a test expects are
// taken with pending() or expectPending(), which clear them, because the fixture's TearDown fails
// on one left behind.
class CarrierTest : public JniTest {};

TEST_F(CarrierTest, NullObjectGivesTheInvalidValue) {
    EXPECT_EQ(fetchTransactionHandle(env, nullptr), INVALID_HANDLE_VALUE);
    noPending();
}

// bytes and length are set apart so that the length getter can disagree with the array: length 3
// over four bytes uses three of them, length 3 over two bytes overruns.
struct FetchCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool arrayPresent;
    jint length;
    intptr_t expected;
    const char* pendingClass;  // exception the copy leaves, or null
};

// The carried low bytes, sign-extended from 32 bits into the handle.
const FetchCase kFetchCases[] = {
    {"NullArray", {1, 2, 3, 4}, false, 4, -1, nullptr},
    {"LengthZero", {1, 2, 3, 4}, true, 0, -1, nullptr},
    {"TwoBytesKeepHighBytesSet", {0x34, 0x12}, true, 2, static_cast<int32_t>(0xFFFF1234u), nullptr},
    {"FourBytesLeastSignificantFirst", {0xC8, 0x07, 0x00, 0x00}, true, 4, 0x7C8, nullptr},
    {"HighBitSignExtends", {0xFE, 0xFF, 0xFF, 0xFF}, true, 4, -2, nullptr},
    {"AllBitsSetIsInvalid", {0xFF, 0xFF, 0xFF, 0xFF}, true, 4, -1, nullptr},
    {"OnlyTheFirstLengthBytesCount", {0x78, 0x56, 0x34, 0x12}, true, 3, static_cast<int32_t>(0xFF345678u), nullptr},
    {"MoreThanFourBytesIsNoHandle", {1, 2, 3, 4, 5}, true, 5, -1, nullptr},
    {"LengthBeyondTheArray", {1, 2}, true, 3, -1, "java.lang.ArrayIndexOutOfBoundsException"},
    {"NegativeLength", {1, 2, 3, 4}, true, -2, -1, "java.lang.ArrayIndexOutOfBoundsException"},
};

class FetchTest : public JniTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchTest, GivesTheCarriedHandle) {
    const FetchCase& c = GetParam();
    jobject carrier = newCarrier(env, c.bytes, c.length, c.arrayPresent);
    HANDLE h = fetchTransactionHandle(env, carrier);
    // Either branch leaves no exception pending, so calls() below can use env.
    if (c.pendingClass != nullptr) {
        expectPending(c.pendingClass);
    } else {
        noPending();
    }
    // The carried bytes replace the low bytes of an all-ones value: 34 12 gives 0xFFFF1234, and
    // length 0 leaves -1, the invalid handle.
    EXPECT_EQ(valueOf(h), c.expected) << std::hex << valueOf(h);
    // Both getters run, the handle's first, whatever the array holds.
    EXPECT_EQ(calls(env, carrier), "get;length;");
}

INSTANTIATE_TEST_SUITE_P(Carrier, FetchTest, ::testing::ValuesIn(kFetchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The log stops at "get;": the length getter is not called once an exception is pending.
TEST_F(CarrierTest, AThrowingGetterStopsTheFetch) {
    jobject carrier = newCarrier(env, {1, 0, 0, 0}, 4);
    setBooleanField(env, carrier, "getterThrows", true);
    EXPECT_EQ(fetchTransactionHandle(env, carrier), INVALID_HANDLE_VALUE);
    EXPECT_EQ(pending(), "java.lang.IllegalStateException: getter refused");
    EXPECT_EQ(calls(env, carrier), "get;");
}

TEST_F(CarrierTest, AMissingGetterLeavesNoSuchMethodErrorPending) {
    jobject carrier = newObjectOf(env, "jnitest/CarrierWithoutGetter");
    EXPECT_EQ(fetchTransactionHandle(env, carrier), INVALID_HANDLE_VALUE);
    expectPending("java.lang.NoSuchMethodError");
}

// The carrier starts with no array and length -1, so what is read afterwards came from the store.
// 0x7C8 becomes C8 07 00 00.
TEST_F(CarrierTest, StoresFourBytesLeastSignificantFirstAndReadsThemBack) {
    jobject carrier = newCarrier(env, {}, -1, false);
    EXPECT_EQ(storeTransactionHandle(env, carrier, handleOf(0x7C8)), handleOf(0x7C8));
    noPending();
    jbyteArray stored = static_cast<jbyteArray>(objectField(env, carrier, "storedArray", "[B"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(bytesOf(env, stored), (std::vector<uint8_t>{0xC8, 0x07, 0x00, 0x00}));
    EXPECT_EQ(intField(env, carrier, "storedLength"), 4);
    EXPECT_EQ(fetchTransactionHandle(env, carrier), handleOf(0x7C8));
    noPending();
}

// -2 is carried as FE FF FF FF; fetch must widen it with its sign, or a 64-bit handle would come
// back as 0xFFFFFFFE.
TEST_F(CarrierTest, AHandleWithItsHighBitSetSurvivesTheRoundTrip) {
    jobject carrier = newCarrier(env, {}, -1, false);
    EXPECT_EQ(storeTransactionHandle(env, carrier, handleOf(-2)), handleOf(-2));
    noPending();
    EXPECT_EQ(fetchTransactionHandle(env, carrier), handleOf(-2));
    noPending();
}

// Zero is not carried as four zero bytes: the array becomes null and the length -1, so a later
// fetch gives INVALID_HANDLE_VALUE and not the null handle that was stored.
TEST_F(CarrierTest, StoringZeroEmptiesTheCarriage) {
    jobject carrier = newCarrier(env, {1, 0, 0, 0}, 4);
    EXPECT_EQ(storeTransactionHandle(env, carrier, nullptr), nullptr);
    noPending();
    EXPECT_EQ(objectField(env, carrier, "storedArray", "[B"), nullptr);
    EXPECT_EQ(intField(env, carrier, "storedLength"), -1);
    EXPECT_EQ(fetchTransactionHandle(env, carrier), INVALID_HANDLE_VALUE);
    noPending();
}

TEST_F(CarrierTest, AMissingSetterStoresNothingAndSetsLastErrorOne) {
    jobject carrier = newObjectOf(env, "jnitest/CarrierWithoutSetter");
    // Cleared first, so that the code checked below comes from the store.
    SetLastError(0);
    EXPECT_EQ(storeTransactionHandle(env, carrier, handleOf(0x7C8)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    expectPending("java.lang.NoSuchMethodError");
}

TEST_F(CarrierTest, AThrowingSetterGivesTheInvalidValue) {
    jobject carrier = newCarrier(env, {}, -1, false);
    setBooleanField(env, carrier, "setterThrows", true);
    EXPECT_EQ(storeTransactionHandle(env, carrier, handleOf(0x7C8)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(pending(), "java.lang.IllegalStateException: setter refused");
}

}  // namespace
