// An input stream over a file as one kernel transaction sees it. The library opens the file and
// fills the stream's descriptor; every read is the JDK's own.
package org.corvane.txf;

import java.io.Closeable;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.util.Objects;

/**
 * Reads a file inside a {@link TxFileTransaction}: it sees the transaction's own changes, and
 * nobody else's uncommitted ones. Every read is {@link FileInputStream}'s own. The transaction
 * closes the stream, if it is still open, before it commits, rolls back or closes; a stream that
 * becomes unreachable unclosed is closed too.
 *
 * <p>Thread safety: as {@link FileInputStream}; closing is safe from any thread.
 */
public class TxFileInputStream extends FileInputStream {
    static {
        NativeLibrary.tryLoad();
    }

    private final TxFileTransaction transaction;
    private final Tracked tracked;
    private final Owner owner;

    /**
     * Opens an existing file for reading inside the transaction.
     *
     * @param transaction the transaction to read in
     * @param file the file
     * @throws TxFileNotFoundException when the file cannot be opened (it is missing, a directory,
     *     ...); its message names the path and the reason, and it carries the Windows code
     * @throws TxFileException when the transaction has ended (6701)
     * @throws IOException when the stream cannot take the opened file
     * @throws NullPointerException when an argument is null
     */
    public TxFileInputStream(TxFileTransaction transaction, File file) throws IOException {
        this(transaction, file, new FileDescriptor());
    }

    /**
     * Opens the file of the given name; see {@link #TxFileInputStream(TxFileTransaction, File)}.
     *
     * @param transaction the transaction to read in
     * @param name the file's path
     * @throws IOException as {@link #TxFileInputStream(TxFileTransaction, File)}
     */
    public TxFileInputStream(TxFileTransaction transaction, String name) throws IOException {
        this(transaction, name != null ? new File(name) : null);
    }

    private TxFileInputStream(TxFileTransaction transaction, File file, FileDescriptor fd) throws IOException {
        super(fd);
        this.transaction = Objects.requireNonNull(transaction, "transaction");
        Objects.requireNonNull(file, "file");
        this.tracked = new Tracked(this, file.getPath(), false);
        NativeLibrary.load();
        transaction.checkActive(file.getPath());
        try {
            open(transaction, Vellis.INSTANCE, file);
        } catch (IOException e) {
            throw Failures.streamFailure(file, e);
        }
        owner = Owner.adopt(this, fd);
        owner.trackIn(transaction, tracked);
    }

    @Override
    public int read() throws IOException {
        try {
            return super.read();
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public int read(byte[] b) throws IOException {
        try {
            return super.read(b);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        try {
            return super.read(b, off, len);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public long skip(long n) throws IOException {
        try {
            return super.skip(n);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public int available() throws IOException {
        try {
            return super.available();
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    /**
     * The stream as a log line names it: its class and path.
     *
     * @return for instance {@code TxFileInputStream[out/report.txt]}
     */
    @Override
    public String toString() {
        return "TxFileInputStream[" + tracked.path() + "]";
    }

    /**
     * Closes the stream and its file, once; later calls do nothing.
     *
     * @throws IOException when closing the file fails
     */
    @Override
    public void close() throws IOException {
        try {
            super.close();
        } finally {
            owner.closed(tracked, transaction);
        }
    }

    private native void open(TxFileTransaction tx, Object host, File file) throws IOException;

    // The descriptor's handle as the open stored it, and a plain close of such a handle.
    private static native long storedHandle(FileDescriptor fd);

    private static native void closeStoredHandle(long handle);

    /**
     * Who closes a stream's file. The JDK's close does, once, when the stream is closed; when it
     * becomes unreachable unclosed, a cleaner does. The cleaner may hold neither the stream nor
     * its descriptor (the descriptor holds the stream), so it keeps the raw handle, and it is
     * disarmed before the stream can become unreachable after a close: exactly one of the two
     * ever closes the handle, so a reused handle value is never closed by mistake.
     */
    static final class Owner implements Runnable {
        private static final Cleaner CLEANER = Cleaner.create();

        private long handle;
        private Cleaner.Cleanable cleanable;

        private Owner(long handle) {
            this.handle = handle;
        }

        /** Takes charge of a stream whose descriptor the library has just filled. */
        static Owner adopt(Closeable stream, FileDescriptor fd) throws IOException {
            if (!fd.valid()) {
                // The library had nowhere to store what it opened, and has closed it again.
                throw new IOException("the stream's file descriptor was not filled");
            }
            Owner owner = new Owner(storedHandle(fd));
            owner.cleanable = CLEANER.register(stream, owner);
            return owner;
        }

        /** Has the transaction close the stream before it ends; on failure closes it now. */
        void trackIn(TxFileTransaction transaction, Closeable stream) {
            try {
                transaction.track(stream);
            } catch (RuntimeException e) {
                try {
                    stream.close();
                } catch (IOException suppressed) {
                    e.addSuppressed(suppressed);
                }
                throw e;
            }
        }

        /** The stream closed its descriptor (or tried to): the handle is no longer ours. */
        void closed(Closeable stream, TxFileTransaction transaction) {
            synchronized (this) {
                handle = -1;
            }
            cleanable.clean();
            transaction.untrack(stream);
            // Until here the stream must stay reachable, or the cleaner could close a handle the
            // JDK has just closed and the system may have given out again.
            Reference.reachabilityFence(stream);
        }

        @Override
        public void run() {
            long h;
            synchronized (this) {
                h = handle;
                handle = -1;
            }
            if (h != -1) {
                closeStoredHandle(h);
            }
        }
    }
}
