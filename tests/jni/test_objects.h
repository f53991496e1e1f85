// Crafted Java objects for the bridge and transaction tests (classes under java/jnitest), and
// handle helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge.h"
#include "jvm_harness.h"

namespace vellis_test {

// Moves values between C++ and the Java objects that the tests hand to the natives: byte vectors
// become byte[] and back, carriers are built through their constructors, and their state is read
// through fields or getters looked up by name. Helpers that construct objects or call Java methods
// end with noPending, so an exception shows up at its source. The objects returned are local
// references, usable only on the thread and in the frame that made them.
inline HANDLE handleOf(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
inline intptr_t valueOf(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

// An empty vector gives a zero-length array, not null. Bytes keep their bit pattern: 0xC8 arrives
// in Java as -56.
inline jbyteArray byteArray(JNIEnv* env, const std::vector<uint8_t>& bytes) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(bytes.size()));
    noPending(env);
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
    noPending(env);
    return a;
}

// `a` must not be null, since GetArrayLength does not accept it.
inline std::vector<uint8_t> bytesOf(JNIEnv* env, jbyteArray a) {
    std::vector<uint8_t> out(static_cast<size_t>(env->GetArrayLength(a)));
    env->GetByteArrayRegion(a, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(out.data()));
    noPending(env);
    return out;
}

// A jnitest.Carrier holding the given bytes (null when `present` is false) and length.
inline jobject newCarrier(JNIEnv* env, const std::vector<uint8_t>& bytes, jint length, bool present = true) {
    // `length` goes to the constructor without being compared with `bytes`, so a test can build a
    // carrier whose two halves disagree, such as four bytes with length 0.
    jclass c = findClass(env, "jnitest/Carrier");
    jmethodID init = env->GetMethodID(c, "<init>", "([BI)V");
    jbyteArray array = present ? byteArray(env, bytes) : nullptr;
    jobject carrier = env->NewObject(c, init, array, length);
    noPending(env);
    return carrier;
}

inline jobject newObjectOf(JNIEnv* env, const char* className) {
    jclass c = findClass(env, className);
    jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
    noPending(env);
    return o;
}

// Searches from the object's runtime class, and `sig` must be the exact JNI descriptor, such as
// "[B" for byte[]. A Java null comes back as nullptr.
inline jobject objectField(JNIEnv* env, jobject o, const char* name, const char* sig) {
    return env->GetObjectField(o, env->GetFieldID(env->GetObjectClass(o), name, sig));
}

inline jint intField(JNIEnv* env, jobject o, const char* name) {
    return env->GetIntField(o, env->GetFieldID(env->GetObjectClass(o), name, "I"));
}

inline void setBooleanField(JNIEnv* env, jobject o, const char* name, bool value) {
    env->SetBooleanField(o, env->GetFieldID(env->GetObjectClass(o), name, "Z"), value);
}

// The carrier's call log, e.g. "get;length;".
inline std::string calls(JNIEnv* env, jobject carrier) {
    jobject sb = objectField(env, carrier, "calls", "Ljava/lang/StringBuilder;");
    jmethodID toString = env->GetMethodID(env->GetObjectClass(sb), "toString", "()Ljava/lang/String;");
    jstring text = static_cast<jstring>(env->CallObjectMethod(sb, toString));
    noPending(env);
    return utf8(env, text);
}

// The carriage of a real TxFileTransaction, through its own getters.
inline jbyteArray carriedBytes(JNIEnv* env, jobject tx) {
    jmethodID get = env->GetMethodID(env->GetObjectClass(tx), "getTransactionHandle", "()[B");
    jbyteArray bytes = static_cast<jbyteArray>(env->CallObjectMethod(tx, get));
    noPending(env);
    return bytes;
}

inline jint carriedLength(JNIEnv* env, jobject tx) {
    jmethodID get = env->GetMethodID(env->GetObjectClass(tx), "getLengthOfTransactionHandle", "()I");
    jint length = env->CallIntMethod(tx, get);
    noPending(env);
    return length;
}

}  // namespace vellis_test
