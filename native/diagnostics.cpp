// The EngineLog natives: what the engine under the library reports on its own, fetched one at a
// time for Java's logger by the library's own thread.
// SPDX-License-Identifier: Apache-2.0
#include <new>

#include "bridge.h"
#include "org_corvane_txf_EngineLog.h"

extern "C" {

JNIEXPORT jboolean JNICALL Java_org_corvane_txf_EngineLog_listen(JNIEnv*, jclass) {
    return VellisListenDiagnostics() ? JNI_TRUE : JNI_FALSE;
}

// Waits for the next diagnostic; its text goes into text[0], its level is the result (0 when
// nothing could be handed over: no memory, or an exception is pending).
JNIEXPORT jint JNICALL Java_org_corvane_txf_EngineLog_next(JNIEnv* env, jclass, jobjectArray text) {
    WCHAR small[512];
    WCHAR* buffer = small;
    DWORD size = sizeof small / sizeof small[0];
    DWORD length = 0;
    DWORD level;
    while ((level = VellisNextDiagnostic(buffer, size, &length)) == 0) {
        if (length <= size) return 0;  // nothing this platform reports
        if (buffer != small) delete[] buffer;
        buffer = new (std::nothrow) WCHAR[length];
        if (buffer == nullptr) return 0;
        size = length;
    }
    jstring message = env->NewString(reinterpret_cast<const jchar*>(buffer), static_cast<jsize>(length - 1));
    if (buffer != small) delete[] buffer;
    if (message == nullptr) return 0;
    env->SetObjectArrayElement(text, 0, message);
    bool thrown = env->ExceptionCheck();
    env->DeleteLocalRef(message);
    return thrown ? 0 : static_cast<jint>(level);
}

}  // extern "C"
