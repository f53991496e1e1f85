// An exception class that cannot be made with a message.
package jnitest;

public class NoStringConstructorException extends Exception {
    private static final long serialVersionUID = 1L;

    public NoStringConstructorException() {}
}
