// The frame of the file-system native tests: the exports they call, a scratch directory on the
// real file system, a real transaction, and small helpers over JNI and POSIX.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge.h"
#include "interpose.h"
#include "jvm_harness.h"
#include "winapi/fault.h"

// The natives, as javac -h declares them from the Java classes.
#include "org_corvane_txf_Vellis.h"

extern "C" {
// The caller owns `out` and must give it room for the path, a backslash, an asterisk and the
// closing zero unit, so at least three units more than the path.
JNIEXPORT void JNICALL VellisTestSearchPattern(const WCHAR* path, WCHAR* out, int trimTrailingSpaces);
}

namespace fs_test {

namespace stdfs = std::filesystem;

// Widens byte by byte, so it holds for ASCII only. A UTF-8 name such as "\xC3\xA9" would become
// two wrong units; such names need a UTF-16 literal and the u16string overloads.
inline std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A local frame for one round of a loop: -Xcheck:jni holds each frame to its capacity.
class LocalFrame {
  public:
    // References made during the scope die with it, so a jobject created inside must not be used
    // after the closing brace; copy its contents into C++ values first.
    explicit LocalFrame(JNIEnv* env, jint capacity = 64) : env_(env) { env_->PushLocalFrame(capacity); }
    // With nullptr no reference is carried over to the outer frame.
    ~LocalFrame() { env_->PopLocalFrame(nullptr); }
    // A copy would pop a second frame, one that belongs to the caller.
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

  private:
    JNIEnv* env_;
};

// Prepares one scratch directory and one open transaction per test. Tests call the natives with
// `vellis`, or with `countingHost` to count path callbacks, and compare two views: the natives'
// answers inside `tx`, and the POSIX helpers' view outside it, which changes only after commit().
// A subclass with its own SetUp must run this one first, because it fills the members that the
// helpers use.
class FsTest : public vellis_test::JniTest {
  protected:
    std::string dir;           // scratch directory, removed after the test
    jobject vellis = nullptr;  // the real host: a Vellis instance
    jobject tx = nullptr;      // a live transaction
    jclass countingHostClass = nullptr;
    jobject countingHost = nullptr;

    void SetUp() override {
        JniTest::SetUp();
        char pattern[] = "/tmp/vellis-jnifs-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array. On failure the assertion leaves SetUp with `tx` still null.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        vellis = newObject("org/corvane/txf/Vellis");
        countingHostClass = vellis_test::findClass(env, "jnifs/CountingHost");
        countingHost = newObject("jnifs/CountingHost");
        // The counter is a static field of the class, so a new host object does not reset it.
        setHostCalls(0);
        tx = begin();
        ASSERT_NE(tx, nullptr);
    }

    void TearDown() override {
        // Faults go first: one that a test armed but did not use up could otherwise hit the
        // closing of the transaction or the next test.
        VellisClearFaults();
        clearInterposedFaults();
        // `tx` is null when SetUp stopped early. The transaction is closed before its files are
        // removed from under it.
        if (tx != nullptr) closeTx(tx);
        std::error_code ignored;
        // Deletion needs write and search permission on the directory, which a test may have taken
        // away. The error_code overloads keep a failure here from throwing out of TearDown.
        stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
        stdfs::remove_all(dir, ignored);
        JniTest::TearDown();
    }

    std::string at(const std::string& name) const { return dir + "/" + name; }

    jobject newObject(const char* className) {
        jclass c = vellis_test::findClass(env, className);
        if (c == nullptr) return nullptr;
        jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
        EXPECT_EQ(pending(), "");
        return o;
    }

    jstring str(const std::u16string& s) {
        // The length is passed along, so a NUL inside the text stays part of the Java string.
        return env->NewString(reinterpret_cast<const jchar*>(s.data()), static_cast<jsize>(s.size()));
    }
    jstring str(const std::string& s) { return str(utf16(s)); }

    jobject file(const std::u16string& path) {
        jclass c = env->FindClass("java/io/File");
        jstring s = str(path);
        jobject f = env->NewObject(c, env->GetMethodID(c, "<init>", "(Ljava/lang/String;)V"), s);
        EXPECT_EQ(pending(), "");
        // Only the File stays behind, so building many of them costs the current frame one
        // reference apiece.
        env->DeleteLocalRef(s);
        env->DeleteLocalRef(c);
        return f;
    }
    jobject file(const std::string& path) { return file(utf16(path)); }
    // A file of the scratch directory.
    jobject entry(const std::string& name) { return file(at(name)); }

    jobject begin() {
        jclass c = vellis_test::findClass(env, "org/corvane/txf/TxFileTransaction");
        jobject t =
            env->CallStaticObjectMethod(c, env->GetStaticMethodID(c, "begin", "()Lorg/corvane/txf/TxFileTransaction;"));
        EXPECT_EQ(pending(), "");
        return t;
    }
    void callVoid(jobject o, const char* method) {
        env->CallVoidMethod(o, env->GetMethodID(env->GetObjectClass(o), method, "()V"));
        EXPECT_EQ(pending(), "") << method;
    }
    void commit() { callVoid(tx, "commit"); }
    void closeTx(jobject t) { callVoid(t, "close"); }
    // The native handle behind `tx`, for tests that call the Win32 layer directly within the same
    // transaction.
    HANDLE txHandle() { return fetchTransactionHandle(env, tx); }

    // `length` is handed over apart from the array, so the two can disagree: three bytes with a
    // length of 8, or a length with no array when `nullArray` is set.
    jobject carrier(std::vector<jbyte> bytes, jint length, bool nullArray = false) {
        jclass c = vellis_test::findClass(env, "jnifs/FixedCarrier");
        jbyteArray array = nullptr;
        if (!nullArray) {
            array = env->NewByteArray(static_cast<jsize>(bytes.size()));
            env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), bytes.data());
        }
        jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", "([BI)V"), array, length);
        EXPECT_EQ(pending(), "");
        return o;
    }

    jint hostCalls() {
        return env->GetStaticIntField(countingHostClass, env->GetStaticFieldID(countingHostClass, "calls", "I"));
    }
    void setHostCalls(jint n) {
        env->SetStaticIntField(countingHostClass, env->GetStaticFieldID(countingHostClass, "calls", "I"), n);
    }

    // The strings of an array, or a single "<null>" for a null array.
    std::vector<std::u16string> strings(jobjectArray array) {
        // The markers keep three results apart: a null array gives one "<null>", an empty array
        // gives an empty vector, and a null element keeps its place as "<null element>".
        std::vector<std::u16string> out;
        if (array == nullptr) return {u"<null>"};
        jsize n = env->GetArrayLength(array);
        for (jsize i = 0; i < n; ++i) {
            jstring s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
            if (s == nullptr) {
                out.push_back(u"<null element>");
                continue;
            }
            const jchar* chars = env->GetStringChars(s, nullptr);
            // JNI does not promise a closing zero after these characters, so the length comes from
            // the string itself.
            out.emplace_back(reinterpret_cast<const char16_t*>(chars), env->GetStringLength(s));
            env->ReleaseStringChars(s, chars);
            // Without this, a large array would add one local reference per element and overflow
            // the frame.
            env->DeleteLocalRef(s);
        }
        return out;
    }

    // ---- The real file system, outside any transaction ----

    static void writeFile(const std::string& path, const std::string& content) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        // A short write fails the test. The assertion returns from this helper only, so the
        // calling test runs on.
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    static std::string readFile(const std::string& path) {
        std::string out;
        int fd = ::open(path.c_str(), O_RDONLY);
        // A marker rather than "", so that an empty file and one that cannot be opened compare
        // differently.
        if (fd < 0) return "<missing>";
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return out;
    }
    static void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
    static bool existsOutside(const std::string& path) {
        struct stat st;
        // lstat looks at the link itself, so a dangling symbolic link counts as existing.
        return ::lstat(path.c_str(), &st) == 0;
    }
};

}  // namespace fs_test
