// A host whose class has no platform-path callback.
package jnitest;

public class NoCallbackHost {}
