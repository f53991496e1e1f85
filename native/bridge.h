// Shared frame of the library's natives: the transaction handle carrier, platform path resolution,
// system-error exceptions. Implemented in bridge.cpp.
#pragma once

#include "platform.h"

// The handle of a kernel transaction. It travels in Java as 4 bytes, least significant first;
// all bits set is the invalid value.
using TransactionHandle = HANDLE;

TransactionHandle fetchTransactionHandle(JNIEnv* env, jobject tx);
TransactionHandle storeTransactionHandle(JNIEnv* env, jobject tx, TransactionHandle handle);

// Asks the host object's class for the file's platform path and pins its characters. *owner
// receives the callback's string as soon as it was called; the caller presets it to null and
// releases the characters with ReleaseStringChars once, after the Windows call.
const jchar* resolvePlatformPath(JNIEnv* env, jobject host, jobject file, jstring* owner);
// Pins the characters of a platform path string. A path holding a NUL would be cut short there and
// name another file: it is refused (null, nothing left pinned, last error ERROR_INVALID_NAME).
// Null also when the JVM gives no characters. The caller releases a non-null result.
const jchar* pinPlatformPath(JNIEnv* env, jstring path);
bool holdsNul(const jchar* chars, jsize length);
int isDosDeviceName(const WCHAR* path);
int endsWithPagingFileName(const WCHAR* path);

// Builds (does not throw) an exception of the class named by a field descriptor, with the message
// "system error( code : text )". Null means an exception is already pending.
jthrowable newSystemErrorThrowable(JNIEnv* env, const char* classDescriptor, DWORD code);
jthrowable newThrowableWithMessage(JNIEnv* env, const char* classDescriptor, const WCHAR* message);

// The identifier text of a transaction: the GUID's eleven values in lowercase hexadecimal, joined
// by hyphens. `size` is the buffer's size in bytes; the text is always zero-terminated.
void formatTransactionId(const GUID& id, char* text, size_t size);
// Whether a system that reports this version offers kernel transactions: NT 6.0 or later.
bool offersKernelTransactions(const OSVERSIONINFOW& version);

// The characters JNI pins, as the Windows functions take them.
inline LPCWSTR asWide(const jchar* chars) { return reinterpret_cast<LPCWSTR>(chars); }
