// The shared cases of cases.h on libVellis.so, in a real JVM over real files and transactions: the
// same table the Wine host plays on Vellis.dll, so both builds are held to one set of answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cases.h"
#include "jvm_harness.h"
#include "platform.h"

// The natives, as javac -h declares them from the Java classes.
#include "org_corvane_txf_TxFileInputStream.h"
#include "org_corvane_txf_TxFileOutputStream.h"
#include "org_corvane_txf_Vellis.h"

namespace {

using namespace cases;
namespace stdfs = std::filesystem;

// Cuts at each bar and then pushes what follows the last one, so "a|b" gives a and b, and "a|"
// gives a and an empty name.
std::vector<std::string> split(const char* joined) {
    std::vector<std::string> out;
    std::string s = joined;
    // Without this return an empty string would give one empty name instead of none.
    if (s.empty()) return out;
    size_t from = 0;
    for (size_t bar; (bar = s.find('|', from)) != std::string::npos; from = bar + 1)
        out.push_back(s.substr(from, bar - from));
    out.push_back(s.substr(from));
    return out;
}

// The names a listing must give, in UTF-16 and sorted: the table's, or the filler files.
std::vector<std::u16string> expectedNames(const Case& c) {
    std::vector<std::u16string> names;
    // "*" stands for the files run() adds to the directory: with a filler of 3 the names are f00,
    // f01 and f02.
    if (std::string(c.names) == "*") {
        char name[8];
        for (int i = 0; i < c.filler; ++i) names.push_back((std::snprintf(name, sizeof name, "f%02d", i), utf16(name)));
    } else {
        for (const std::string& n : split(c.names)) names.push_back(utf16(n.c_str()));
    }
    // run() sorts the names it received as well, so the comparison ignores order but still notices
    // a missing, extra or doubled name.
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the text half of an expected exception message. If no text is found the pointer stays
// null and the result is empty.
std::string systemText(DWORD code) {
    LPWSTR text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text and stores its address through the
    // third-last pointer, hence the cast of &text; LocalFree gives it back. IGNORE_INSERTS leaves
    // marks such as %1 alone, since no arguments are passed for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                   code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string s;
    for (LPWSTR p = text; p && *p; ++p) s += static_cast<char>(*p);  // the layer's texts are ASCII
    LocalFree(text);
    return s;
}

// tv_nsec is never negative, so times before 1970 round down too: tv_sec -1 with 500000000 ns
// gives -1000 + 500 = -500 ms.
long long javaTime(const struct timespec& t) {
    long long ms = static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    return ms;
}

// Holds the state of the case being played. run() fills the fields anew for each case, and the
// helpers read them: at() needs dir, while call() and stream() need tx and vellis to be set first.
class SharedCases : public vellis_test::JniTest {
  protected:
    std::string dir;
    // These are JNI local references made inside the frame that the test pushes around run(). They
    // are dead once the frame is popped, so nothing may use them between cases.
    jobject tx = nullptr;
    jobject vellis = nullptr;
    jclass vellisClass = nullptr;

    std::string at(const char* name) const { return dir + "/" + name; }

    // The JVM reads as many variadic arguments as the signature names, so with "()V" the default
    // null is passed but ignored.
    jobject newObject(const char* cls, const char* sig, jobject arg = nullptr) {
        jclass c = vellis_test::findClass(env, cls);
        jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", sig), arg);
        noPending();
        return o;
    }
    jobject file(const char* name) {
        jstring s = env->NewStringUTF(at(name).c_str());
        return newObject("java/io/File", "(Ljava/lang/String;)V", s);
    }
    void callVoid(jobject o, const char* method) {
        env->CallVoidMethod(o, env->GetMethodID(env->GetObjectClass(o), method, "()V"));
        noPending();
    }

    // Brings an entry to its starting state in a fixed order: content, length, attribute, time,
    // permissions. Writing content moves the last-write time, and a file without write permission
    // could not be opened for writing by an ordinary user, so those two settings come late.
    void make(const Entry& e) {
        std::string path = at(e.name);
        if (e.kind == Kind::dir) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        } else {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << path;
            std::string content = e.content ? e.content : "";
            ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            // Runs after the write, so it cuts or extends the content: "abc" with length 10 keeps
            // its three bytes and gains seven zero bytes. A negative length leaves the content's
            // own size.
            if (e.length >= 0) ASSERT_EQ(::ftruncate(fd, e.length), 0);
            ::close(fd);
        }
        if (e.hidden) {
            // The layer's own way to keep the attribute, committed before the case begins.
            HANDLE t = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
            // Each byte becomes one UTF-16 unit, which is right for ASCII paths.
            std::u16string wide(path.begin(), path.end());
            DWORD word = FILE_ATTRIBUTE_HIDDEN | (e.kind == Kind::dir ? FILE_ATTRIBUTE_DIRECTORY : 0);
            ASSERT_TRUE(SetFileAttributesTransactedW(reinterpret_cast<LPCWSTR>(wide.c_str()), word, t)) << path;
            ASSERT_TRUE(CommitTransaction(t));
            CloseHandle(t);
        }
        if (e.modified != LLONG_MIN) {
            // The first element is the access time, left as it is by UTIME_OMIT; the second is the
            // last write.
            struct timespec times[2] = {{0, UTIME_OMIT}, {}};
            // Rounds the seconds down, because tv_nsec must not be negative. For -1500 ms this
            // gives sec = -((1500 + 999) / 1000) = -2 and a remainder of 500 ms, which is
            // 500000000 ns.
            long long ms = e.modified, sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
            times[1].tv_sec = sec;
            times[1].tv_nsec = (ms - sec * 1000) * 1000000;
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        if (e.readOnly == 1) ASSERT_EQ(::chmod(path.c_str(), e.kind == Kind::dir ? 0555 : 0444), 0);
    }

    void check(const Entry& e) {
        std::string path = at(e.name);
        struct stat st;
        // lstat does not follow a link, so it is the entry itself that is judged and not what a
        // link points to.
        bool exists = ::lstat(path.c_str(), &st) == 0;
        if (e.kind == Kind::absent) {
            EXPECT_FALSE(exists) << e.name << " is still there";
            return;
        }
        ASSERT_TRUE(exists) << e.name << " is missing";
        EXPECT_EQ(S_ISDIR(st.st_mode), e.kind == Kind::dir) << e.name;
        if (e.content) {
            std::string content;
            int fd = ::open(path.c_str(), O_RDONLY);
            char buffer[256];
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(content, e.content) << e.name;
        }
        // -1 means the table does not care. The owner's write bit is read from the mode rather
        // than tried with an open, so the answer is the same when the tests run as root.
        if (e.readOnly != -1) EXPECT_EQ((st.st_mode & S_IWUSR) == 0, e.readOnly == 1) << e.name << " read-only";
        // LLONG_MIN is the mark for "not checked", since zero and negative numbers are real Java
        // times.
        if (e.modified != LLONG_MIN) EXPECT_EQ(javaTime(st.st_mtim), e.modified) << e.name << " last write";
    }

    // Calls the case's native; the answer as a number, and for a listing its names.
    long long call(const Case& c, std::vector<std::u16string>* names, bool* isNull) {
        switch (c.op) {
            case Op::attributes:
                return Java_org_corvane_txf_Vellis_getBooleanAttributes(env, vellis, tx, file(c.path));
            case Op::access:
                return Java_org_corvane_txf_Vellis_checkAccess(env, vellis, tx, file(c.path), c.arg);
            case Op::length:
                return Java_org_corvane_txf_Vellis_getLength(env, vellis, tx, file(c.path));
            case Op::lastModified:
                return Java_org_corvane_txf_Vellis_getLastModified(env, vellis, tx, file(c.path));
            case Op::setLastModified:
                return Java_org_corvane_txf_Vellis_setLastModified(env, vellis, tx, file(c.path), c.arg);
            case Op::setReadOnly:
                return Java_org_corvane_txf_Vellis_setReadOnly(env, vellis, tx, file(c.path));
            case Op::setPermission:
                return Java_org_corvane_txf_Vellis_setPermission(env, vellis, tx, file(c.path), c.arg, c.enable, false);
            // A static native: it takes the class instead of the object, and the path as a string
            // instead of a File.
            case Op::createFileExclusively:
                return Java_org_corvane_txf_Vellis_createFileExclusively(env, vellisClass, tx,
                                                                         env->NewStringUTF(at(c.path).c_str()));
            case Op::createDirectory:
                return Java_org_corvane_txf_Vellis_createDirectory(env, vellis, tx, file(c.path));
            case Op::remove:
                return Java_org_corvane_txf_Vellis_delete(env, vellis, tx, file(c.path));
            case Op::rename:
                return Java_org_corvane_txf_Vellis_rename(env, vellis, tx, file(c.path), file(c.path2));
            case Op::copy:
                return Java_org_corvane_txf_Vellis_copy(env, vellis, tx, file(c.path), file(c.path2));
            case Op::recordWord:
            case Op::recordLength:
            case Op::recordWritten: {
                jbyteArray record = Java_org_corvane_txf_Vellis_getAttributeRecord(env, vellis, tx, file(c.path));
                // A null record becomes -1, so a case can expect it through the same number as any
                // other result.
                if (record == nullptr) return -1;
                EXPECT_EQ(env->GetArrayLength(record), 36);
                jbyte bytes[36];
                env->GetByteArrayRegion(record, 0, 36, bytes);
                return cases::recordField(c.op, bytes);
            }
            case Op::list: {
                auto array = Java_org_corvane_txf_Vellis_list(env, vellis, tx, file(c.path));
                *isNull = array == nullptr;
                for (jsize i = 0; array && i < env->GetArrayLength(array); ++i) {
                    auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
                    const jchar* chars = env->GetStringChars(s, nullptr);
                    // The characters from GetStringChars carry no promise of a closing zero, so
                    // the length is passed along.
                    names->emplace_back(reinterpret_cast<const char16_t*>(chars), env->GetStringLength(s));
                    env->ReleaseStringChars(s, chars);
                    // The frame around the case was asked for 64 references, and a listing may
                    // hold more names than that, so each one is dropped as soon as it is copied.
                    env->DeleteLocalRef(s);
                }
                return 0;
            }
            default:
                return 0;
        }
    }

    // Opens the case's stream; reads and writes through the descriptor as the table says.
    void stream(const Case& c) {
        using Open = void (*)(JNIEnv*, jobject, jobject, jobject, jobject);
        // The four natives share one signature, so a single pointer and a single call below serve
        // them all.
        Open open = c.op == Op::openInput    ? Java_org_corvane_txf_TxFileInputStream_open
                    : c.op == Op::openOutput ? Java_org_corvane_txf_TxFileOutputStream_open
                    : c.op == Op::openAppend ? Java_org_corvane_txf_TxFileOutputStream_openAppend
                                             : Java_org_corvane_txf_TxFileOutputStream_openTruncate;
        // The stream is built on a descriptor that has nothing open; this constructor opens no
        // file, so whatever the descriptor holds afterwards was put there by the native.
        jobject descriptor = newObject("java/io/FileDescriptor", "()V");
        jobject stream = newObject(c.op == Op::openInput ? "java/io/FileInputStream" : "java/io/FileOutputStream",
                                   "(Ljava/io/FileDescriptor;)V", descriptor);
        open(env, stream, tx, vellis, file(c.path));
        std::string thrown = pending();
        if (c.exception) {
            std::string cls = c.exception;
            // The table writes class names with slashes, as JNI does, while a Java exception
            // prints them with dots: java/io/IOException becomes java.io.IOException.
            std::replace(cls.begin(), cls.end(), '/', '.');
            EXPECT_EQ(thrown, cls + ": system error( " + std::to_string(c.error) + " : " + systemText(c.error) + " )");
            return;
        }
        ASSERT_EQ(thrown, "");
        jclass fdClass = env->GetObjectClass(descriptor);
        int fd = env->GetIntField(descriptor, env->GetFieldID(fdClass, "fd", "I"));
        // The native must put the same number in both fields of FileDescriptor.
        EXPECT_EQ(env->GetLongField(descriptor, env->GetFieldID(fdClass, "handle", "J")), fd);
        ASSERT_GE(fd, 0);
        // Reads from wherever the open left the position, before the write below moves it.
        if (c.read) {
            std::string content;
            char buffer[256];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
            EXPECT_EQ(content, c.read);
        }
        if (c.written) {
            // Goes back to the start before writing. A stream that updates in place then
            // overwrites from byte 0, while a descriptor in append mode still adds at the end, so
            // the check of the file afterwards tells them apart.
            ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
            ASSERT_EQ(::write(fd, c.written, std::strlen(c.written)), static_cast<ssize_t>(std::strlen(c.written)));
        }
        // The descriptor is ours to close; the JDK never opened it.
        ::close(fd);
        // Once closed, the number may be given to another file; -1 keeps the Java object from
        // closing that one later.
        env->SetIntField(descriptor, env->GetFieldID(fdClass, "fd", "I"), -1);
    }

    // Plays one case: starting files, transaction, native, commit and close, then the state on
    // disk.
    void run(const Case& c) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vellis-shared-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const Entry& e : c.before) {
            // The entries fill the array from the front; the first one without a name ends them.
            if (!e.name) break;
            make(e);
        }
        char name[8];
        for (int i = 0; i < c.filler; ++i) {
            std::snprintf(name, sizeof name, "/f%02d", i);
            std::string path = at(c.path) + name;
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        vellisClass = vellis_test::findClass(env, "org/corvane/txf/Vellis");
        vellis = newObject("org/corvane/txf/Vellis", "()V");
        jclass txClass = vellis_test::findClass(env, "org/corvane/txf/TxFileTransaction");
        // Begun after the starting files are on disk, so they are existing state to the
        // transaction and not changes of its own.
        tx = env->CallStaticObjectMethod(
            txClass, env->GetStaticMethodID(txClass, "begin", "()Lorg/corvane/txf/TxFileTransaction;"));
        noPending();

        // Making the files may have left an error code behind; clearing it keeps that code from
        // being taken for the native's.
        SetLastError(0);
        if (isStream(c.op)) {
            stream(c);
        } else {
            std::vector<std::u16string> names;
            bool isNull = false;
            long long result = call(c, &names, &isNull);
            // Read before pending(), whose own work could change the value.
            DWORD error = GetLastError();
            std::string thrown = pending();
            if (c.exception) {
                std::string cls = c.exception;
                std::replace(cls.begin(), cls.end(), '/', '.');
                EXPECT_EQ(thrown,
                          cls + ": system error( " + std::to_string(c.error) + " : " + systemText(c.error) + " )");
            } else {
                EXPECT_EQ(thrown, "");
                if (c.error) EXPECT_EQ(error, c.error) << "last error";
            }
            // call() answers 0 for a listing whatever happens, so here the null flag and the names
            // are compared in place of the number.
            if (c.op == Op::list) {
                EXPECT_EQ(isNull, c.listIsNull) << "a null listing";
                std::sort(names.begin(), names.end());
                if (!c.listIsNull) EXPECT_EQ(names, expectedNames(c));
            } else {
                EXPECT_EQ(result, c.result);
            }
        }
        // Committed even when the native threw, because the table's after entries describe the
        // disk once the transaction has ended.
        callVoid(tx, "commit");
        callVoid(tx, "close");
        for (const Entry& e : c.after) {
            if (!e.name) break;
            check(e);
        }
        std::error_code ignored;
        // An ordinary user cannot remove entries from a directory without write permission, so the
        // owner's rights are restored throughout the tree first.
        for (auto& p : stdfs::recursive_directory_iterator(dir, ignored))
            stdfs::permissions(p.path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
        stdfs::remove_all(dir, ignored);
    }
};

TEST_F(SharedCases, EachCaseGivesTheAnswerOfTheTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Popping the frame frees the local references a case leaves behind, so they do not pile
        // up over the table.
        ASSERT_EQ(env->PushLocalFrame(64), 0);
        run(c);
        env->PopLocalFrame(nullptr);
    }
}

}  // namespace
