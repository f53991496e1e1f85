// The debug level in a fresh process: 0 at load, and each set returns the level held before.
#include "jvm_harness.h"

// The natives, as javac -h declares them from the Java classes.
#include "org_corvane_txf_VellisConfig.h"

namespace {

using vellis_test::JniTest;

// One test only: the sequence needs the library as loaded, untouched by any other test.
TEST_F(JniTest, DebugLevelStartsAtZeroAndSetReturnsThePreviousLevel) {
    jclass config = vellis_test::findClass(env, "org/corvane/txf/VellisConfig");
    ASSERT_NE(config, nullptr);
    jmethodID get = env->GetStaticMethodID(config, "getDebugLevel", "()I");
    jmethodID set = env->GetStaticMethodID(config, "setDebugLevel", "(I)I");
    ASSERT_NE(get, nullptr);
    ASSERT_NE(set, nullptr);

    auto javaGet = [&] {
        jint level = env->CallStaticIntMethod(config, get);
        EXPECT_EQ(pending(), "");
        return level;
    };
    auto javaSet = [&](jint level) {
        jint before = env->CallStaticIntMethod(config, set, level);
        EXPECT_EQ(pending(), "");
        return before;
    };

    // Through Java first (which loads the library), then through the exports: one shared value.
    EXPECT_EQ(javaGet(), 0);
    EXPECT_EQ(javaSet(5), 0);
    EXPECT_EQ(Java_org_corvane_txf_VellisConfig_nativeGetDebugLevel(env, config), 5);
    EXPECT_EQ(Java_org_corvane_txf_VellisConfig_nativeSetDebugLevel(env, config, -1), 5);
    EXPECT_EQ(javaGet(), -1);
    EXPECT_EQ(Java_org_corvane_txf_VellisConfig_nativeSetDebugLevel(env, config, INT32_MIN), -1);
    EXPECT_EQ(javaGet(), INT32_MIN);
}

}  // namespace
