// The natives that have no effect, the platform capability, and the debug level as Java sees it.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

class KTM32Test {
    @Test
    void entryPointsWithoutEffect() {
        assertNull(KTM32.open(null, null));
        assertNull(KTM32.open(String.class, "name"));
        for (int arg : new int[] {0, 1, -1, Integer.MIN_VALUE}) {
            assertEquals(1, KTM32.forget(arg));
            assertEquals(1, KTM32.recover(arg));
        }
    }

    @Test
    void theEmulationOffersTransactions() {
        assertTrue(KTM32.canTransaction());
    }

    @Test
    void statusesForObjectsWithoutAHandle() {
        TxFileTransaction empty = new TxFileTransaction();
        assertEquals(6, KTM32.commit(empty));
        assertEquals(6, KTM32.rollback(empty));
        assertEquals(6, KTM32.close(empty));
        assertEquals(6, KTM32.commit(null));
        assertNull(KTM32.getTransactionId(empty));
    }

    @Test
    void debugLevelSetReturnsThePreviousLevel() {
        int before = VellisConfig.getDebugLevel();
        try {
            assertEquals(before, VellisConfig.setDebugLevel(7));
            assertEquals(7, VellisConfig.getDebugLevel());
        } finally {
            VellisConfig.setDebugLevel(before);
        }
    }
}
