// What a transaction knows of a stream or writer it handed out: what to call it in a message, and
// how it ended, so that a use after the transaction closed it can say so.
// SPDX-License-Identifier: Apache-2.0
package org.corvane.txf;

import java.io.Closeable;
import java.io.IOException;

final class Tracked implements Closeable {
    private final Closeable stream;
    private final String path;
    private final boolean warnIfOpenAtCommit;
    // How the transaction ended when it closed the stream; null while it has not.
    private volatile String endedHow;

    /**
     * @param warnIfOpenAtCommit whether finding it open at commit is worth a warning: a raw output
     *     stream may have a writer or buffer of the user's around it, which nothing can flush
     */
    Tracked(Closeable stream, String path, boolean warnIfOpenAtCommit) {
        this.stream = stream;
        this.path = path;
        this.warnIfOpenAtCommit = warnIfOpenAtCommit;
    }

    String path() {
        return path;
    }

    Closeable stream() {
        return stream;
    }

    boolean warnIfOpenAtCommit() {
        return warnIfOpenAtCommit;
    }

    @Override
    public void close() throws IOException {
        stream.close();
    }

    /** Closes the stream because its transaction ends; `how` says how, for a later use. */
    void closeAtEnd(String how) throws IOException {
        endedHow = how;
        stream.close();
    }

    /**
     * For a failed use: when the transaction had closed the stream on ending, an exception saying
     * which transaction and how it ended; else the failure itself.
     */
    IOException afterEnd(IOException e) {
        String how = endedHow;
        if (how == null) {
            return e;
        }
        return new IOException(path + ": the stream was closed when its " + how
                + "; open a new one in an active transaction", e);
    }
}
