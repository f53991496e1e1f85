// System-error exceptions: the message built from the code and the system's text, and the
// standard exceptions that stand in when a JNI step fails.
#include <string>

#include "test_objects.h"
#include "winapi/fault.h"

namespace {

using namespace vellis_test;

// Builds throwables with newSystemErrorThrowable and newThrowableWithMessage and compares their
// Java toString() text, class name included, with the expected one. Armed faults make the text
// lookup or the message allocation fail; other cases make the class lookup, the constructor lookup
// or the construction fail. A failed message step still gives a throwable, while a failed JNI step
// gives null and a pending standard exception. System text is narrowed to ASCII for the
// comparison, with '?' for other characters.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += static_cast<char>(c < 128 ? c : '?');
    return out;
}

// The system's own text for a code, as the library would get it.
std::string systemText(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a buffer's address in text, hence the
    // cast of &text; if it stays null, the result is empty.
    LPWSTR text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                   code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string out = text != nullptr ? narrow(text) : "";
    LocalFree(text);
    return out;
}

class ExceptionTest : public JniTest {
  protected:
    // Disarms what a test armed, also after a failed ASSERT, so that neither the base class's JNI
    // calls nor the next test meet it.
    void TearDown() override {
        VellisClearFaults();
        JniTest::TearDown();
    }

    // "class: message" of an unthrown throwable.
    std::string describe(jthrowable t) {
        jclass throwable = findClass(env, "java/lang/Throwable");
        jstring s = static_cast<jstring>(
            env->CallObjectMethod(t, env->GetMethodID(throwable, "toString", "()Ljava/lang/String;")));
        // Reports a toString() that threw, and clears its exception before utf8() makes more JNI
        // calls.
        noPending();
        return utf8(env, s);
    }
};

TEST_F(ExceptionTest, CarriesTheCodeAndTheSystemTextWithItsLineEnd) {
    std::string text = systemText(ERROR_FILE_NOT_FOUND);
    // Fatal, because size() - 2 on a shorter text would wrap round and make substr throw.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    jthrowable t = newSystemErrorThrowable(env, "Ljava/io/FileNotFoundException;", ERROR_FILE_NOT_FOUND);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(env->ExceptionCheck()) << "built, not thrown";
    EXPECT_EQ(describe(t), "java.io.FileNotFoundException: system error( 2 : " + text + " )");
}

struct MessageCase {
    DWORD code;
    const char* expected;
};

class UnknownCodeTest : public ExceptionTest, public ::testing::WithParamInterface<MessageCase> {};

// No text for the code: "(null)" stands in; codes above 2^31 - 1 print as negative numbers.
TEST_P(UnknownCodeTest, PrintsNullForTheMissingText) {
    jthrowable t = newSystemErrorThrowable(env, "Ljava/io/IOException;", GetParam().code);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(describe(t), GetParam().expected);
}

// 0xC0000005 is 3221225477 unsigned; less 2^32 it prints as -1073741819. 0x7FFFFFF0 is below 2^31
// and stays positive.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, UnknownCodeTest,
    ::testing::Values(MessageCase{0x7FFFFFF0u, "java.io.IOException: system error( 2147483632 : (null) )"},
                      MessageCase{0xC0000005u, "java.io.IOException: system error( -1073741819 : (null) )"},
                      MessageCase{0xFFFFFFFFu, "java.io.IOException: system error( -1 : (null) )"}));

// Code 2 does have a system text, as the first test shows, so "(null)" here comes from the armed
// failure.
TEST_F(ExceptionTest, AFailingMessageLookupGivesNullText) {
    VellisArmFault("FormatMessageW", ERROR_NOT_ENOUGH_MEMORY, 0);
    jthrowable t = newSystemErrorThrowable(env, "Ljava/io/IOException;", ERROR_FILE_NOT_FOUND);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(describe(t), "java.io.IOException: system error( 2 : (null) )");
}

// The throwable is still made. Its text ends in ": ", which Throwable.toString() prints for an
// empty message; a null message would give the class name alone.
TEST_F(ExceptionTest, NoMemoryForTheMessageGivesAnEmptyMessage) {
    // The system text comes first, so the message buffer is the second allocation.
    VellisArmFault("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
    jthrowable t = newSystemErrorThrowable(env, "Ljava/io/IOException;", ERROR_FILE_NOT_FOUND);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(describe(t), "java.io.IOException: ");
}

TEST_F(ExceptionTest, MakesTheNamedClassWithTheMessage) {
    jthrowable t = newThrowableWithMessage(env, "Ljava/lang/IllegalStateException;", u"plain message");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(describe(t), "java.lang.IllegalStateException: plain message");
}

struct FallbackCase {
    const char* descriptor;
    const char* pending;
};

class FallbackTest : public ExceptionTest, public ::testing::WithParamInterface<FallbackCase> {};

// The JVM's own exception is replaced by a standard one naming what failed.
TEST_P(FallbackTest, RaisesTheStandardExceptionAndReturnsNull) {
    EXPECT_EQ(newSystemErrorThrowable(env, GetParam().descriptor, ERROR_FILE_NOT_FOUND), nullptr);
    EXPECT_EQ(pending(), GetParam().pending);
}

// One case for each step, in order: finding the class, finding its String constructor, running it.
// The pending text names the descriptor, the constructor's signature or the JNI call.
INSTANTIATE_TEST_SUITE_P(Exceptions, FallbackTest,
                         ::testing::Values(FallbackCase{"Lno/such/MissingException;",
                                                        "java.lang.ClassNotFoundException: Lno/such/MissingException;"},
                                           FallbackCase{"Ljnitest/NoStringConstructorException;",
                                                        "java.lang.NoSuchMethodException: <init>(Ljava/lang/String;)V"},
                                           FallbackCase{"Ljnitest/ThrowingConstructorException;",
                                                        "java.lang.RuntimeException: NewObject()"}));

}  // namespace
