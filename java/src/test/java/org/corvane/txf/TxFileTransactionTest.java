// What a user does with a transaction: begin, identify, commit, roll back, close.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.Closeable;
import java.util.ArrayList;
import java.util.List;
import java.io.File;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class TxFileTransactionTest {
    private static final int ERROR_INVALID_HANDLE = 6;
    private static final int ALREADY_ABORTED = 6704;
    private static final int ALREADY_COMMITTED = 6705;

    @Test
    void beginCarriesFourBytesAndAnIdentifier() throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertEquals(4, tx.getLengthOfTransactionHandle());
            assertEquals(4, tx.getTransactionHandle().length);
            String id = tx.id();
            assertTrue(id.matches("[0-9a-f]{1,8}-[0-9a-f]{1,4}-[0-9a-f]{1,4}(-[0-9a-f]{1,2}){8}"), id);
            assertEquals(id, tx.id());
        }
    }

    @Test
    void twoTransactionsHaveDifferentIdentifiers() throws Exception {
        try (TxFileTransaction a = TxFileTransaction.begin(); TxFileTransaction b = TxFileTransaction.begin()) {
            assertNotEquals(a.id(), b.id());
        }
    }

    // Each ended transaction refuses to end again, with the code the transaction manager gives.
    @Test
    void endingAnEndedTransactionThrowsWithItsCode() throws Exception {
        try (TxFileTransaction committed = TxFileTransaction.begin();
                TxFileTransaction rolledBack = TxFileTransaction.begin()) {
            committed.commit();
            rolledBack.rollback();
            assertEquals(ALREADY_COMMITTED, assertThrows(TxFileException.class, committed::commit).getErrorCode());
            assertEquals(ALREADY_COMMITTED, assertThrows(TxFileException.class, committed::rollback).getErrorCode());
            TxFileException e = assertThrows(TxFileException.class, rolledBack::commit);
            assertEquals(ALREADY_ABORTED, e.getErrorCode());
            assertTrue(e.getMessage().contains("6704"), e.getMessage());
        }
    }

    // What each way of ending does to a directory made inside the transaction, as java.io sees it.
    @Test
    void onlyCommitMakesTheWorkVisible(@TempDir Path root) throws Exception {
        File committed = root.resolve("committed").toFile();
        File rolledBack = root.resolve("rolled-back").toFile();
        File closed = root.resolve("closed").toFile();
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertTrue(Vellis.INSTANCE.mkdir(tx, committed));
            assertFalse(committed.exists(), "visible before commit");
            tx.commit();
        }
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertTrue(Vellis.INSTANCE.mkdir(tx, rolledBack));
            tx.rollback();
        }
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertTrue(Vellis.INSTANCE.mkdir(tx, closed));
        }
        assertTrue(committed.isDirectory());
        assertFalse(rolledBack.exists());
        assertFalse(closed.exists());
    }

    @Test
    void closeOfAnActiveTransactionRollsItBack() throws Exception {
        TxFileTransaction tx = TxFileTransaction.begin();
        byte[] handle = tx.getTransactionHandle();
        tx.close();
        assertNull(tx.getTransactionHandle());
        assertEquals(-1, tx.getLengthOfTransactionHandle());
        assertDoesNotThrow(tx::close);

        // The handle was given back: its old value names no transaction any more.
        TxFileTransaction alias = new TxFileTransaction();
        alias.setTransactionHandle(handle, 4);
        assertNotEquals(0, KTM32.commit(alias));
    }

    @Test
    void closeAfterAnOutcomeReachedOutsideTheObjectSucceeds() throws Exception {
        TxFileTransaction committed = TxFileTransaction.begin();
        assertEquals(0, KTM32.commit(committed));
        assertDoesNotThrow(committed::close);
        TxFileTransaction rolledBack = TxFileTransaction.begin();
        assertEquals(0, KTM32.rollback(rolledBack));
        assertDoesNotThrow(rolledBack::close);
        assertNull(rolledBack.getTransactionHandle());
    }

    @Test
    void aClosedTransactionSaysHowItEnded() throws Exception {
        TxFileTransaction tx = TxFileTransaction.begin();
        tx.commit();
        tx.close();
        assertEquals(6705, assertThrows(TxFileException.class, tx::commit).getErrorCode());
        assertEquals(6705, assertThrows(TxFileException.class, tx::rollback).getErrorCode());
        assertEquals(6701, assertThrows(TxFileException.class, tx::id).getErrorCode());
        TxFileTransaction dropped = TxFileTransaction.begin();
        dropped.close();
        assertEquals(6704, assertThrows(TxFileException.class, dropped::commit).getErrorCode());
    }

    @Test
    void theIdentifierIsAUuid() throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            java.util.UUID uuid = tx.uuid();
            assertEquals(uuid, java.util.UUID.fromString(uuid.toString()));
            assertEquals(tx.id(), tx.id());
            // The library's text leaves out leading zeros; the UUID's form has every digit.
            assertEquals(java.util.UUID.fromString("01234567-89ab-cdef-0011-223344556677"),
                    TxFileTransaction.uuidOf("1234567-89ab-cdef-0-11-22-33-44-55-66-77"));
            assertEquals(new java.util.UUID(0, 0), TxFileTransaction.uuidOf("0-0-0-0-0-0-0-0-0-0-0"));
            assertEquals(new java.util.UUID(-1, -1),
                    TxFileTransaction.uuidOf("ffffffff-ffff-ffff-ff-ff-ff-ff-ff-ff-ff-ff"));
        }
    }

    // A close on another thread between the library's two reads must not pair the old bytes with
    // the empty length (that would make the library's copy throw).
    @Test
    void eachThreadReadsTheLengthOfTheBytesItRead() throws Exception {
        TxFileTransaction tx = new TxFileTransaction();
        tx.setTransactionHandle(new byte[] {1, 2, 3, 4}, 4);
        assertEquals(4, tx.getTransactionHandle().length);
        Thread closer = new Thread(() -> tx.setTransactionHandle(null, -1));
        closer.start();
        closer.join();
        assertEquals(4, tx.getLengthOfTransactionHandle());
        assertNull(tx.getTransactionHandle());
        assertEquals(-1, tx.getLengthOfTransactionHandle());
    }

    @Test
    void trackedStreamsAreClosedBeforeTheTransactionEnds() throws Exception {
        List<String> log = new ArrayList<>();
        for (String end : new String[] {"commit", "rollback", "close"}) {
            TxFileTransaction tx = TxFileTransaction.begin();
            Closeable stream = () -> log.add(end + ":closed while " + tx);
            Closeable untracked = () -> log.add("never");
            tx.track(stream);
            tx.track(untracked);
            tx.untrack(untracked);
            switch (end) {
                case "commit" -> tx.commit();
                case "rollback" -> tx.rollback();
                default -> { }
            }
            tx.close();
        }
        assertEquals(List.of("commit:closed while TxFileTransaction[active]",
                "rollback:closed while TxFileTransaction[active]",
                "close:closed while TxFileTransaction[active]"), log);
    }

    @Test
    void aStreamThatFailsToCloseStopsTheCommit() throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            tx.track(() -> {
                throw new java.io.IOException("flush failed");
            });
            assertEquals("flush failed", assertThrows(java.io.IOException.class, tx::commit).getMessage());
            // Nothing was committed: the transaction is rolled back, and says so.
            assertEquals(6704, assertThrows(TxFileException.class, tx::rollback).getErrorCode());
        }
    }
    // A transaction dropped without close() gives up its locks once it is collected, and what it
    // did is rolled back: another transaction can then take the name it had reserved.
    @Test
    void anAbandonedTransactionIsRolledBackWhenCollected(@TempDir Path root) throws Exception {
        File name = root.resolve("reserved").toFile();
        abandonWithReserved(name);
        boolean taken = false;
        try (TxFileTransaction other = TxFileTransaction.begin()) {
            // Collection is not on demand: ask a bounded number of times.
            for (int attempt = 0; attempt < 200 && !taken; attempt++) {
                System.gc();
                Thread.sleep(10);
                taken = Vellis.INSTANCE.mkdir(other, name);
            }
            assertTrue(taken, "the abandoned transaction still holds the name");
            other.rollback();
        }
        assertFalse(name.exists());
    }

    private static void abandonWithReserved(File name) throws Exception {
        TxFileTransaction tx = TxFileTransaction.begin();
        assertTrue(Vellis.INSTANCE.mkdir(tx, name));
        try (TxFileTransaction other = TxFileTransaction.begin()) {
            assertFalse(Vellis.INSTANCE.mkdir(other, name), "the name should be reserved");
        }
    }
}
