// The library's debug level: an integer the library keeps for the Java side, 0 at load.
package org.corvane.txf;

public final class VellisConfig {
    static {
        NativeLibrary.load();
    }

    private VellisConfig() {}

    public static native int nativeGetDebugLevel();

    /** Stores the level and returns the one held before. */
    public static native int nativeSetDebugLevel(int level);

    public static int getDebugLevel() {
        return nativeGetDebugLevel();
    }

    /** Sets the level; returns the one held before. */
    public static int setDebugLevel(int level) {
        return nativeSetDebugLevel(level);
    }
}
