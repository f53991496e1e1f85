// The kernel transaction natives. Statuses are Windows error codes, 0 for success; none throws.
package org.corvane.txf;

public final class KTM32 {
    static {
        NativeLibrary.load();
    }

    private KTM32() {}

    /** Creates a kernel transaction and returns it in a new carrier, or null on failure. */
    public static native TxFileTransaction begin();

    /** Commits; the handle stays open until {@link #close}. */
    public static native int commit(TxFileTransaction tx);

    /** Rolls back; the handle stays open until {@link #close}. */
    public static native int rollback(TxFileTransaction tx);

    /** Closes the handle and empties the carrier; 0 whenever a handle was carried. */
    public static native int close(TxFileTransaction tx);

    /** The transaction's identifier as text, or null. */
    public static native String getTransactionId(TxFileTransaction tx);

    /** Whether the running system offers kernel transactions. */
    public static native boolean canTransaction();

    /** Has no effect: always null. */
    public static native Object open(Class<?> type, String name);

    /** Has no effect: always 1. */
    public static native int forget(int unused);

    /** Has no effect: always 1. */
    public static native int recover(int unused);
}
