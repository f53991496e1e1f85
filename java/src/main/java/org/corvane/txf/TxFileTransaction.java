// A kernel transaction as Java holds it: the carrier of its handle, and the methods users call.
package org.corvane.txf;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.UUID;
import java.util.WeakHashMap;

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
 * after a commit, 6704 otherwise) and {@link #rollback()}. A stream used after its transaction
 * ended throws an {@link IOException} that says which transaction and how it ended.
 *
 * <p>What commit closes: every stream, reader and writer the library handed out in this
 * transaction that is still open ({@link TxFileInputStream}, {@link TxFileOutputStream}, and what
 * {@link TxFiles} opens, its buffered readers and writers included), the writers flushed first.
 * What you must close yourself: any writer or buffer you put around such a stream (a
 * {@code PrintWriter}, a {@code BufferedOutputStream}, an {@code OutputStreamWriter}); the library
 * cannot see it, so what it still holds at commit is lost. An output stream still open at commit is
 * closed and named by its path in a WARNING of the {@code System.Logger} {@code org.corvane.txf}.
 *
 * <p>A transaction that becomes unreachable without being closed is rolled back when it is
 * collected; close it yourself to free its locks at once. Transactions still open when the JVM
 * exits normally are rolled back by a shutdown hook, so that nothing they staged is left behind.
 *
 * <p>Thread safety: any thread may use a transaction, and several threads may work in one at
 * once; commit, rollback and close are serialised against each other.
 */
public final class TxFileTransaction implements AutoCloseable {
    private static final int ACTIVE = 0;
    private static final int COMMITTED = 1;
    private static final int ROLLED_BACK = 2;

    // The carriage: the handle's bytes, least significant first, and how many of them count. A
    // plain class, not a record: Gradle 4 takes a jar with a record class for a malformed one.
    private static final class Carriage {
        private final byte[] bytes;
        private final int length;

        Carriage(byte[] bytes, int length) {
            this.bytes = bytes;
            this.length = length;
        }

        byte[] bytes() {
            return bytes;
        }

        int length() {
            return length;
        }
    }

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

    // Transactions still active, rolled back at a normal exit of the JVM: what they staged sits
    // beside the user's files and would stay there until some later begin() cleared it.
    private static final Set<TxFileTransaction> OPEN = Collections.newSetFromMap(new WeakHashMap<>());

    static {
        try {
            Runtime.getRuntime().addShutdownHook(new Thread(TxFileTransaction::rollBackAllOpen, "vellis-rollback"));
        } catch (IllegalStateException | SecurityException e) {
            // Already shutting down, or not allowed: collection and the next begin() clear up instead.
        }
    }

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
        // Emptied, not removed: the thread's entry stays for its next call, which then costs no
        // allocation.
        lastRead.set(null);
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
        synchronized (OPEN) {
            OPEN.add(tx);
        }
        return tx;
    }

    /**
     * Flushes and closes the streams, readers and writers the library handed out in this
     * transaction (see the class description for what you must close yourself), then commits it:
     * every change made in it becomes visible to everyone at once, durably. When one of them fails
     * to flush or close, its data may be incomplete: nothing is committed, the transaction is
     * rolled back, and the exception names the path.
     *
     * @throws TxFileException when the commit fails (for instance 6800 when another transaction
     *     or program changed an entry this one changed; nothing is then applied, and on Linux the
     *     exception's {@link TxFileException#getPath() path} names that entry), or when the
     *     transaction has ended (6705 after a commit, 6704 after a rollback or a close). A failure
     *     after the commit point (112 for a full disk, 1117 for an I/O error) says that the
     *     transaction is committed: its outcome stands, and applying it is completed later
     *     (by the next transaction that begins or commits, or by recovery); until then a reader
     *     of what it still has to change gets the same failure
     * @throws IOException when a stream opened in the transaction fails to flush or close; the
     *     transaction is then rolled back
     */
    public void commit() throws IOException {
        synchronized (lock) {
            checkNotEnded("commit");
            IOException streamFailure = closeStreams("commit");
            if (streamFailure != null) {
                outcome = ROLLED_BACK;
                forget();
                int status = KTM32.rollback(this);
                if (status != 0) {
                    streamFailure.addSuppressed(new TxFileException("rollback", status));
                }
                throw streamFailure;
            }
            int status = KTM32.commit(this);
            // Read before the second call below, which leaves a reason of its own.
            String failed = status != 0 ? Failures.lastFailurePath() : null;
            if (status != 0) {
                forget();
            }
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
            forget();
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
            forget();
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
            forget();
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

    /**
     * The transaction as a {@link java.nio.file.FileSystem}: {@link java.nio.file.Files} on its
     * paths works inside this transaction, so that any code taking a {@link java.nio.file.Path}
     * takes part in it. The same file system is given until it is closed; closing it does not end
     * the transaction.
     *
     * @return the file system of this transaction
     * @throws TxFileException when the transaction has ended
     */
    public TxFileSystem fileSystem() throws TxFileException {
        synchronized (lock) {
            checkActive("");
            if (fileSystem == null || !fileSystem.isOpenFor(this)) {
                fileSystem = TxFileSystemProvider.open(this);
            }
            return fileSystem;
        }
    }

    private TxFileSystem fileSystem;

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

    // Closes every tracked stream outside the stream lock, newest first, so that a writer the
    // library handed out flushes into its stream before that stream is reached (closing the writer
    // closes and untracks the stream); returns the first failure after trying them all.
    private IOException closeStreams(String why) {
        List<Closeable> open;
        synchronized (streams) {
            open = new ArrayList<>(streams);
        }
        String how = open.isEmpty() ? null : endedText(why);
        IOException first = null;
        for (int i = open.size() - 1; i >= 0; i--) {
            Closeable s = open.get(i);
            synchronized (streams) {
                if (!streams.remove(s)) {
                    continue;
                }
            }
            Tracked t = s instanceof Tracked tracked ? tracked : null;
            if (t != null && t.warnIfOpenAtCommit() && why.equals("commit")) {
                Log.warning(() -> t.path() + ": an output stream still open at commit is closed by the transaction;"
                        + " what a writer or buffer of yours around it still held is lost (close it before commit)");
            } else {
                Log.debug(() -> "closing a stream still open at " + why + ": " + (t != null ? t.path() : s));
            }
            try {
                if (t != null) {
                    t.closeAtEnd(how);
                } else {
                    s.close();
                }
            } catch (IOException e) {
                IOException named = t == null ? e : new IOException(t.path() + ": cannot be flushed or closed at " + why
                        + ": " + e.getMessage(), e);
                if (first == null) {
                    first = named;
                } else {
                    first.addSuppressed(named);
                }
            }
        }
        return first;
    }

    // How the transaction ends, as a stream used afterwards says it.
    private String endedText(String why) {
        String known = id;
        String name = "transaction" + (known != null ? " " + known : "");
        if (known == null) {
            String text = KTM32.getTransactionId(this);
            name = "transaction" + (text != null ? " " + text : "");
        }
        return name + " was " + (why.equals("commit") ? "committed" : why.equals("rollback") ? "rolled back" : "closed");
    }

    // No longer among the transactions a shutdown rolls back.
    private void forget() {
        synchronized (OPEN) {
            OPEN.remove(this);
        }
    }

    // At a normal exit: rolls back what is still active. Streams are not flushed: a transaction
    // left open was not meant to commit.
    private static void rollBackAllOpen() {
        List<TxFileTransaction> open;
        synchronized (OPEN) {
            open = new ArrayList<>(OPEN);
        }
        for (TxFileTransaction tx : open) {
            try {
                tx.close();
            } catch (IOException | RuntimeException | LinkageError e) {
                // The process is ending; what cannot be rolled back now goes at the next begin().
            }
        }
    }

    // A failed commit, naming the entry it is about where the library's own layer says: for a
    // conflict, the entry or folder that changed outside the transaction since it touched it.
    private static TxFileException commitFailure(int status, String path) {
        if (path == null) {
            return new TxFileException("commit", status);
        }
        if (status == WindowsErrors.ERROR_TRANSACTIONAL_CONFLICT) {
            return TxFileException.withPath(path + ": commit: changed outside the transaction since it was read, so"
                    + " nothing is committed: " + WindowsErrors.describe(status), path, status);
        }
        return TxFileException.about(path, status, "commit", null);
    }

    private static void check(String what, int status) throws TxFileException {
        if (status != 0) {
            throw new TxFileException(what, status);
        }
    }
}
