// A carrier that can be read but not written.
package jnitest;

public class CarrierWithoutSetter {
    public byte[] getTransactionHandle() {
        return new byte[] {1, 0, 0, 0};
    }

    public int getLengthOfTransactionHandle() {
        return 4;
    }
}
