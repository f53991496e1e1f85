// The library's debug level: an integer the library keeps for the Java side, 0 at load.
package org.corvane.txf;

/**
 * The debug level: one integer per process that the native library keeps for the Java side, 0
 * when it is loaded. Nothing in the library reads it. What the library does on its own is logged
 * through {@link System.Logger} instead, under the name {@code org.corvane.txf}, at level DEBUG.
 *
 * <p>Thread safety: any thread may call these; two threads setting the level at once may both be
 * given the same previous value.
 */
public final class VellisConfig {
    static {
        NativeLibrary.tryLoad();
    }

    private VellisConfig() {}

    /**
     * The library's native for {@link #getDebugLevel()}.
     *
     * @return the level
     */
    public static native int nativeGetDebugLevel();

    /**
     * The library's native for {@link #setDebugLevel(int)}.
     *
     * @param level the new level
     * @return the level held before
     */
    public static native int nativeSetDebugLevel(int level);

    /**
     * The debug level.
     *
     * @return the level, 0 unless set
     */
    public static int getDebugLevel() {
        NativeLibrary.load();
        return nativeGetDebugLevel();
    }

    /**
     * Sets the debug level.
     *
     * @param level the new level, any integer
     * @return the level held before
     */
    public static int setDebugLevel(int level) {
        NativeLibrary.load();
        return nativeSetDebugLevel(level);
    }
}
