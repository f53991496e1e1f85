// A kernel transaction as Java holds it: the carrier of its handle, and the methods users call.
package org.corvane.txf;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.UUID;

/**
 * A kernel transaction: begin it, do file work in it through {@link TxFiles}, {@link Vellis} and
 * the transacted streams, then {@link #commit()} it, or {@link #rollback()} or {@link #close()} it
 * to discard everything it did.
 *
 * <pre>{@code
 * try (TxFileTransaction tx = TxFileTransaction.begin()) {
 *     TxFiles.writeString(tx, Path.of("out/report.txt"), "new figures\n");
 *     tx.commit();
 * }
 * }</pre>
 *
 * <p>Once it has been committed, rolled back or closed, every file operation in it throws a
 * {@link TxFileException} (6701, the transaction is not active), as do {@link #commit()} (6705
 * after a commit, 6704 otherwise) and {@link #rollback()}. The transaction remembers the streams
 * opened in it and closes those still open before it commits, rolls back or closes. A transaction
 * that becomes unreachable without being closed is rolled back when it is collected; close it
 * yourself to free its locks at once.
 *
 * <p>Thread safety: any thread may use a transaction, and several threads may work in one at
 * once; commit, rollback and close are serialised against each other.
 */
public final class TxFileTransaction implements AutoCloseable {
    private static final int ACTIVE = 0;
    private static final int COMMITTED = 1;
    private static final int ROLLED_BACK = 2;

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
    private volatile int outcome = ACTIVE;
    private volatile boolean closed;
    private volatile String id;
    private final Set<Closeable> streams = new LinkedHashSet<>();
    // Set once TxFiles moved something or copied a link as a link in this transaction: a link may
    // then stand at a name where the committed tree has none (TxFiles' queries look harder).
    volatile boolean mayHoldOwnLinks;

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
            Log.debug(() -> "a transaction that became unreachable without close() was given back; what it had not"
                    + " committed is rolled back");
        }
    }

    private final Abandoned abandoned = new Abandoned();
    private final Cleaner.Cleanable cleanable = CLEANER.register(this, abandoned);

    // Made by the library's begin, which then stores the handle; users call begin().
    TxFileTransaction() {}

    // ---- The carrier the library reads and writes (by these names and signatures) ----

    byte[] getTransactionHandle() {
        Carriage c = carriage;
        lastRead.set(c);
        return c.bytes();
    }

    int getLengthOfTransactionHandle() {
        Carriage c = lastRead.get();
        lastRead.remove();
        return (c != null ? c : carriage).length();
    }

    // Replaces the carriage and returns the array carried before.
    byte[] setTransactionHandle(byte[] bytes, int length) {
        synchronized (lock) {
            byte[] before = carriage.bytes();
            carriage = new Carriage(bytes, length);
            abandoned.carry(bytes, length);
            return before;
        }
    }

    // ---- For users ----

    /**
     * Begins a new kernel transaction.
     *
     * @return the transaction, active
     * @throws TxFileException when the system refuses a new transaction; on Linux also when the
     *     journal folder cannot be used, which the message names
     */
    public static TxFileTransaction begin() throws TxFileException {
        NativeLibrary.load();
        Failures.clearLastError();
        TxFileTransaction tx = KTM32.begin();
        if (tx == null) {
            throw Failures.cannotBegin();
        }
        return tx;
    }

    /**
     * Closes the streams opened in this transaction, then commits it: every change made in it
     * becomes visible to everyone at once, durably. When a stream fails to close, its data may be
     * incomplete: nothing is committed and the transaction stays active.
     *
     * @throws TxFileException when the commit fails (for instance 6800 when another transaction
     *     or program changed an entry this one changed; nothing is then applied, and on Linux the
     *     exception's {@link TxFileException#getPath() path} names that entry), or when the
     *     transaction has ended (6705 after a commit, 6704 after a rollback or a close). A failure
     *     after the commit point (112 for a full disk, 1117 for an I/O error) says that the
     *     transaction is committed: its outcome stands, and applying it is completed later
     *     (by the next transaction that begins or commits, or by recovery); until then a reader
     *     of what it still has to change gets the same failure
     * @throws IOException when a stream opened in the transaction fails to close
     */
    public void commit() throws IOException {
        synchronized (lock) {
            checkNotEnded("commit");
            IOException streamFailure = closeStreams("commit");
            if (streamFailure != null) {
                throw streamFailure;
            }
            int status = KTM32.commit(this);
            // Read before the second call below, which leaves a reason of its own.
            String failed = status != 0 ? Failures.lastFailurePath() : null;
            if (status != 0 && KTM32.commit(this) == WindowsErrors.ERROR_TRANSACTION_ALREADY_COMMITTED) {
                // Failed after its commit point: the outcome stands, asked again the transaction
                // says it is committed, and what is left of applying it is completed later.
                outcome = COMMITTED;
                throw new TxFileException("commit (the transaction is committed; what is not yet applied is completed later)",
                        status);
            }
            if (status != 0) {
                throw commitFailure(status, failed);
            }
            outcome = COMMITTED;
        }
    }

    /**
     * Closes the streams opened in this transaction, then rolls it back: nothing it did remains.
     *
     * @throws TxFileException when the transaction has ended (6705 after a commit, 6704 after a
     *     rollback or a close, or when its time-out rolled it back), or the system refuses
     */
    public void rollback() throws IOException {
        synchronized (lock) {
            checkNotEnded("rollback");
            closeStreams("rollback");
            outcome = ROLLED_BACK;
            check("rollback", KTM32.rollback(this));
        }
    }

    /**
     * Closes the streams, rolls the transaction back unless it was committed or rolled back, and
     * gives its handle back. A second close does nothing.
     *
     * @throws TxFileException when the system refuses the rollback
     */
    @Override
    public void close() throws IOException {
        synchronized (lock) {
            if (closed) {
                return;
            }
            closeStreams("close");
            int status = outcome == ACTIVE ? KTM32.rollback(this) : 0;
            if (outcome == ACTIVE) {
                outcome = ROLLED_BACK;
            }
            closed = true;
            KTM32.close(this);
            cleanable.clean();
            // A transaction that already ended (its time-out, a failed commit, or a commit through
            // KTM32 directly) needs no rollback.
            if (status != WindowsErrors.ERROR_TRANSACTION_ALREADY_ABORTED
                    && status != WindowsErrors.ERROR_TRANSACTION_ALREADY_COMMITTED) {
                check("rollback", status);
            }
        }
    }

    /**
     * The identifier that the transaction manager gave this transaction, as the library writes it:
     * the GUID's eleven fields in lowercase hexadecimal without leading zeros, joined by hyphens
     * (for instance {@code 1234567-89ab-cdef-0-11-22-33-44-55-66-77}). {@link #uuid()} gives the
     * same identifier as a {@link UUID}.
     *
     * @return the identifier text
     * @throws TxFileException when the transaction was closed before its identifier was read
     *     (6701), or the system cannot give it
     */
    public String id() throws TxFileException {
        String known = id;
        if (known != null) {
            return known;
        }
        if (closed) {
            throw new TxFileException("transaction identifier of a closed transaction",
                    WindowsErrors.ERROR_TRANSACTION_NOT_ACTIVE);
        }
        NativeLibrary.load();
        String text = KTM32.getTransactionId(this);
        if (text == null) {
            throw new TxFileException("cannot read the transaction identifier");
        }
        id = text;
        return text;
    }

    /**
     * The identifier that the transaction manager gave this transaction, as a UUID: its
     * {@code toString()} is the GUID's usual 8-4-4-4-12 form.
     *
     * @return the identifier
     * @throws TxFileException as {@link #id()}
     */
    public UUID uuid() throws TxFileException {
        return uuidOf(id());
    }

    // The library's text: Data1, Data2, Data3 and the eight bytes of Data4, in hexadecimal.
    static UUID uuidOf(String text) throws TxFileException {
        String[] parts = text.split("-", -1);
        if (parts.length != 11) {
            throw new TxFileException("not a transaction identifier: " + text);
        }
        try {
            long high = (Long.parseLong(parts[0], 16) << 32) | (Long.parseLong(parts[1], 16) << 16)
                    | Long.parseLong(parts[2], 16);
            long low = 0;
            for (int i = 3; i < 11; i++) {
                low = (low << 8) | Long.parseLong(parts[i], 16);
            }
            return new UUID(high, low);
        } catch (NumberFormatException e) {
            throw new TxFileException("not a transaction identifier: " + text);
        }
    }

    /**
     * A short text for logs: whether the transaction is active, committed, rolled back or closed.
     *
     * @return the text, for instance {@code TxFileTransaction[active]}
     */
    @Override
    public String toString() {
        String state = outcome == COMMITTED ? "committed" : outcome == ROLLED_BACK ? "rolled back" : "active";
        return "TxFileTransaction[" + (closed ? "closed, " + state : state) + "]";
    }

    // ---- For the other classes of the package ----

    /** Throws when file work on `path` in this transaction can no longer be done (6701). */
    void checkActive(String path) throws TxFileException {
        if (closed || outcome != ACTIVE) {
            String state = "the transaction is " + (closed ? "closed" : outcome == COMMITTED ? "committed" : "rolled back");
            throw TxFileException.about(path, WindowsErrors.ERROR_TRANSACTION_NOT_ACTIVE, state, null);
        }
    }

    private void checkNotEnded(String what) throws TxFileException {
        if (outcome == COMMITTED) {
            throw new TxFileException(what + " of a committed transaction",
                    WindowsErrors.ERROR_TRANSACTION_ALREADY_COMMITTED);
        }
        if (closed || outcome == ROLLED_BACK) {
            throw new TxFileException(what + " of a " + (closed ? "closed" : "rolled-back") + " transaction",
                    WindowsErrors.ERROR_TRANSACTION_ALREADY_ABORTED);
        }
    }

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
    private IOException closeStreams(String why) {
        List<Closeable> open;
        synchronized (streams) {
            open = new ArrayList<>(streams);
            streams.clear();
        }
        IOException first = null;
        for (Closeable s : open) {
            Log.debug(() -> "closing a stream still open at " + why + ": " + s);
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

    // A failed commit, naming the entry it is about where the library's own layer says: for a
    // conflict, the entry or folder that changed outside the transaction since it touched it.
    private static TxFileException commitFailure(int status, String path) {
        if (path == null) {
            return new TxFileException("commit", status);
        }
        boolean outside = status == WindowsErrors.ERROR_TRANSACTIONAL_CONFLICT;
        return TxFileException.about(path, status, outside ? "commit: changed outside the transaction" : "commit", null);
    }

    private static void check(String what, int status) throws TxFileException {
        if (status != 0) {
            throw new TxFileException(what, status);
        }
    }
}
