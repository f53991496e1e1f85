// A kernel transaction as Java holds it: the carrier of its handle, and the methods users call.
package org.corvane.txf;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

public final class TxFileTransaction implements AutoCloseable {
    private static final int ERROR_INVALID_HANDLE = 6;
    private static final int ERROR_TRANSACTION_ALREADY_ABORTED = 6704;
    private static final int ERROR_TRANSACTION_ALREADY_COMMITTED = 6705;

    // The carriage: the handle's bytes, least significant first, and how many of them count.
    private record Carriage(byte[] bytes, int length) {}

    private static final Carriage EMPTY = new Carriage(null, -1);

    private volatile Carriage carriage = EMPTY;
    // The library reads the bytes and then the length in two calls; each thread gets the length
    // of the carriage whose bytes it read, so a close on another thread in between cannot pair
    // the old bytes with the empty length.
    private final ThreadLocal<Carriage> lastRead = new ThreadLocal<>();

    // Guards the outcome. Streams have their own lock so that a stream closing itself on another
    // thread never waits for a commit that is closing it.
    private final Object lock = new Object();
    private volatile boolean ended;
    private final Set<Closeable> streams = new LinkedHashSet<>();

    // A transaction dropped without close() would keep its locks until its time-out, more than an
    // hour: when it becomes unreachable, a cleaner gives its handle back, which rolls back what was
    // not committed. The cleaner holds a copy of the carried bytes, never the transaction.
    private static final Cleaner CLEANER = Cleaner.create();

    private static final class Abandoned implements Runnable {
        private volatile byte[] bytes;
        private volatile int length = -1;

        void carry(byte[] newBytes, int newLength) {
            length = newLength;
            bytes = newBytes == null ? null : newBytes.clone();
        }

        @Override
        public void run() {
            byte[] b = bytes;
            if (b == null) {
                return;
            }
            bytes = null;
            TxFileTransaction standIn = new TxFileTransaction();
            standIn.setTransactionHandle(b, length);
            KTM32.close(standIn);
        }
    }

    private final Abandoned abandoned = new Abandoned();
    private final Cleaner.Cleanable cleanable = CLEANER.register(this, abandoned);

    /** Made by the library's begin; users call {@link #begin()}. */
    public TxFileTransaction() {}

    // ---- The carrier the library reads and writes ----

    public byte[] getTransactionHandle() {
        Carriage c = carriage;
        lastRead.set(c);
        return c.bytes();
    }

    public int getLengthOfTransactionHandle() {
        Carriage c = lastRead.get();
        lastRead.remove();
        return (c != null ? c : carriage).length();
    }

    /** Replaces the carriage and returns the array carried before. */
    public byte[] setTransactionHandle(byte[] bytes, int length) {
        synchronized (lock) {
            byte[] before = carriage.bytes();
            carriage = new Carriage(bytes, length);
            abandoned.carry(bytes, length);
            return before;
        }
    }

    // ---- For users ----

    /** Begins a new kernel transaction. */
    public static TxFileTransaction begin() throws TxFileException {
        TxFileTransaction tx = KTM32.begin();
        if (tx == null) {
            throw new TxFileException("cannot begin a kernel transaction");
        }
        return tx;
    }

    /**
     * Closes the streams opened in this transaction, then commits it. When a stream fails to
     * close, its data may be incomplete: nothing is committed and the transaction stays active.
     */
    public void commit() throws IOException {
        synchronized (lock) {
            IOException streamFailure = closeStreams();
            if (streamFailure != null) {
                throw streamFailure;
            }
            check("commit", KTM32.commit(this));
            ended = true;
        }
    }

    /** Closes the streams opened in this transaction, then rolls it back. */
    public void rollback() throws IOException {
        synchronized (lock) {
            closeStreams();
            check("rollback", KTM32.rollback(this));
            ended = true;
        }
    }

    /**
     * Closes the streams, rolls the transaction back unless it was committed or rolled back, and
     * gives its handle back. A second close does nothing.
     */
    @Override
    public void close() throws IOException {
        synchronized (lock) {
            if (carriage.bytes() == null) {
                return;
            }
            closeStreams();
            int status = ended ? 0 : KTM32.rollback(this);
            ended = true;
            KTM32.close(this);
            cleanable.clean();
            // A transaction that already ended (its time-out, a failed commit, or a commit through
            // KTM32 directly) needs no rollback.
            if (status != ERROR_TRANSACTION_ALREADY_ABORTED && status != ERROR_TRANSACTION_ALREADY_COMMITTED) {
                check("rollback", status);
            }
        }
    }

    /** The identifier that the transaction manager gave this transaction, as text. */
    public String id() throws TxFileException {
        String id = KTM32.getTransactionId(this);
        if (id == null) {
            if (carriage.bytes() == null) {
                throw new TxFileException("transaction identifier", ERROR_INVALID_HANDLE);
            }
            throw new TxFileException("cannot read the transaction identifier");
        }
        return id;
    }

    @Override
    public String toString() {
        return "TxFileTransaction[" + (carriage.bytes() == null ? "closed" : ended ? "ended" : "active") + "]";
    }

    // ---- For the stream classes ----

    /** Remembers a stream opened in this transaction, to close it before the transaction ends. */
    void track(Closeable stream) {
        synchronized (streams) {
            streams.add(stream);
        }
    }

    /** Forgets a stream that closed itself. */
    void untrack(Closeable stream) {
        synchronized (streams) {
            streams.remove(stream);
        }
    }

    // Closes every tracked stream outside the stream lock (a closing stream untracks itself);
    // returns the first failure after trying them all.
    private IOException closeStreams() {
        List<Closeable> open;
        synchronized (streams) {
            open = new ArrayList<>(streams);
            streams.clear();
        }
        IOException first = null;
        for (Closeable s : open) {
            try {
                s.close();
            } catch (IOException e) {
                if (first == null) {
                    first = e;
                } else {
                    first.addSuppressed(e);
                }
            }
        }
        return first;
    }

    private static void check(String what, int status) throws TxFileException {
        if (status != 0) {
            throw new TxFileException(what, status);
        }
    }
}
