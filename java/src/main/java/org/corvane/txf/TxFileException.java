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

    /** 2: the file cannot be found. */
    public static final int FILE_NOT_FOUND = WindowsErrors.ERROR_FILE_NOT_FOUND;

    /** 3: a folder on the path cannot be found. */
    public static final int PATH_NOT_FOUND = WindowsErrors.ERROR_PATH_NOT_FOUND;

    /** 5: access is denied (also a directory opened as a file). */
    public static final int ACCESS_DENIED = WindowsErrors.ERROR_ACCESS_DENIED;

    /** 32: the file is held by another transaction, which is writing it or changed it; a conflict. */
    public static final int SHARING_VIOLATION = WindowsErrors.ERROR_SHARING_VIOLATION;

    /** 80: the file exists. */
    public static final int FILE_EXISTS = WindowsErrors.ERROR_FILE_EXISTS;

    /** 145: the directory is not empty. */
    public static final int DIR_NOT_EMPTY = WindowsErrors.ERROR_DIR_NOT_EMPTY;

    /** 183: an entry of that name exists. */
    public static final int ALREADY_EXISTS = WindowsErrors.ERROR_ALREADY_EXISTS;

    /** 112: the disk is full. */
    public static final int DISK_FULL = 112;

    /** 1117: an I/O error of the device. */
    public static final int IO_DEVICE = 1117;

    /** 6701: the transaction has ended (committed, rolled back, timed out or closed). */
    public static final int TRANSACTION_NOT_ACTIVE = WindowsErrors.ERROR_TRANSACTION_NOT_ACTIVE;

    /** 6704: the transaction has already been rolled back (or closed, or timed out). */
    public static final int TRANSACTION_ALREADY_ABORTED = WindowsErrors.ERROR_TRANSACTION_ALREADY_ABORTED;

    /** 6705: the transaction has already been committed. */
    public static final int TRANSACTION_ALREADY_COMMITTED = WindowsErrors.ERROR_TRANSACTION_ALREADY_COMMITTED;

    /**
     * 6800: a conflict. The name is reserved by another transaction (which created, deleted or
     * renamed it); or, from a commit, an entry changed outside the transaction since it was read.
     */
    public static final int TRANSACTIONAL_CONFLICT = WindowsErrors.ERROR_TRANSACTIONAL_CONFLICT;

    /** 6824: a conflict: another transaction changed something below the directory. */
    public static final int CANT_BREAK_TRANSACTIONAL_DEPENDENCY = WindowsErrors.ERROR_CANT_BREAK_TRANSACTIONAL_DEPENDENCY;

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
        this(what + ": " + WindowsErrors.explain(errorCode), errorCode, null, null);
    }

    /**
     * An exception for a failed Windows call with the exception that reported it first.
     *
     * @param what what failed, for instance {@code "commit"}
     * @param errorCode the Windows error code
     * @param cause the exception that reported the failure first, or null
     */
    public TxFileException(String what, int errorCode, Throwable cause) {
        this(what + ": " + WindowsErrors.explain(errorCode), errorCode, null, cause);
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
        String message = path + ": " + (detail != null ? detail + ": " : "") + WindowsErrors.explain(errorCode);
        return new TxFileException(message, errorCode, path, cause);
    }

    /** An exception about one path whose whole message is given. */
    static TxFileException withPath(String message, String path, int errorCode) {
        return new TxFileException(message, errorCode, path, null);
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
     * Whether the failure is a conflict with another transaction or with a change made outside
     * this one: {@link #SHARING_VIOLATION}, {@link #TRANSACTIONAL_CONFLICT} or
     * {@link #CANT_BREAK_TRANSACTIONAL_DEPENDENCY}. Such a failure depends on timing; the usual
     * answer is to roll back and try the whole transaction again.
     *
     * @return whether the code is one of the three
     */
    public boolean isConflict() {
        return errorCode == SHARING_VIOLATION || errorCode == TRANSACTIONAL_CONFLICT
                || errorCode == CANT_BREAK_TRANSACTIONAL_DEPENDENCY;
    }

    /**
     * Whether the failure is that the transaction had already ended (committed, rolled back,
     * timed out or closed): {@link #TRANSACTION_NOT_ACTIVE}, {@link #TRANSACTION_ALREADY_ABORTED},
     * {@link #TRANSACTION_ALREADY_COMMITTED}, or a handle no longer valid.
     *
     * @return whether the code says so
     */
    public boolean isTransactionEnded() {
        return WindowsErrors.endsTransaction(errorCode);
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
