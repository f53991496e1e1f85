// An exception class whose message constructor throws.
package jnitest;

public class ThrowingConstructorException extends Exception {
    private static final long serialVersionUID = 1L;

    public ThrowingConstructorException(String message) {
        super(message);
        throw new IllegalStateException("constructor refused");
    }
}
