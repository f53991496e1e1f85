// A transaction carrier that carries whatever bytes and length a test gives it.
package jnifs;

public final class FixedCarrier {
    private final byte[] bytes;
    private final int length;

    public FixedCarrier(byte[] bytes, int length) {
        this.bytes = bytes;
        this.length = length;
    }

    public byte[] getTransactionHandle() {
        return bytes;
    }

    public int getLengthOfTransactionHandle() {
        return length;
    }
}
