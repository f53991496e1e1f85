// Scoped holders for what a native takes from the JVM: a local reference, and a platform path with
// its pinned characters. Each gives back what it holds on every return of its scope.
#pragma once

#include "bridge.h"

// A local reference that is deleted when its scope ends. Deleting is one of the calls JNI allows
// while an exception is pending, so an early return on a failed call may let it run; it keeps the
// thread's last-error value, which the native may have set as its reason just before.
template <typename T>
class LocalRef {
  public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~LocalRef() { reset(nullptr); }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

    // Deletes the reference held so far, at the point the native's order of calls wants it gone.
    void reset(T ref) {
        if (ref_ != nullptr) {
            DWORD saved = GetLastError();
            env_->DeleteLocalRef(ref_);
            SetLastError(saved);
        }
        ref_ = ref;
    }

    // Hands the reference on (to the Java caller, or to another holder); nothing is deleted.
    T release() {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

  private:
    JNIEnv* env_;
    T ref_;
};

// A file's platform path, asked of its host and pinned for the Windows call, unpinned exactly once
// when the scope ends (or earlier, by release()). The unpinning keeps the thread's last-error
// value, which callers read after it for the reason of a failure.
class ScopedPlatformPath {
  public:
    explicit ScopedPlatformPath(JNIEnv* env) : env_(env), owner_(nullptr), chars_(nullptr) {}
    ~ScopedPlatformPath() { release(); }
    ScopedPlatformPath(const ScopedPlatformPath&) = delete;
    ScopedPlatformPath& operator=(const ScopedPlatformPath&) = delete;

    // The host's getAbsolutePathAsPlatformForm(File), pinned; false when any step failed.
    bool resolve(jobject host, jobject file) {
        chars_ = resolvePlatformPath(env_, host, file, &owner_);
        return chars_ != nullptr;
    }

    // A path string the caller already has, pinned; false when it holds a NUL or the JVM gives no
    // characters.
    bool pin(jstring path) {
        owner_ = path;
        chars_ = pinPlatformPath(env_, path);
        return chars_ != nullptr;
    }

    LPCWSTR wide() const { return asWide(chars_); }

    void release() {
        if (chars_ == nullptr) return;
        DWORD saved = GetLastError();
        env_->ReleaseStringChars(owner_, chars_);
        chars_ = nullptr;
        SetLastError(saved);
    }

  private:
    JNIEnv* env_;
    jstring owner_;
    const jchar* chars_;
};
