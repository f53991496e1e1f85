/* Machine-dependent JNI definitions for Windows builds made with mingw-w64, from the JNI rules:
   exported natives use the stdcall convention; jint is 32 bits, jlong 64, jbyte signed 8. */
#ifndef VELLIS_WIN_JNI_MD_H
#define VELLIS_WIN_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
