// A carrier without the handle getter.
package jnitest;

public class CarrierWithoutGetter {
    public int getLengthOfTransactionHandle() {
        return 4;
    }
}
