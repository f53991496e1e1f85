// Texts for the Windows error codes that transactions and transacted file calls give.
package org.corvane.txf;

import java.util.Map;

final class WindowsErrors {
    private WindowsErrors() {}

    private static final Map<Integer, String> TEXTS = Map.ofEntries(
            Map.entry(1, "Incorrect function."),
            Map.entry(2, "The system cannot find the file specified."),
            Map.entry(3, "The system cannot find the path specified."),
            Map.entry(5, "Access is denied."),
            Map.entry(6, "The handle is invalid."),
            Map.entry(8, "Not enough memory resources are available to process this command."),
            Map.entry(32, "The process cannot access the file because it is being used by another process."),
            Map.entry(80, "The file exists."),
            Map.entry(87, "The parameter is incorrect."),
            Map.entry(112, "There is not enough space on the disk."),
            Map.entry(123, "The filename, directory name, or volume label syntax is incorrect."),
            Map.entry(145, "The directory is not empty."),
            Map.entry(183, "Cannot create a file when that file already exists."),
            Map.entry(6700, "The transaction handle associated with this operation is not valid."),
            Map.entry(6701, "The requested operation was made in the context of a transaction that is no longer active."),
            Map.entry(6702, "The requested operation is not valid on the Transaction object in its current state."),
            Map.entry(6704, "It is too late to perform the requested operation, since the Transaction has already been aborted."),
            Map.entry(6705, "It is too late to perform the requested operation, since the Transaction has already been committed."),
            Map.entry(6800, "The function attempted to use a name that is reserved for use by another transaction."),
            Map.entry(6815, "The handle has been invalidated by a transaction."),
            Map.entry(6824, "The operation cannot be performed because another transaction is depending on the fact that this property will not change."));

    /** "text (Windows error N)", or "Windows error N" for a code without a text here. */
    static String describe(int code) {
        String text = TEXTS.get(code);
        String number = "Windows error " + Integer.toUnsignedString(code);
        return text == null ? number : text + " (" + number + ")";
    }
}
