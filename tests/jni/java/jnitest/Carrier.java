// A crafted transaction carrier: returns what the test set, records what the library did with it.
package jnitest;

public class Carrier {
    public byte[] bytes;
    public int length;
    public boolean getterThrows;
    public boolean setterThrows;
    public final StringBuilder calls = new StringBuilder();
    public byte[] storedArray;
    public int storedLength = -99;

    public Carrier(byte[] bytes, int length) {
        this.bytes = bytes;
        this.length = length;
    }

    public byte[] getTransactionHandle() {
        calls.append("get;");
        if (getterThrows) throw new IllegalStateException("getter refused");
        return bytes;
    }

    public int getLengthOfTransactionHandle() {
        calls.append("length;");
        return length;
    }

    public byte[] setTransactionHandle(byte[] array, int n) {
        calls.append("set;");
        if (setterThrows) throw new IllegalStateException("setter refused");
        storedArray = array;
        storedLength = n;
        bytes = array;
        length = n;
        return null;
    }
}
