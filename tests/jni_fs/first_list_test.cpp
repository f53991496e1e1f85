// The first listings of the process, made by several threads at once: all of them share the one
// String class reference that the first use makes. Alone in its binary, so nothing listed before.
#include <algorithm>
#include <latch>
#include <thread>

#include "fs_fixture.h"

namespace fs_test {
namespace {

using FirstListTest = FsTest;

// Eight threads list the same directory at the same moment, and each must get all three names.
// Everything a thread needs is prepared before the latch, so that the list calls overlap as
// closely as possible. Workers only record what they saw, each in its own slot of a vector sized
// beforehand, so no lock is needed; the main thread compares the results after joining them.
TEST_F(FirstListTest, ThreadsThatListFirstTogetherAllGetTheirNames) {
    makeDir(at("d"));
    for (const char* name : {"a", "b", "c"}) writeFile(at(std::string("d/") + name), "");
    // Local references are valid only on the thread that made them, so the workers need global
    // ones.
    jobject sharedVellis = env->NewGlobalRef(vellis);
    jobject sharedTx = env->NewGlobalRef(tx);
    const int threads = 8;
    std::latch start(threads);
    std::vector<std::vector<std::u16string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // A JNIEnv belongs to one thread, so the fixture's `env` must not be used here.
            JNIEnv* own = vellis_test::env();
            own->PushLocalFrame(16);
            jclass c = own->FindClass("java/io/File");
            jobject dirFile = own->NewObject(c, own->GetMethodID(c, "<init>", "(Ljava/lang/String;)V"),
                                             own->NewStringUTF(at("d").c_str()));
            // Holds each thread until all eight have arrived.
            start.arrive_and_wait();
            jobjectArray names = Java_org_corvane_txf_Vellis_list(own, sharedVellis, sharedTx, dirFile);
            if (own->ExceptionCheck()) {
                // Cleared because the frame is popped next, and recorded so that the comparison
                // fails with a readable value.
                own->ExceptionClear();
                results[t] = {u"<exception>"};
            } else if (names == nullptr) {
                results[t] = {u"<null>"};
            } else {
                for (jsize i = 0; i < own->GetArrayLength(names); ++i) {
                    jstring s = static_cast<jstring>(own->GetObjectArrayElement(names, i));
                    const jchar* chars = own->GetStringChars(s, nullptr);
                    results[t].emplace_back(reinterpret_cast<const char16_t*>(chars), own->GetStringLength(s));
                    own->ReleaseStringChars(s, chars);
                    own->DeleteLocalRef(s);
                }
            }
            own->PopLocalFrame(nullptr);
        });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        // A directory listing has no promised order.
        std::sort(results[t].begin(), results[t].end());
        EXPECT_EQ(results[t], (std::vector<std::u16string>{u"a", u"b", u"c"})) << "thread " << t;
    }
    env->DeleteGlobalRef(sharedTx);
    env->DeleteGlobalRef(sharedVellis);
}

}  // namespace
}  // namespace fs_test
