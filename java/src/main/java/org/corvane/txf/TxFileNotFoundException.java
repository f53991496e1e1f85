// The exception a transacted stream throws when its file cannot be opened: the path, the reason,
// the Windows code, and the library's own exception as the cause.
package org.corvane.txf;

import java.io.FileNotFoundException;

/**
 * A file could not be opened for a {@link TxFileInputStream} or {@link TxFileOutputStream}. It is
 * a {@link FileNotFoundException}, as the JDK's own streams throw, for every reason an open can
 * fail (a missing file, a directory, a name another transaction holds, no handle left, ...).
 *
 * <p>The message is one line naming the path and the reason; {@link #getErrorCode()} gives the
 * Windows error code, and the cause is the exception the native library raised. Instances are
 * immutable and may be shared between threads.
 */
public class TxFileNotFoundException extends FileNotFoundException {
    private static final long serialVersionUID = 1L;

    /** The Windows error code. */
    private final int errorCode;

    /** The path that could not be opened. */
    private final String path;

    TxFileNotFoundException(String path, int errorCode, String detail, Throwable cause) {
        super(path + ": " + (detail != null ? detail + ": " : "") + WindowsErrors.explain(errorCode));
        this.errorCode = errorCode;
        this.path = path;
        initCause(cause);
    }

    /**
     * The Windows error code of the failed open.
     *
     * @return the code, for instance 2 for a missing file or 5 for a directory
     */
    public int getErrorCode() {
        return errorCode;
    }

    /**
     * The path that could not be opened.
     *
     * @return the path as the caller gave it
     */
    public String getPath() {
        return path;
    }
}
