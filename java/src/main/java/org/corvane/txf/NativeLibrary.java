// Loads the native library once per class loader, and says what it looked for when it cannot.
package org.corvane.txf;

final class NativeLibrary {
    static final String NAME = "Vellis";

    private NativeLibrary() {}

    // The holder's initialiser runs once, under the JVM's class-initialisation lock, so concurrent
    // first uses from several threads load the library exactly once.
    private static final class Holder {
        static {
            try {
                System.loadLibrary(NAME);
            } catch (UnsatisfiedLinkError e) {
                UnsatisfiedLinkError told = new UnsatisfiedLinkError(
                        "cannot load the native library " + System.mapLibraryName(NAME)
                                + " (looked in java.library.path=" + System.getProperty("java.library.path")
                                + "): " + e.getMessage());
                told.initCause(e);
                throw told;
            }
        }

        static void touch() {}
    }

    /** Makes sure the library is loaded; every class with natives calls this from its initialiser. */
    static void load() {
        Holder.touch();
    }
}
