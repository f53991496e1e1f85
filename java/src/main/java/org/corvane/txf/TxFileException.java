// The IOException of this package: a Windows error code, the text for it, and the path it concerns.
package org.corvane.txf;

import java.io.IOException;

/**
 * A failure of a kernel transaction or of a file operation inside one that no more specific
 * {@code java.nio.file} exception describes: a transaction that has ended (codes 6701, 6704,
 * 6705), a conflict with another transaction (32, 6800, 6824), or any other Windows error code.
 *
 * <p>The message is one line: the path or the operation concerned, then the text for the code and
 * the code itself. Instances are immutable and may be shared between threads.
 */
public class TxFileException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The Windows error code, 0 when it is not known. */
    private final int errorCode;

    /** The path the failure concerns, or null. */
    private final String path;

    /**
     * An exception for a failed Windows call; the message holds what failed, the code and its
     * meaning.
     *
     * @param what what failed, for instance {@code "commit"}
     * @param errorCode the Windows error code
     */
    public TxFileException(String what, int errorCode) {
        this(what + ": " + WindowsErrors.describe(errorCode), errorCode, null, null);
    }

    /**
     * An exception for a failed Windows call with the exception that reported it first.
     *
     * @param what what failed, for instance {@code "commit"}
     * @param errorCode the Windows error code
     * @param cause the exception that reported the failure first, or null
     */
    public TxFileException(String what, int errorCode, Throwable cause) {
        this(what + ": " + WindowsErrors.describe(errorCode), errorCode, null, cause);
    }

    /**
     * An exception for a failure whose Windows code is not known (the code is then 0).
     *
     * @param message the whole message
     */
    public TxFileException(String message) {
        this(message, 0, null, null);
    }

    private TxFileException(String message, int errorCode, String path, Throwable cause) {
        super(message, cause);
        this.errorCode = errorCode;
        this.path = path;
    }

    /** An exception about one path: "path: text (Windows error N)", and an optional detail. */
    static TxFileException about(String path, int errorCode, String detail, Throwable cause) {
        String message = path + ": " + (detail != null ? detail + ": " : "") + WindowsErrors.describe(errorCode);
        return new TxFileException(message, errorCode, path, cause);
    }

    /** An exception about a path whose reason could not be learned: said so, code 0. */
    static TxFileException unexplained(String path, String what) {
        return new TxFileException(path + ": " + what + " failed, and the reason could not be learned", 0, path, null);
    }

    /**
     * The Windows error code.
     *
     * @return the code, or 0 when it is not known
     */
    public int getErrorCode() {
        return errorCode;
    }

    /**
     * The path that the failure concerns.
     *
     * @return the path as the caller gave it, or null when the failure concerns no one path
     */
    public String getPath() {
        return path;
    }
}
