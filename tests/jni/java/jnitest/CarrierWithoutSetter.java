// A carrier that can be read but not written. Its value 0x7C8 names no open descriptor: on POSIX a
// file handle is a descriptor, and closing this carriage must not close the test's own output.
package jnitest;

public class CarrierWithoutSetter {
    public byte[] getTransactionHandle() {
        return new byte[] {(byte) 0xC8, 0x07, 0, 0};
    }

    public int getLengthOfTransactionHandle() {
        return 4;
    }
}
