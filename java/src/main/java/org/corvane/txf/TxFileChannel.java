// A channel that reads and writes one file inside a transaction: the JDK's own channels of a
// reading and a writing stream on the staged file, behind one position.
package org.corvane.txf;

import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.ReadableByteChannel;
import java.nio.channels.WritableByteChannel;

// The library opens a file either for reading or for writing; both channels reach the same staged
// file, so every read sees every write before it. Reads and writes go by position, never through
// the descriptors' own offsets.
final class TxFileChannel extends FileChannel {
    private final FileInputStream in;
    private final FileOutputStream out;
    private final FileChannel reader;
    private final FileChannel writer;
    private final boolean append;
    private final TxFileTransaction tx;
    private long position;

    // Tracked as the streams are, so that the transaction's end closes this channel too.
    TxFileChannel(TxFileTransaction tx, FileInputStream in, FileOutputStream out, boolean append) {
        this.tx = tx;
        this.in = in;
        this.out = out;
        this.reader = in.getChannel();
        this.writer = out.getChannel();
        this.append = append;
        tx.track(this);
    }

    @Override
    public synchronized int read(ByteBuffer dst) throws IOException {
        ensureOpen();
        int n = reader.read(dst, position);
        if (n > 0) {
            position += n;
        }
        return n;
    }

    @Override
    public synchronized long read(ByteBuffer[] dsts, int offset, int length) throws IOException {
        long total = 0;
        for (int i = offset; i < offset + length; i++) {
            if (!dsts[i].hasRemaining()) {
                continue;
            }
            int n = read(dsts[i]);
            if (n < 0) {
                return total == 0 ? -1 : total;
            }
            total += n;
            if (dsts[i].hasRemaining()) {
                break;
            }
        }
        return total;
    }

    @Override
    public synchronized int write(ByteBuffer src) throws IOException {
        ensureOpen();
        if (append) {
            position = writer.size();
        }
        int n = writer.write(src, position);
        position += n;
        return n;
    }

    @Override
    public synchronized long write(ByteBuffer[] srcs, int offset, int length) throws IOException {
        long total = 0;
        for (int i = offset; i < offset + length; i++) {
            total += write(srcs[i]);
        }
        return total;
    }

    @Override
    public synchronized long position() throws IOException {
        ensureOpen();
        return append ? writer.size() : position;
    }

    @Override
    public synchronized FileChannel position(long newPosition) throws IOException {
        ensureOpen();
        if (newPosition < 0) {
            throw new IllegalArgumentException("negative position");
        }
        position = newPosition;
        return this;
    }

    @Override
    public long size() throws IOException {
        ensureOpen();
        return writer.size();
    }

    @Override
    public synchronized FileChannel truncate(long size) throws IOException {
        ensureOpen();
        if (size < 0) {
            throw new IllegalArgumentException("negative size");
        }
        if (size < writer.size()) {
            writer.truncate(size);
        }
        position = Math.min(position, size);
        return this;
    }

    @Override
    public void force(boolean metaData) throws IOException {
        ensureOpen();
        writer.force(metaData);
    }

    @Override
    public long transferTo(long position, long count, WritableByteChannel target) throws IOException {
        ensureOpen();
        return reader.transferTo(position, count, target);
    }

    @Override
    public long transferFrom(ReadableByteChannel src, long position, long count) throws IOException {
        ensureOpen();
        return writer.transferFrom(src, position, count);
    }

    @Override
    public int read(ByteBuffer dst, long position) throws IOException {
        ensureOpen();
        return reader.read(dst, position);
    }

    @Override
    public int write(ByteBuffer src, long position) throws IOException {
        ensureOpen();
        return writer.write(src, position);
    }

    @Override
    public MappedByteBuffer map(MapMode mode, long position, long size) throws IOException {
        ensureOpen();
        if (mode != MapMode.READ_ONLY) {
            throw new UnsupportedOperationException("mapping a file for writing inside a transaction");
        }
        return reader.map(mode, position, size);
    }

    @Override
    public FileLock lock(long position, long size, boolean shared) throws IOException {
        ensureOpen();
        return (shared ? reader : writer).lock(position, size, shared);
    }

    @Override
    public FileLock tryLock(long position, long size, boolean shared) throws IOException {
        ensureOpen();
        return (shared ? reader : writer).tryLock(position, size, shared);
    }

    @Override
    protected void implCloseChannel() throws IOException {
        tx.untrack(this);
        try {
            in.close();
        } finally {
            out.close();
        }
    }

    private void ensureOpen() throws IOException {
        if (!isOpen()) {
            throw new java.nio.channels.ClosedChannelException();
        }
    }
}
