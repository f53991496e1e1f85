// Platform path resolution through the host's callback, and the device and paging-file screens.
#include <string>

#include "test_objects.h"
#include "winapi/fault.h"

namespace {

using namespace vellis_test;

// Checks how the answer of a Java host's callback becomes pinned path characters, and which names
// two screening functions recognise. Path tests set the answer in static fields of
// jnitest/PathHost, call resolvePlatformPath, and look at the characters, the owner string, the
// pending exception and the last error; on success the characters are released against that owner.
// The screens run without the JVM fixture from tables of paths, widened here character by
// character, which suits their ASCII text.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class PathTest : public JniTest {
  protected:
    // The base goes first, since the references taken here live in the local frame it pushes.
    // Static fields outlast a test in the one JVM, so answer and throwing are reset each time.
    void SetUp() override {
        JniTest::SetUp();
        host = findClass(env, "jnitest/PathHost");
        ASSERT_NE(host, nullptr);
        hostObject = newObjectOf(env, "jnitest/PathHost");
        setAnswer(nullptr);
        env->SetStaticBooleanField(host, env->GetStaticFieldID(host, "throwing", "Z"), false);
    }

    // A negative length measures the text up to its first NUL; an explicit one can carry a NUL
    // inside the string. A null answer is stored as Java null.
    void setAnswer(const char16_t* answer, jsize length = -1) {
        jstring s = nullptr;
        if (answer != nullptr) {
            if (length < 0) length = static_cast<jsize>(std::char_traits<char16_t>::length(answer));
            s = env->NewString(reinterpret_cast<const jchar*>(answer), length);
            noPending();
        }
        env->SetStaticObjectField(host, env->GetStaticFieldID(host, "answer", "Ljava/lang/String;"), s);
    }

    jobject givenFile() {
        return env->GetStaticObjectField(host, env->GetStaticFieldID(host, "given", "Ljava/io/File;"));
    }

    jobject newFile(const char* path) {
        jclass fileClass = findClass(env, "java/io/File");
        jstring s = env->NewStringUTF(path);
        jobject f = env->NewObject(fileClass, env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;)V"), s);
        noPending();
        return f;
    }

    jclass host = nullptr;
    jobject hostObject = nullptr;
};

TEST_F(PathTest, PinsTheCallbacksAnswerAndHandsTheFileOn) {
    setAnswer(u"C:\\dir\\file.txt");
    jobject file = newFile("file.txt");
    jstring owner = nullptr;
    const jchar* chars = resolvePlatformPath(env, hostObject, file, &owner);
    noPending();
    ASSERT_NE(chars, nullptr);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(chars)), u"C:\\dir\\file.txt");
    env->ReleaseStringChars(owner, chars);
    // JNI references to one object can differ in value, so identity needs IsSameObject.
    EXPECT_TRUE(env->IsSameObject(givenFile(), file));
}

TEST_F(PathTest, ANullFileReachesTheCallbackUnchanged) {
    setAnswer(u"/x");
    jstring owner = nullptr;
    const jchar* chars = resolvePlatformPath(env, hostObject, nullptr, &owner);
    noPending();
    ASSERT_NE(chars, nullptr);
    env->ReleaseStringChars(owner, chars);
    EXPECT_EQ(givenFile(), nullptr);
}

// SetUp has already stored the null answer. Unlike a refused path, this leaves owner null too.
TEST_F(PathTest, ANullAnswerFailsWithNothingPinned) {
    jstring owner = nullptr;
    EXPECT_EQ(resolvePlatformPath(env, hostObject, newFile("f"), &owner), nullptr);
    noPending();
    EXPECT_EQ(owner, nullptr);
}

TEST_F(PathTest, AThrowingCallbackFailsWithItsExceptionPending) {
    env->SetStaticBooleanField(host, env->GetStaticFieldID(host, "throwing", "Z"), true);
    jstring owner = nullptr;
    EXPECT_EQ(resolvePlatformPath(env, hostObject, nullptr, &owner), nullptr);
    EXPECT_EQ(pending(), "java.lang.IllegalArgumentException: callback refused");
    EXPECT_EQ(owner, nullptr);
}

TEST_F(PathTest, AHostWithoutTheCallbackLeavesTheOwnerUntouched) {
    jstring owner = nullptr;
    EXPECT_EQ(resolvePlatformPath(env, newObjectOf(env, "jnitest/NoCallbackHost"), nullptr, &owner), nullptr);
    expectPending("java.lang.NoSuchMethodError");
    EXPECT_EQ(owner, nullptr);
}

// A NUL would end the zero-terminated path early and name another file.
TEST_F(PathTest, APathHoldingANulIsRefused) {
    // The NUL is at index 6, so only an explicit length gets the text after it into the Java
    // string.
    setAnswer(u"/tmp/a\0/etc/passwd", 17);
    jstring owner = nullptr;
    SetLastError(0);
    EXPECT_EQ(resolvePlatformPath(env, hostObject, nullptr, &owner), nullptr);
    noPending();
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // The answer did arrive, so owner is set though no characters are returned: owner alone does
    // not tell success.
    EXPECT_NE(owner, nullptr);

    // Here the NUL is the last of the 7 characters: it is refused too, although cutting there
    // would leave the same name.
    jstring trailing = env->NewString(reinterpret_cast<const jchar*>(u"/tmp/a\0"), 7);
    noPending();
    SetLastError(0);
    EXPECT_EQ(pinPlatformPath(env, trailing), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(PathTest, ANullHostFailsWithoutAsking) {
    jstring owner = nullptr;
    SetLastError(0);
    EXPECT_EQ(resolvePlatformPath(env, nullptr, nullptr, &owner), nullptr);
    noPending();
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(owner, nullptr);
}

// The NUL at index 1 counts from length 2 on; length 1 stops before it, and length 0 gives false.
TEST(HoldsNul, LooksAtEveryCharacterWithinTheLength) {
    const jchar chars[] = {'a', 0, 'b', 0};
    EXPECT_FALSE(holdsNul(chars, 1));
    EXPECT_TRUE(holdsNul(chars, 2));
    EXPECT_TRUE(holdsNul(chars, 3));
    EXPECT_FALSE(holdsNul(chars, 0));
}

struct ScreenCase {
    const char* path;
    bool expected;
};

class DosDeviceTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(DosDeviceTest, RecognisesReservedNamesUnderTheDevicePrefix) {
    std::u16string path = wide(GetParam().path);
    EXPECT_EQ(isDosDeviceName(path.c_str()), GetParam().expected ? 1 : 0) << GetParam().path;
}

// A port name needs a single digit other than 0, so COM, COM0 and LPT10 fail. /tmp/ab and /tmp/abc
// are as long as \\.\con and \\.\com1, 7 and 8 characters, so a matching length is not enough.
INSTANTIATE_TEST_SUITE_P(Paths, DosDeviceTest,
                         ::testing::Values(ScreenCase{"\\\\.\\con", true}, ScreenCase{"\\\\.\\AuX", true},
                                           ScreenCase{"\\\\.\\prn", true}, ScreenCase{"\\\\.\\NUL", true},
                                           ScreenCase{"\\\\.\\com1", true}, ScreenCase{"\\\\.\\LPT9", true},
                                           ScreenCase{"\\\\.\\Com5", true}, ScreenCase{"\\\\.\\COM0", false},
                                           ScreenCase{"\\\\.\\COM", false}, ScreenCase{"\\\\.\\LPT10", false},
                                           ScreenCase{"\\\\.\\conx", false}, ScreenCase{"\\\\.\\COMx", false},
                                           ScreenCase{"/tmp/ab", false}, ScreenCase{"/tmp/abc", false},
                                           ScreenCase{"/tmp/some/longer/path/con", false}));

// The same path is a device in the table above, so the 0 comes from the failed call. No fixture
// clears the fault here, so the test does it itself.
TEST(DosDevice, AFailingFullPathIsNoDevice) {
    VellisArmFault("GetFullPathNameW", ERROR_INVALID_NAME, 0);
    EXPECT_EQ(isDosDeviceName(u"\\\\.\\con"), 0);
    VellisClearFaults();
}

class PagingFileTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(PagingFileTest, RecognisesTheNameAtTheEndInAnyCase) {
    std::u16string path = wide(GetParam().path);
    EXPECT_EQ(endsWithPagingFileName(path.c_str()), GetParam().expected ? 1 : 0) << GetParam().path;
}

// The name must end the path but need not follow a separator, so mypagefile.sys matches.
// agefile.sys has 11 characters, one short of the name's 12, and the empty path is shorter still.
INSTANTIATE_TEST_SUITE_P(Paths, PagingFileTest,
                         ::testing::Values(ScreenCase{"pagefile.sys", true}, ScreenCase{"C:\\PAGEFILE.SYS", true},
                                           ScreenCase{"/x/mypagefile.sys", true}, ScreenCase{"PageFile.Sys", true},
                                           ScreenCase{"C:\\pagefile.sys.bak", false}, ScreenCase{"agefile.sys", false},
                                           ScreenCase{"", false}, ScreenCase{"C:\\pagefile.syz", false}));

}  // namespace
