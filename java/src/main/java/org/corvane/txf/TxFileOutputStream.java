// An output stream to a file inside one kernel transaction. The library opens the file and fills
// the stream's descriptor; every write is the JDK's own, invisible to others until commit.
package org.corvane.txf;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.util.Objects;

/**
 * Writes a file inside a {@link TxFileTransaction}, as {@link FileOutputStream} does outside one:
 * a missing file is created, an existing one is truncated unless the stream appends, and an
 * appending stream writes every byte at the end. Nobody else sees what it writes before the
 * transaction commits. The transaction closes the stream, if it is still open, before it commits,
 * rolls back or closes; a stream that becomes unreachable unclosed is closed too.
 *
 * <p>Thread safety: as {@link FileOutputStream}; closing is safe from any thread.
 */
public class TxFileOutputStream extends FileOutputStream {
    static {
        NativeLibrary.tryLoad();
    }

    private final TxFileTransaction transaction;
    private final Tracked tracked;
    private final TxFileInputStream.Owner owner;

    /**
     * Creates or truncates the file; see {@link #TxFileOutputStream(TxFileTransaction, File, boolean)}.
     *
     * @param transaction the transaction to write in
     * @param file the file
     * @throws IOException as {@link #TxFileOutputStream(TxFileTransaction, File, boolean)}
     */
    public TxFileOutputStream(TxFileTransaction transaction, File file) throws IOException {
        this(transaction, file, false);
    }

    /**
     * Opens the file for writing inside the transaction: appending to it (creating it when
     * missing), or else creating or truncating it.
     *
     * @param transaction the transaction to write in
     * @param file the file
     * @param append true to write at the end, false to truncate first
     * @throws TxFileNotFoundException when the file cannot be opened (a directory, a missing
     *     directory on the path, a file another transaction is writing, no handle left, ...); its
     *     message names the path and the reason, and it carries the Windows code
     * @throws TxFileException when the transaction has ended (6701)
     * @throws IOException when the stream cannot take the opened file
     * @throws NullPointerException when an argument is null
     */
    public TxFileOutputStream(TxFileTransaction transaction, File file, boolean append) throws IOException {
        this(transaction, file, append ? APPEND : TRUNCATE, new FileDescriptor());
    }

    /**
     * Opens the file of the given name; see {@link #TxFileOutputStream(TxFileTransaction, File, boolean)}.
     *
     * @param transaction the transaction to write in
     * @param name the file's path
     * @param append true to write at the end, false to truncate first
     * @throws IOException as {@link #TxFileOutputStream(TxFileTransaction, File, boolean)}
     */
    public TxFileOutputStream(TxFileTransaction transaction, String name, boolean append) throws IOException {
        this(transaction, name != null ? new File(name) : null, append);
    }

    /**
     * Creates or truncates the file of the given name.
     *
     * @param transaction the transaction to write in
     * @param name the file's path
     * @throws IOException as {@link #TxFileOutputStream(TxFileTransaction, File, boolean)}
     */
    public TxFileOutputStream(TxFileTransaction transaction, String name) throws IOException {
        this(transaction, name, false);
    }

    /**
     * Opens an existing file for writing in place: its content and length stay as they are, and
     * writing starts at its first byte. Nothing is created.
     *
     * @param transaction the transaction to write in
     * @param file the file
     * @return the stream
     * @throws TxFileNotFoundException when the file is missing or cannot be opened
     * @throws IOException as for the constructors
     */
    public static TxFileOutputStream forUpdate(TxFileTransaction transaction, File file) throws IOException {
        return new TxFileOutputStream(transaction, file, UPDATE, new FileDescriptor());
    }

    private static final int TRUNCATE = 0;
    private static final int APPEND = 1;
    private static final int UPDATE = 2;

    private TxFileOutputStream(TxFileTransaction transaction, File file, int how, FileDescriptor fd)
            throws IOException {
        super(fd);
        this.transaction = Objects.requireNonNull(transaction, "transaction");
        Objects.requireNonNull(file, "file");
        this.tracked = new Tracked(this, file.getPath(), true);
        NativeLibrary.load();
        transaction.checkActive(file.getPath());
        Object host = Vellis.INSTANCE;
        try {
            if (how == APPEND) {
                // The append open finds existing files only; false here just means the file is there.
                Vellis.createFileExclusively(transaction, file.getPath());
                openAppend(transaction, host, file);
            } else if (how == UPDATE) {
                open(transaction, host, file);
            } else {
                openTruncate(transaction, host, file);
            }
        } catch (IOException e) {
            throw Failures.streamFailure(file, e);
        }
        owner = TxFileInputStream.Owner.adopt(this, fd);
        owner.trackIn(transaction, tracked);
    }

    @Override
    public void write(int b) throws IOException {
        try {
            super.write(b);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public void write(byte[] b) throws IOException {
        try {
            super.write(b);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
        try {
            super.write(b, off, len);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    /**
     * The stream as a log line names it: its class and path.
     *
     * @return for instance {@code TxFileOutputStream[out/report.txt]}
     */
    @Override
    public String toString() {
        return "TxFileOutputStream[" + tracked.path() + "]";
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

    // Opens an existing file for reading and writing in place, content and position untouched.
    private native void open(TxFileTransaction tx, Object host, File file) throws IOException;

    // Opens an existing file for writing at its end.
    private native void openAppend(TxFileTransaction tx, Object host, File file) throws IOException;

    // Creates the file or truncates it, without staging a copy of the content it discards.
    private native void openTruncate(TxFileTransaction tx, Object host, File file) throws IOException;
}
