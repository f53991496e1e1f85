// The kernel transaction natives. Statuses are Windows error codes, 0 for success; none throws.
package org.corvane.txf;

/**
 * The library's transaction entry points, as they are: {@link TxFileTransaction} is the class to
 * use; these are for callers that want the statuses themselves. The int results are Windows error
 * codes, 0 for success; nothing here throws an exception of its own.
 *
 * <p>Thread safety: any thread may call these; a caller that shares a transaction orders
 * {@link #close} after every other use of it.
 */
public final class KTM32 {
    static {
        NativeLibrary.tryLoad();
    }

    private KTM32() {}

    /**
     * Creates a kernel transaction.
     *
     * @return it, in a new carrier, or null on failure
     */
    public static native TxFileTransaction begin();

    /**
     * Commits; the handle stays open until {@link #close}.
     *
     * @param tx the transaction
     * @return 0, 6 when it carries no handle, or the Windows error code of the failure
     */
    public static native int commit(TxFileTransaction tx);

    /**
     * Rolls back; the handle stays open until {@link #close}.
     *
     * @param tx the transaction
     * @return 0, 6 when it carries no handle, or the Windows error code of the failure
     */
    public static native int rollback(TxFileTransaction tx);

    /**
     * Closes the handle and empties the carrier.
     *
     * @param tx the transaction
     * @return 0 whenever a handle was carried, 6 otherwise
     */
    public static native int close(TxFileTransaction tx);

    /**
     * The transaction's identifier, as {@link TxFileTransaction#id()} describes it.
     *
     * @param tx the transaction
     * @return the identifier text, or null
     */
    public static native String getTransactionId(TxFileTransaction tx);

    /**
     * Whether the running system offers kernel transactions.
     *
     * @return true on Windows from Vista on, and wherever the library runs over its own engine
     */
    public static native boolean canTransaction();

    /**
     * Has no effect.
     *
     * @param type not read
     * @param name not read
     * @return always null
     */
    public static native Object open(Class<?> type, String name);

    /**
     * Has no effect.
     *
     * @param unused not read
     * @return always 1
     */
    public static native int forget(int unused);

    /**
     * Has no effect.
     *
     * @param unused not read
     * @return always 1
     */
    public static native int recover(int unused);
}
