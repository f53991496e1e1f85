// The buffered writer TxFiles hands out: its transaction flushes and closes it before it commits,
// so that text still in its buffer is committed and not lost.
// SPDX-License-Identifier: Apache-2.0
package org.corvane.txf;

import java.io.BufferedWriter;
import java.io.IOException;
import java.io.OutputStream;
import java.io.OutputStreamWriter;
import java.nio.charset.Charset;

final class FlushedWriter extends BufferedWriter {
    private final TxFileTransaction transaction;
    private final Tracked tracked;

    FlushedWriter(TxFileTransaction transaction, String path, OutputStream out, Charset charset) {
        super(new OutputStreamWriter(out, charset.newEncoder()));
        this.transaction = transaction;
        // Tracked after its stream: the transaction closes the newest first, so this one flushes
        // into the stream before the stream is reached.
        this.tracked = new Tracked(this, path, false);
        transaction.track(tracked);
    }

    @Override
    public void write(int c) throws IOException {
        try {
            super.write(c);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public void write(char[] cbuf, int off, int len) throws IOException {
        try {
            super.write(cbuf, off, len);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public void write(String s, int off, int len) throws IOException {
        try {
            super.write(s, off, len);
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public void flush() throws IOException {
        try {
            super.flush();
        } catch (IOException e) {
            throw tracked.afterEnd(e);
        }
    }

    @Override
    public void close() throws IOException {
        try {
            super.close();
        } finally {
            transaction.untrack(tracked);
        }
    }

    @Override
    public String toString() {
        return "BufferedWriter[" + tracked.path() + "]";
    }
}
