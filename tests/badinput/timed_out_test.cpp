// A transaction whose time-out has passed, used through the public Java classes: every call fails
// with the code Windows gives (6701 for file calls, 6704 to commit), and the disk stays as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "jvm_harness.h"
#include "winapi/windows.h"

namespace {

using vellis_test::JniTest;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class TimedOutTest : public JniTest {
  protected:
    void SetUp() override {
        JniTest::SetUp();
        char tmpl[] = "/tmp/vellis-timed-out-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/file.txt") << "original";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        JniTest::TearDown();
    }

    // A TxFileTransaction carrying a transaction of the given time-out, as KTM32.begin would make
    // one with it.
    jobject carrierWithTimeout(DWORD timeoutMs) {
        WCHAR desc[] = {'t', 0};
        HANDLE h = CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, timeoutMs, desc);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        jclass c = vellis_test::findClass(env, "org/corvane/txf/TxFileTransaction");
        jobject tx = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
        uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
        jbyte bytes[4] = {jbyte(v), jbyte(v >> 8), jbyte(v >> 16), jbyte(v >> 24)};
        jbyteArray array = env->NewByteArray(4);
        env->SetByteArrayRegion(array, 0, 4, bytes);
        env->CallObjectMethod(tx, env->GetMethodID(c, "setTransactionHandle", "([BI)[B"), array, 4);
        EXPECT_EQ(pending(), "");
        return tx;
    }

    jobject file(const std::string& name) {
        jclass c = vellis_test::findClass(env, "java/io/File");
        jstring path = env->NewStringUTF((dir + "/" + name).c_str());
        return env->NewObject(c, env->GetMethodID(c, "<init>", "(Ljava/lang/String;)V"), path);
    }

    jobject vellis() {
        jclass c = vellis_test::findClass(env, "org/corvane/txf/Vellis");
        return env->GetStaticObjectField(c, env->GetStaticFieldID(c, "INSTANCE", "Lorg/corvane/txf/Vellis;"));
    }

    bool callBoolean(const char* name, const char* sig, jobject tx, jobject a, jobject b = nullptr) {
        jobject fs = vellis();
        jmethodID m = env->GetMethodID(env->GetObjectClass(fs), name, sig);
        jboolean r = b ? env->CallBooleanMethod(fs, m, tx, a, b) : env->CallBooleanMethod(fs, m, tx, a);
        EXPECT_EQ(pending(), "") << name;
        return r;
    }

    // Constructs a stream of the class over (tx, file) and returns the exception's text.
    std::string openStream(const char* className, jobject tx, jobject f) {
        jclass c = vellis_test::findClass(env, className);
        jmethodID init = env->GetMethodID(c, "<init>", "(Lorg/corvane/txf/TxFileTransaction;Ljava/io/File;)V");
        env->NewObject(c, init, tx, f);
        return pending();
    }

    std::string dir;
};

TEST_F(TimedOutTest, EveryCallFailsWithTheTransactionsCodeAndNothingChanges) {
    jobject tx = carrierWithTimeout(1);
    usleep(50 * 1000);  // well past the deadline, which is checked at the next call

    const std::pair<const char*, const char*> streams[] = {{"org/corvane/txf/TxFileOutputStream", "new.txt"},
                                                           {"org/corvane/txf/TxFileInputStream", "file.txt"}};
    for (auto [stream, name] : streams) {
        // The library's exception for 6701 becomes the Java side's for an ended transaction.
        std::string thrown = openStream(stream, tx, file(name));
        EXPECT_EQ(thrown.rfind("org.corvane.txf.TxFileException: " + dir + "/" + name + ": ", 0), 0u)
            << stream << ": " << thrown;
        EXPECT_NE(thrown.find("(Windows error 6701)"), std::string::npos) << stream << ": " << thrown;
    }

    const char* oneFile = "(Lorg/corvane/txf/TxFileTransaction;Ljava/io/File;)Z";
    const char* twoFiles = "(Lorg/corvane/txf/TxFileTransaction;Ljava/io/File;Ljava/io/File;)Z";
    EXPECT_FALSE(callBoolean("createDirectory", oneFile, tx, file("d")));
    EXPECT_FALSE(callBoolean("delete", oneFile, tx, file("file.txt")));
    EXPECT_FALSE(callBoolean("rename", twoFiles, tx, file("file.txt"), file("moved.txt")));
    EXPECT_FALSE(callBoolean("copy", twoFiles, tx, file("file.txt"), file("copy.txt")));

    // The transaction's own methods: commit refuses with the time-out's code; close is quiet.
    jclass c = env->GetObjectClass(tx);
    env->CallVoidMethod(tx, env->GetMethodID(c, "commit", "()V"));
    std::string commit = pending();
    EXPECT_EQ(commit.rfind("org.corvane.txf.TxFileException: commit: ", 0), 0u) << commit;
    EXPECT_NE(commit.find("(Windows error 6704)"), std::string::npos) << commit;
    env->CallVoidMethod(tx, env->GetMethodID(c, "close", "()V"));
    EXPECT_EQ(pending(), "");

    EXPECT_EQ(readFile(dir + "/file.txt"), "original");
    for (const char* name : {"new.txt", "d", "moved.txt", "copy.txt"}) EXPECT_FALSE(exists(dir + "/" + name)) << name;
}

}  // namespace
