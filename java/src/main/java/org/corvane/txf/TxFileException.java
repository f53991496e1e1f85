// The IOException of this package: a Windows error code and the text for it.
package org.corvane.txf;

import java.io.IOException;

public class TxFileException extends IOException {
    private static final long serialVersionUID = 1L;

    private final int errorCode;

    /** An exception for a failed Windows call; the message holds the code and its meaning. */
    public TxFileException(String what, int errorCode) {
        super(what + ": " + WindowsErrors.describe(errorCode));
        this.errorCode = errorCode;
    }

    /** An exception for a failure whose Windows code is not known (the code is then 0). */
    public TxFileException(String message) {
        super(message);
        this.errorCode = 0;
    }

    /** The Windows error code, or 0 when it is not known. */
    public int getErrorCode() {
        return errorCode;
    }
}
