// The steps of stream opening, shared by the stream natives and their tests: the open-mode bits,
// how a mode becomes the arguments of CreateFileTransactedW, and how a handle travels to Java.
#pragma once

#include "bridge.h"

// Open-mode bits, spelled as the JDK's own file streams spell them; all others are ignored.
constexpr jint kModeWriteOnly = 0x1;
constexpr jint kModeReadWrite = 0x2;
constexpr jint kModeAppend = 0x8;
constexpr jint kModeDeleteOnClose = 0x40;
constexpr jint kModeCreate = 0x100;
constexpr jint kModeTruncate = 0x200;
constexpr jint kModeSync = 0x800;
constexpr jint kModeDataSync = 0x2000;

// The mode FileOutputStream itself opens with when it does not append.
constexpr jint kModeOutputTruncate = kModeWriteOnly | kModeCreate | kModeTruncate;

void decodeOpenMode(jint mode, DWORD* access, DWORD* disposition, DWORD* flags);

// Java carries a handle as a long sign-extended from its 32 bits, so -1 stays the invalid value
// whatever the width of HANDLE.
jlong streamHandleValue(HANDLE handle);

// Opens the host's platform path of `file` inside the transaction `tx` carries: the handle as
// Java carries it, or -1 with the reason in the last-error value (and any exception pending).
jlong openTransactedFile(JNIEnv* env, jint mode, jobject tx, jobject host, jobject file);

// True when the stream's descriptor took the handle; false when a lookup failed (its error
// pending) or the stream has no descriptor, and the caller still owns the handle.
bool storeStreamHandle(JNIEnv* env, jobject stream, jlong value);

// The descriptor of the exception class a failed open of a stream throws.
const char* streamExceptionClass(DWORD error, bool output);
