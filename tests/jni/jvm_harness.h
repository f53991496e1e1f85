// One real JVM per test process, made on first use under -Xcheck:jni, with vellis.jar and the
// group's helper classes on its class path and the fault-injection libVellis.so on its library path.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vellis_test {

inline JavaVM* vm() {
    static JavaVM* jvm = [] {
        std::string classpath = std::string("-Djava.class.path=") + VELLIS_TEST_CLASSPATH;
        std::string libpath = std::string("-Djava.library.path=") + VELLIS_TEST_LIBRARY_PATH;
        JavaVMOption options[] = {
            {const_cast<char*>("-Xcheck:jni"), nullptr},
            {const_cast<char*>(classpath.c_str()), nullptr},
            {const_cast<char*>(libpath.c_str()), nullptr},
        };
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_10;
        args.nOptions = sizeof options / sizeof options[0];
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        JavaVM* made = nullptr;
        JNIEnv* env = nullptr;
        if (JNI_CreateJavaVM(&made, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
            std::fprintf(stderr, "cannot create the test JVM\n");
            std::abort();
        }
        return made;
    }();
    return jvm;
}

// The calling thread's environment; threads other than the first are attached as daemons.
inline JNIEnv* env() {
    JavaVM* jvm = vm();
    JNIEnv* e = nullptr;
    if (jvm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_10) == JNI_EDETACHED) {
        jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&e), nullptr);
    }
    return e;
}

// Takes the pending exception, if any, and clears it: "" when none, else "class: message".
inline std::string takeException(JNIEnv* e) {
    jthrowable t = e->ExceptionOccurred();
    if (t == nullptr) return "";
    e->ExceptionClear();
    jclass throwable = e->FindClass("java/lang/Throwable");
    jmethodID toString = e->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
    jstring s = static_cast<jstring>(e->CallObjectMethod(t, toString));
    std::string out = "(unprintable exception)";
    if (!e->ExceptionCheck() && s != nullptr) {
        const char* chars = e->GetStringUTFChars(s, nullptr);
        out = chars;
        e->ReleaseStringUTFChars(s, chars);
    }
    e->ExceptionClear();
    e->DeleteLocalRef(s);
    e->DeleteLocalRef(throwable);
    e->DeleteLocalRef(t);
    return out;
}

// For test code between JNI calls: fails the test on a pending exception (and clears it), which
// also tells -Xcheck:jni that the exception state was checked.
inline void noPending(JNIEnv* e) {
    std::string left = takeException(e);
    if (!left.empty()) ADD_FAILURE() << "unexpected exception: " << left;
}

// The text of a Java string ("<null>" for null).
inline std::string utf8(JNIEnv* e, jstring s) {
    if (s == nullptr) return "<null>";
    const char* chars = e->GetStringUTFChars(s, nullptr);
    std::string out = chars;
    e->ReleaseStringUTFChars(s, chars);
    return out;
}

// A class that must exist: fails the test (and returns null) when it does not.
inline jclass findClass(JNIEnv* e, const char* name) {
    jclass c = e->FindClass(name);
    if (c == nullptr) ADD_FAILURE() << "class " << name << " not found: " << takeException(e);
    return c;
}

// Base of JNI tests: each test runs in its own local frame and must leave no exception pending.
class JniTest : public ::testing::Test {
  protected:
    JNIEnv* env = nullptr;

    void SetUp() override {
        env = vellis_test::env();
        ASSERT_EQ(env->PushLocalFrame(256), 0);
    }

    void TearDown() override {
        std::string left = takeException(env);
        EXPECT_EQ(left, "") << "exception left pending by the test";
        env->PopLocalFrame(nullptr);
    }

    // Asserts that an exception of the given class is pending, clears it and returns its text.
    std::string expectPending(const char* className) {
        std::string text = takeException(env);
        EXPECT_EQ(text.rfind(className, 0), 0u) << "pending: " << text;
        return text;
    }

    std::string pending() { return takeException(env); }
    void noPending() { vellis_test::noPending(env); }
};

}  // namespace vellis_test
