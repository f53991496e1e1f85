// The stream-opening natives through their exported functions, with a real JVM, real transactions
// and real files; failures of CreateFileTransactedW come from the Win32 layer's fault hook.
#include "streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "jvm_harness.h"
#include "winapi/fault.h"

// The natives, as javac -h declares them from the Java classes.
#include "org_corvane_txf_TxFileInputStream.h"
#include "org_corvane_txf_TxFileOutputStream.h"

namespace {

namespace fs = std::filesystem;
using vellis_test::findClass;
using vellis_test::utf8;

using StreamNative = void (*)(JNIEnv*, jobject, jobject, jobject, jobject);

// One row of the table of natives under test. The four opens share a signature, so a test can loop
// over them and use the flags to pick those to which its rule applies.
struct Native {
    const char* name;
    StreamNative fn;
    // Selects the expected exception class, because one error code can map differently for input
    // and output streams.
    bool output;
    bool creates;  // makes a missing file instead of failing
};

// A native added here joins the loops over this table, so its flags must be right: `creates`
// exempts it from the missing-file test, and `output` decides which error cases it gets.
const Native kNatives[] = {
    {"TxFileInputStream.open", Java_org_corvane_txf_TxFileInputStream_open, false, false},
    {"TxFileOutputStream.open", Java_org_corvane_txf_TxFileOutputStream_open, true, false},
    {"TxFileOutputStream.openAppend", Java_org_corvane_txf_TxFileOutputStream_openAppend, true, false},
    {"TxFileOutputStream.openTruncate", Java_org_corvane_txf_TxFileOutputStream_openTruncate, true, true},
};

// Gives "" for a missing file as well as an empty one. Where the difference matters, tests ask
// fs::exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream's destructor flushes and closes on return, so the text is on disk before a native
// opens the file.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A local frame per loop round: the natives called from here add their references to ours.
struct Frame {
    // Kept because the frame must be popped on the same JNIEnv, and so the same thread, that
    // pushed it.
    JNIEnv* e;
    explicit Frame(JNIEnv* env) : e(env) { e->PushLocalFrame(64); }
    ~Frame() { e->PopLocalFrame(nullptr); }
};

// The count includes the descriptor that the iteration itself holds open. It is present in both
// measurements, so it cancels out when two counts are compared.
size_t openDescriptors() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) n++;
    return n;
}

// Opens Java stream objects through the natives inside one transaction per test. A typical path is
// probe() for a receiver, newFile() for the path, host() for the callback object, then the native,
// which stores the handle in the receiver's descriptor. From there probeIo() reads, writes and
// closes through Java, and commit() makes the changes visible to slurp(). Streams are closed
// before the commit.
class StreamNatives : public vellis_test::JniTest {
  protected:
    fs::path dir;
    jobject tx = nullptr;
    jclass ktm = nullptr;

    void SetUp() override {
        JniTest::SetUp();
        char pattern[] = "/tmp/vellis-jni-streams-XXXXXX";
        // The pattern array is overwritten with the real name, which is copied into `dir` only
        // after success.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ktm = findClass(env, "org/corvane/txf/KTM32");
        ASSERT_NE(ktm, nullptr);
        jmethodID begin = env->GetStaticMethodID(ktm, "begin", "()Lorg/corvane/txf/TxFileTransaction;");
        ASSERT_NE(begin, nullptr);
        tx = env->CallStaticObjectMethod(ktm, begin);
        // An exception from begin has to be ruled out before the returned object is used.
        ASSERT_EQ(pending(), "");
        ASSERT_NE(tx, nullptr);
    }

    void TearDown() override {
        // Cleared before the two calls below, so that a leftover fault cannot disturb them.
        VellisClearFaults();
        if (tx != nullptr) {
            // The statuses are ignored: a test may have committed already, leaving nothing to roll
            // back. Both come before the directory is deleted.
            ktmCall("rollback");
            ktmCall("close");
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        JniTest::TearDown();
    }

    // Returns the Java method's own status, where commit expects 0. A missing method or a thrown
    // exception gives -1, and the exception is left pending for the caller.
    jint ktmCall(const char* name) {
        jmethodID m = env->GetStaticMethodID(ktm, name, "(Lorg/corvane/txf/TxFileTransaction;)I");
        if (m == nullptr) return -1;
        jint status = env->CallStaticIntMethod(ktm, m, tx);
        return env->ExceptionCheck() ? -1 : status;
    }

    jobject probe(const char* nested) {
        // JNI wants the binary name of a nested class, joined with a dollar sign: "Stream" becomes
        // "streamprobe/Probe$Stream".
        std::string name = std::string("streamprobe/Probe$") + nested;
        jclass c = findClass(env, name.c_str());
        if (c == nullptr) return nullptr;
        jmethodID init = env->GetMethodID(c, "<init>", "()V");
        return env->NewObject(c, init);
    }

    // Goes through a zero-terminated string, so a path that contains a NUL must use the jstring
    // overload instead.
    jobject newFile(const fs::path& p) {
        std::string text = p.string();
        return newFile(env->NewStringUTF(text.c_str()));
    }

    jobject newFile(jstring path) {
        jclass c = findClass(env, "java/io/File");
        jmethodID init = env->GetMethodID(c, "<init>", "(Ljava/lang/String;)V");
        return env->NewObject(c, init, path);
    }

    jobject host() { return probe("CountingHost"); }

    // The counter is static and is not reset between tests, so callers compare it with a value
    // taken beforehand.
    jint hostCalls() {
        jclass c = findClass(env, "streamprobe/Probe$CountingHost");
        return env->GetStaticIntField(c, env->GetStaticFieldID(c, "calls", "I"));
    }

    jobject descriptorOf(jobject stream) {
        // Looks the field up on the object's own class, so a receiver without an `fd` field leaves
        // NoSuchFieldError pending here.
        jfieldID f = env->GetFieldID(env->GetObjectClass(stream), "fd", "Ljava/io/FileDescriptor;");
        return env->GetObjectField(stream, f);
    }

    // JNI ignores Java access rules, so the private field can be read directly. After a failed
    // open the tests expect -1, the value of a descriptor that holds nothing.
    jlong handleOf(jobject stream) {
        jobject fd = descriptorOf(stream);
        jclass c = findClass(env, "java/io/FileDescriptor");
        return env->GetLongField(fd, env->GetFieldID(c, "handle", "J"));
    }

    jint intFdOf(jobject stream) {
        jobject fd = descriptorOf(stream);
        jclass c = findClass(env, "java/io/FileDescriptor");
        return env->GetIntField(fd, env->GetFieldID(c, "fd", "I"));
    }

    // Calls a static Probe method taking the stream's descriptor (and maybe a string).
    std::string probeIo(const char* method, jobject stream, const char* text = nullptr) {
        // The result is the text for "read", "" for a void method that succeeded, and "exception:
        // ..." when Java threw. Comparing a write or close with "" is therefore the check that it
        // worked.
        jclass c = findClass(env, "streamprobe/Probe");
        jobject fd = descriptorOf(stream);
        if (text == nullptr) {
            // The signature must match the Java method exactly, or the lookup fails: only "read"
            // returns a String, the others taking just a descriptor return nothing.
            const char* sig = std::string(method) == "read" ? "(Ljava/io/FileDescriptor;)Ljava/lang/String;"
                                                            : "(Ljava/io/FileDescriptor;)V";
            jmethodID m = env->GetStaticMethodID(c, method, sig);
            if (std::string(method) == "read") {
                jstring s = static_cast<jstring>(env->CallStaticObjectMethod(c, m, fd));
                // The exception is checked first, because the returned string means nothing when
                // the call threw.
                if (env->ExceptionCheck()) return "exception: " + pending();
                return utf8(env, s);
            }
            env->CallStaticVoidMethod(c, m, fd);
        } else {
            jmethodID m = env->GetStaticMethodID(c, method, "(Ljava/io/FileDescriptor;Ljava/lang/String;)V");
            env->CallStaticVoidMethod(c, m, fd, env->NewStringUTF(text));
        }
        return env->ExceptionCheck() ? "exception: " + pending() : "";
    }

    // The assertion returns from this method only; a test continues after a failed commit, and its
    // later file checks then fail too.
    void commit() { ASSERT_EQ(ktmCall("commit"), 0); }
};

// ---- Opening ----

TEST_F(StreamNatives, InputOpensExistingFileAndTheJdkReadsThroughTheDescriptor) {
    spit(dir / "a.txt", "committed text");
    jobject stream = probe("Stream");
    Java_org_corvane_txf_TxFileInputStream_open(env, stream, tx, host(), newFile(dir / "a.txt"));
    ASSERT_EQ(pending(), "");
    jlong handle = handleOf(stream);
    // The value reaches Java as a signed number and -1 stands for no handle, so an opened file
    // must not be negative here.
    EXPECT_GE(handle, 0);
#if VELLIS_STREAMS_SET_FD
    EXPECT_EQ(intFdOf(stream), handle) << "the JDK's POSIX streams use the int field";
#endif
    // Reading with the JDK's own code shows that the stored value is one it can use, not merely
    // that something was stored.
    EXPECT_EQ(probeIo("read", stream), "committed text");
    EXPECT_EQ(probeIo("close", stream), "");
}

TEST_F(StreamNatives, MissingFileFailsWithCode2FromEveryOpenThatDoesNotCreate) {
    for (const Native& n : kNatives) {
        // openTruncate would make the file and succeed, so it has no place in this loop.
        if (n.creates) continue;
        SCOPED_TRACE(n.name);
        Frame frame(env);
        jobject stream = probe("Stream");
        n.fn(env, stream, tx, host(), newFile(dir / "missing.txt"));
        std::string text = expectPending("java.io.FileNotFoundException");
        EXPECT_NE(text.find("system error( 2 : "), std::string::npos) << text;
        // A failed open must leave the receiver's descriptor untouched, or a later close in Java
        // could act on a handle that is not its own.
        EXPECT_EQ(handleOf(stream), -1);
    }
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

TEST_F(StreamNatives, MissingDirectoryFailsWithCode3EvenWhenCreating) {
    jobject stream = probe("Stream");
    // CREATE_ALWAYS makes the last name of the path only. The directory "no" is missing, so the
    // error is 3, path not found, and not 2.
    Java_org_corvane_txf_TxFileOutputStream_openTruncate(env, stream, tx, host(), newFile(dir / "no" / "x"));
    std::string text = expectPending("java.io.FileNotFoundException");
    EXPECT_NE(text.find("system error( 3 : "), std::string::npos) << text;
}

TEST_F(StreamNatives, CarrierWithoutHandleFailsWithCode6BeforeResolvingThePath) {
    jclass c = findClass(env, "org/corvane/txf/TxFileTransaction");
    // Built by its constructor and not by begin, so it carries no transaction handle.
    jobject empty = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
    // The file exists, so the failure with code 6 can only come from the carrier.
    spit(dir / "a.txt", "x");
    for (const Native& n : kNatives) {
        SCOPED_TRACE(n.name);
        Frame frame(env);
        // Taken per round because the counter keeps running. An unchanged count proves the order:
        // the handle is checked before the host is asked for the path.
        jint before = hostCalls();
        n.fn(env, probe("Stream"), empty, host(), newFile(dir / "a.txt"));
        std::string text = expectPending("java.io.FileNotFoundException");
        EXPECT_NE(text.find("system error( 6 : "), std::string::npos) << text;
        EXPECT_EQ(hostCalls(), before) << "the path callback must not be asked";
    }
}

TEST_F(StreamNatives, ExceptionClassFollowsTheErrorCodeAndTheDirection) {
    spit(dir / "a.txt", "x");
    struct Case {
        DWORD code;
        bool output;
        const char* expected;
    };
    // Code 4 gives IOException both ways and 32 gives FileNotFoundException for output, but 6832
    // depends on the direction: FileNotFoundException for input, IOException for output.
    const Case cases[] = {
        {ERROR_TOO_MANY_OPEN_FILES, false, "java.io.IOException: system error( 4 : "},
        {ERROR_TOO_MANY_OPEN_FILES, true, "java.io.IOException: system error( 4 : "},
        {ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED, false, "java.io.FileNotFoundException: system error( 6832 : "},
        {ERROR_TRANSACTIONAL_OPEN_NOT_ALLOWED, true, "java.io.IOException: system error( 6832 : "},
        {ERROR_SHARING_VIOLATION, true, "java.io.FileNotFoundException: system error( 32 : "},
    };
    for (const Case& c : cases) {
        for (const Native& n : kNatives) {
            // Each case runs on the natives of its direction only. With one input and three output
            // natives, the two input cases and three output cases make 2 + 9 = 11 rounds.
            if (n.output != c.output) continue;
            SCOPED_TRACE(std::string(n.name) + " code " + std::to_string(c.code));
            Frame frame(env);
            VellisArmFault("CreateFileTransactedW", c.code, 0);
            jobject stream = probe("Stream");
            n.fn(env, stream, tx, host(), newFile(dir / "a.txt"));
            std::string text = pending();
            // A search that may start only at position 0 is a prefix test: class and code must
            // open the message, and the system's text after them is left free.
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
            EXPECT_EQ(handleOf(stream), -1);
            // Takes away a fault that the native did not reach, so it cannot spill into the next
            // round.
            VellisClearFaults();
        }
    }
}

TEST_F(StreamNatives, NulInThePathFailsWithCode123AndTouchesNoOtherFile) {
    spit(dir / "a", "untouched");
    // Built as a counted string "a", NUL, "b". Cut at the NUL it would name the existing file "a",
    // which openTruncate would then empty.
    std::u16string path = (dir / "a").u16string() + u'\0' + u"b";
    // Created outside the loop, in the test's own frame, so the reference outlives the frame of
    // each round.
    jstring jpath = env->NewString(reinterpret_cast<const jchar*>(path.data()), (jsize)path.size());
    for (const Native& n : kNatives) {
        SCOPED_TRACE(n.name);
        Frame frame(env);
        jobject stream = probe("Stream");
        n.fn(env, stream, tx, host(), newFile(jpath));
        std::string text = expectPending("java.io.FileNotFoundException");
        EXPECT_NE(text.find("system error( 123 : "), std::string::npos) << text;
        EXPECT_EQ(handleOf(stream), -1);
    }
    // A wrong open would have changed "a" only inside the transaction. Committing first brings
    // such damage to light for the comparison.
    commit();
    EXPECT_EQ(slurp(dir / "a"), "untouched");
}

// ---- What each open does to the file ----

TEST_F(StreamNatives, UpdateOpenKeepsContentAndWritesInPlace) {
    // Ten digits make the effect countable: two letters written at position 0 replace "01" and
    // leave the other eight, giving "AB23456789".
    spit(dir / "ten", "0123456789");
    jobject stream = probe("Stream");
    Java_org_corvane_txf_TxFileOutputStream_open(env, stream, tx, host(), newFile(dir / "ten"));
    ASSERT_EQ(pending(), "");
    EXPECT_EQ(slurp(dir / "ten"), "0123456789");
    EXPECT_EQ(probeIo("write", stream, "AB"), "");
    EXPECT_EQ(probeIo("close", stream), "");
    // Closing the stream does not publish the write; only the commit does.
    EXPECT_EQ(slurp(dir / "ten"), "0123456789") << "not visible before commit";
    commit();
    EXPECT_EQ(slurp(dir / "ten"), "AB23456789");
}

TEST_F(StreamNatives, AppendOpenWritesAtTheEndWhereverThePositionIs) {
    spit(dir / "log", "hello");
    jobject stream = probe("Stream");
    Java_org_corvane_txf_TxFileOutputStream_openAppend(env, stream, tx, host(), newFile(dir / "log"));
    ASSERT_EQ(pending(), "");
    EXPECT_EQ(probeIo("write", stream, " world"), "");
    // The position is moved to the start before writing, yet "!" must land after " world". Had the
    // position counted, it would have replaced the "h".
    EXPECT_EQ(probeIo("writeAtStart", stream, "!"), "");
    EXPECT_EQ(probeIo("close", stream), "");
    commit();
    EXPECT_EQ(slurp(dir / "log"), "hello world!");
}

TEST_F(StreamNatives, TruncateOpenCreatesOrEmptiesInsideTheTransactionOnly) {
    spit(dir / "old", "old content");
    // Two streams are open in one transaction at the same time, one on an existing file and one on
    // a new name, so they also show that the handles do not disturb each other.
    jobject existing = probe("Stream");
    Java_org_corvane_txf_TxFileOutputStream_openTruncate(env, existing, tx, host(), newFile(dir / "old"));
    ASSERT_EQ(pending(), "");
    jobject fresh = probe("Stream");
    Java_org_corvane_txf_TxFileOutputStream_openTruncate(env, fresh, tx, host(), newFile(dir / "new"));
    ASSERT_EQ(pending(), "");
    EXPECT_EQ(probeIo("write", existing, "replaced"), "");
    EXPECT_EQ(probeIo("write", fresh, "made"), "");
    EXPECT_EQ(probeIo("close", existing), "");
    EXPECT_EQ(probeIo("close", fresh), "");
    // Emptying the old file and making the new one are both invisible from outside until the
    // commit.
    EXPECT_EQ(slurp(dir / "old"), "old content");
    EXPECT_FALSE(fs::exists(dir / "new"));
    commit();
    EXPECT_EQ(slurp(dir / "old"), "replaced");
    EXPECT_EQ(slurp(dir / "new"), "made");
}

// ---- Handing the handle over ----

TEST_F(StreamNatives, ReceiverThatCannotTakeTheHandleLeaksNoDescriptor) {
    // The file opens successfully, so the native holds a live handle at the moment it finds that
    // the receiver cannot take it, and has to close it itself.
    spit(dir / "a.txt", "x");
    const int rounds = 64;
    for (const char* receiver : {"EmptyStream", "NoDescriptor"}) {
        SCOPED_TRACE(receiver);
        // The receivers fail at different points: one has no `fd` field, so the lookup raises an
        // error, while the other has the field with nothing in it, so the native must notice the
        // null without an exception.
        bool lookupFails = std::string(receiver) == "NoDescriptor";
        // Measured anew for each receiver. With 64 rounds the later check allows fewer than 16
        // extra descriptors, far below what one leak per round would leave.
        size_t before = openDescriptors();
        for (int i = 0; i < rounds; i++) {
            Frame frame(env);
            Java_org_corvane_txf_TxFileInputStream_open(env, probe(receiver), tx, host(), newFile(dir / "a.txt"));
            if (lookupFails) {
                // The exception has to be taken away in each round, since the next round calls JNI
                // again and most JNI functions must not run with one pending.
                expectPending("java.lang.NoSuchFieldError");
            } else {
                ASSERT_EQ(pending(), "") << "an empty descriptor field raises nothing of its own";
            }
        }
        // The JVM's own threads may open a file or two meanwhile; a leak would show all 64.
        EXPECT_LT(openDescriptors(), before + rounds / 4);
    }
}

TEST_F(StreamNatives, ExceptionFromTheHostOrCarrierStaysTheOnlyOne) {
    spit(dir / "a.txt", "x");
    for (const Native& n : kNatives) {
        SCOPED_TRACE(n.name);
        Frame frame(env);
        // The transaction is good and only the host throws. The native must return at once, since
        // raising its own error on top would hide the Java one.
        n.fn(env, probe("Stream"), tx, probe("ThrowingHost"), newFile(dir / "a.txt"));
        std::string text = expectPending("java.lang.IllegalStateException: host refused");
        // The mirror case, with a good host and a carrier that throws while its handle is fetched.
        // It relies on the first exception having been taken away above.
        n.fn(env, probe("Stream"), probe("ThrowingCarrier"), host(), newFile(dir / "a.txt"));
        text = expectPending("java.lang.IllegalStateException: carrier refused");
    }
}

// ---- Pure functions ----

TEST(StreamModes, DecodingTable) {
    struct Case {
        jint mode;
        DWORD access, disposition, flags;
    };
    // The lowest two bits choose access: 0 reads, 1 writes, 2 and 3 do both. Bit 8 asks for
    // append, and 0xA, which is 8 with 2, keeps reading beside it. 0x100 opens or creates, and
    // 0x200 added to it truncates. The flag bits replace the default 0x80 only in combination:
    // 0x2840 gives 0x84000000, while 0x40 alone gives 0x04000080.
    const Case cases[] = {
        {0, 0x80000000u, OPEN_EXISTING, 0x80},
        {1, 0x40000000u, OPEN_EXISTING, 0x80},
        {2, 0xC0000000u, OPEN_EXISTING, 0x80},
        {3, 0xC0000000u, OPEN_EXISTING, 0x80},
        {8, FILE_APPEND_DATA, OPEN_EXISTING, 0x80},
        {0xA, 0x80000000u | FILE_APPEND_DATA, OPEN_EXISTING, 0x80},
        {0x100, 0x80000000u, OPEN_ALWAYS, 0x80},
        {0x300, 0x80000000u, CREATE_ALWAYS, 0x80},
        {0x301, 0x40000000u, CREATE_ALWAYS, 0x80},
        {0x800, 0x80000000u, OPEN_EXISTING, 0x80000080u},
        {0x2000, 0x80000000u, OPEN_EXISTING, 0x80000080u},
        {0x40, 0x80000000u, OPEN_EXISTING, 0x04000080u},
        {0x2840, 0x80000000u, OPEN_EXISTING, 0x84000000u},
        {(jint)0xFFFF0000, 0x80000000u, OPEN_EXISTING, 0x80},  // bits not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
        // Zeroed in each round, so an output that the function fails to write cannot pass with a
        // value left from the previous case.
        DWORD access = 0, disposition = 0, flags = 0;
        decodeOpenMode(c.mode, &access, &disposition, &flags);
        EXPECT_EQ(access, c.access);
        EXPECT_EQ(disposition, c.disposition);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(StreamModes, HandleValueIsSignExtendedFrom32Bits) {
    // Bit 31 is set, so the value turns negative: 0x80000010 is 2147483664, and less 4294967296
    // that makes -2147483632.
    EXPECT_EQ(streamHandleValue((HANDLE)(uintptr_t)0x80000010u), -2147483632LL);
    EXPECT_EQ(streamHandleValue((HANDLE)(uintptr_t)0x7C8u), 0x7C8);
    // The invalid handle must stay -1, the value that Java takes for no file; widening it without
    // the sign would give 4294967295.
    EXPECT_EQ(streamHandleValue(INVALID_HANDLE_VALUE), -1);
    // The largest value with bit 31 clear, so it passes through unchanged and marks the edge of
    // the positive range.
    EXPECT_EQ(streamHandleValue((HANDLE)(uintptr_t)0x7FFFFFFFu), 0x7FFFFFFF);
}

}  // namespace
