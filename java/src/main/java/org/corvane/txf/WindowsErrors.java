// The texts of the Windows error codes that this library reports: those of the one table of codes
// (winapi/win32-codes.txt), word for word, so that a message reads the same from Java and the library.
package org.corvane.txf;

import java.util.Map;

final class WindowsErrors {
    private WindowsErrors() {}

    static final int ERROR_FILE_NOT_FOUND = 2;
    static final int ERROR_PATH_NOT_FOUND = 3;
    static final int ERROR_ACCESS_DENIED = 5;
    static final int ERROR_INVALID_HANDLE = 6;
    static final int ERROR_SHARING_VIOLATION = 32;
    static final int ERROR_FILE_EXISTS = 80;
    static final int ERROR_INVALID_PARAMETER = 87;
    static final int ERROR_INVALID_NAME = 123;
    static final int ERROR_DIR_NOT_EMPTY = 145;
    static final int ERROR_ALREADY_EXISTS = 183;
    static final int ERROR_DIRECTORY = 267;
    static final int ERROR_CANT_RESOLVE_FILENAME = 1921;
    static final int ERROR_INVALID_TRANSACTION = 6700;
    static final int ERROR_TRANSACTION_NOT_ACTIVE = 6701;
    static final int ERROR_TRANSACTION_ALREADY_ABORTED = 6704;
    static final int ERROR_TRANSACTION_ALREADY_COMMITTED = 6705;
    static final int ERROR_TRANSACTIONAL_CONFLICT = 6800;
    static final int ERROR_HANDLE_NO_LONGER_VALID = 6815;
    static final int ERROR_CANT_BREAK_TRANSACTIONAL_DEPENDENCY = 6824;

    // Kept equal to the table of codes and texts (winapi/win32-codes.txt); a test compares them.
    static final Map<Integer, String> TEXTS = Map.ofEntries(
            Map.entry(0, "The operation completed successfully."),
            Map.entry(1, "The function is not supported here."),
            Map.entry(2, "The file cannot be found."),
            Map.entry(3, "The path cannot be found."),
            Map.entry(4, "Too many files are open."),
            Map.entry(5, "Access is denied."),
            Map.entry(6, "The handle is not valid."),
            Map.entry(8, "There is not enough memory to complete the operation."),
            Map.entry(14, "There is not enough memory left to complete the operation."),
            Map.entry(17, "The file cannot be moved to another disk drive."),
            Map.entry(18, "There are no more files."),
            Map.entry(19, "The media is write protected."),
            Map.entry(21, "The device is not ready."),
            Map.entry(29, "The device cannot be written to."),
            Map.entry(30, "The device cannot be read from."),
            Map.entry(31, "A device attached to the system is not working."),
            Map.entry(32, "The file is in use by another process, so it cannot be accessed."),
            Map.entry(33, "Another process has locked a part of the file, so it cannot be accessed."),
            Map.entry(38, "The end of the file has been reached."),
            Map.entry(50, "The request is not supported."),
            Map.entry(80, "The file exists."),
            Map.entry(87, "The parameter is not valid."),
            Map.entry(112, "There is not enough space on the disk."),
            Map.entry(120, "This function is not supported on this system."),
            Map.entry(122, "The data area passed to a system call is too small."),
            Map.entry(123, "The file name, directory name or volume label syntax is not valid."),
            Map.entry(145, "The directory is not empty."),
            Map.entry(161, "The path given is not valid."),
            Map.entry(183, "A file cannot be created when it already exists."),
            Map.entry(206, "The file name or extension is too long."),
            Map.entry(223, "The file size exceeds the limit allowed."),
            Map.entry(234, "More data is available."),
            Map.entry(258, "The wait operation timed out."),
            Map.entry(267, "The directory name is not valid."),
            Map.entry(303, "The file cannot be opened because it is being deleted."),
            Map.entry(1117, "The request could not be performed because of an I/O device error."),
            Map.entry(1142, "An attempt was made to create more links on a file than the file system supports."),
            Map.entry(1235, "The request was aborted."),
            Map.entry(1460, "The operation returned because the time-out period expired."),
            Map.entry(1815, "The resource in the requested language cannot be found."),
            Map.entry(1921, "The name of the file cannot be resolved by the system."),
            Map.entry(6700, "The transaction handle is not valid."),
            Map.entry(6701, "The transaction is no longer active."),
            Map.entry(6702, "The request is not valid in the transaction's current state."),
            Map.entry(6704, "The transaction has already been aborted."),
            Map.entry(6705, "The transaction has already been committed."),
            Map.entry(6706, "The transaction manager could not be started, so transactions are not supported."),
            Map.entry(6708, "The transaction was prepared by a resource manager that had not joined it."),
            Map.entry(6714, "The current transaction of the thread is not valid."),
            Map.entry(6715, "The transaction cannot be found."),
            Map.entry(6722, "The transaction handle is no longer valid because its manager was closed."),
            Map.entry(6726, "The transaction was aborted because it blocked the progress of others."),
            Map.entry(6800, "The name is reserved by another transaction."),
            Map.entry(6801, "Transaction support in the resource manager is not active."),
            Map.entry(6805, "The remote server or share does not support transacted file operations."),
            Map.entry(6815, "The handle is no longer valid because its transaction has ended."),
            Map.entry(6824, "The directory cannot be changed because another transaction depends on it."),
            Map.entry(6832, "This object cannot be opened in a transaction."),
            Map.entry(6853, "The operation is not supported inside a transaction."));

    /** "text (Windows error N)", or "Windows error N" for a code without a text here. */
    static String describe(int code) {
        String text = TEXTS.get(code);
        String number = "Windows error " + Integer.toUnsignedString(code);
        return text == null ? number : text + " (" + number + ")";
    }

    /**
     * What the code means for a Java caller, where the Windows text alone would mislead (no other
     * process is involved in a conflict between transactions), then the text and the code.
     */
    static String explain(int code) {
        String meaning = switch (code) {
            case ERROR_SHARING_VIOLATION -> "held by another transaction";
            case ERROR_TRANSACTIONAL_CONFLICT -> "a conflict: reserved by another transaction, or changed outside the"
                    + " transaction since it was read";
            case ERROR_CANT_BREAK_TRANSACTIONAL_DEPENDENCY -> "another transaction changed something below it";
            default -> null;
        };
        return meaning == null ? describe(code) : meaning + ": " + describe(code);
    }

    /** The text alone, for a message that gives the code elsewhere; null when there is none. */
    static String text(int code) {
        return TEXTS.get(code);
    }

    /** Whether the code says the transaction itself can no longer be used. */
    static boolean endsTransaction(int code) {
        return code == ERROR_TRANSACTION_NOT_ACTIVE || code == ERROR_TRANSACTION_ALREADY_ABORTED
                || code == ERROR_TRANSACTION_ALREADY_COMMITTED || code == ERROR_INVALID_TRANSACTION
                || code == ERROR_HANDLE_NO_LONGER_VALID;
    }
}
