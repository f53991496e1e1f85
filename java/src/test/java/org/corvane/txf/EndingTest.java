// What the end of a transaction does to the streams and writers the library handed out (flushed
// and closed at commit, named when left open, telling a later use how it ended), and to
// transactions still open when the JVM exits.
// SPDX-License-Identifier: Apache-2.0
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedWriter;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class EndingTest {
    @TempDir
    Path dir;

    // Run by the exit test in a child JVM: stages a file, a folder and an overwrite, then leaves.
    public static void main(String[] args) throws Exception {
        Path root = Path.of(args[0]);
        TxFileTransaction tx = TxFileTransaction.begin();
        TxFiles.writeString(tx, root.resolve("new.txt"), "staged\n");
        TxFiles.createDirectory(tx, root.resolve("folder"));
        TxFiles.writeString(tx, root.resolve("kept.txt"), "overwritten\n");
        TxFiles.newBufferedWriter(tx, root.resolve("buffered.txt")).write("never committed\n");
        System.out.println("staged");
        if (args.length > 1) {
            System.exit(3);
        }
    }

    private static List<LogRecord> warningsDuring(ThrowingRunnable body) throws Exception {
        List<LogRecord> records = new ArrayList<>();
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord r) {
                if (r.getLevel().intValue() >= Level.WARNING.intValue()) {
                    synchronized (records) {
                        records.add(r);
                    }
                }
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        Logger logger = Logger.getLogger("org.corvane.txf");
        logger.addHandler(handler);
        try {
            body.run();
        } finally {
            logger.removeHandler(handler);
        }
        return records;
    }

    private interface ThrowingRunnable {
        void run() throws Exception;
    }

    @Test
    void commitFlushesTheWritersTheLibraryHandedOut() throws Exception {
        Path utf8 = dir.resolve("utf8.txt");
        Path latin = dir.resolve("latin.txt");
        Path appended = Files.writeString(dir.resolve("appended.txt"), "first\n");
        List<LogRecord> warnings = warningsDuring(() -> {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                TxFiles.newBufferedWriter(tx, utf8).write("important data\n");
                TxFiles.newBufferedWriter(tx, latin, StandardCharsets.ISO_8859_1).write("caf\u00e9\n");
                BufferedWriter more = TxFiles.newBufferedWriter(tx, appended, java.nio.file.StandardOpenOption.APPEND);
                more.write("second\n");
                more.flush();
                more.write("third\n");
                tx.commit();
            }
        });
        assertEquals("important data\n", Files.readString(utf8));
        assertEquals("caf\u00e9\n", Files.readString(latin, StandardCharsets.ISO_8859_1));
        assertEquals("first\nsecond\nthird\n", Files.readString(appended));
        assertEquals(List.of(), warnings, "what the library flushes itself is no cause for a warning");
    }

    @Test
    void anOutputStreamLeftOpenAtCommitIsNamedInAWarning() throws Exception {
        Path wrapped = dir.resolve("wrapped.txt");
        Path closed = dir.resolve("closed.txt");
        List<LogRecord> warnings = warningsDuring(() -> {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                PrintWriter out = new PrintWriter(TxFiles.newOutputStream(tx, wrapped));
                out.print("held in the writer");
                try (PrintWriter done = new PrintWriter(TxFiles.newOutputStream(tx, closed))) {
                    done.print("flushed by close");
                }
                InputStream left = TxFiles.newInputStream(tx, closed);
                tx.commit();
                assertThrows(IOException.class, left::read);
            }
        });
        assertEquals("flushed by close", Files.readString(closed));
        assertEquals(1, warnings.size(), "one warning, for the output stream left open: " + warnings);
        String message = warnings.get(0).getMessage();
        assertTrue(message.startsWith(wrapped.toString() + ": ") && message.contains("close it before commit"), message);
    }

    @Test
    void aWriterThatFailsToFlushRollsTheCommitBack() throws Exception {
        Path staged = dir.resolve("staged.txt");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.writeString(tx, staged, "staged");
            // A writer whose flush fails, as one over a full disk would.
            Writer failing = TxFiles.newBufferedWriter(tx, dir.resolve("failing.txt"));
            failing.write("pending");
            tx.track(() -> {
                throw new IOException("flush failed");
            });
            IOException e = assertThrows(IOException.class, tx::commit);
            assertEquals("flush failed", e.getMessage());
            assertEquals(6704, assertThrows(TxFileException.class, tx::rollback).getErrorCode(),
                    "the failed commit rolled the transaction back");
            assertThrows(IOException.class, () -> failing.write("more"));
        }
        assertFalse(Files.exists(staged), "nothing of the transaction is committed");
        assertFalse(Files.exists(dir.resolve("failing.txt")));
    }

    @Test
    void aStreamUsedAfterItsTransactionEndedSaysWhichAndHow() throws Exception {
        Path file = Files.writeString(dir.resolve("f.txt"), "content");
        for (String end : new String[] {"committed", "rolled back", "closed"}) {
            TxFileTransaction tx = TxFileTransaction.begin();
            String id = tx.id();
            OutputStream out = TxFiles.newOutputStream(tx, dir.resolve("out.txt"));
            InputStream in = TxFiles.newInputStream(tx, file);
            Writer writer = TxFiles.newBufferedWriter(tx, dir.resolve("w.txt"));
            switch (end) {
                case "committed" -> tx.commit();
                case "rolled back" -> tx.rollback();
                default -> tx.close();
            }
            tx.close();
            String expected = ": the stream was closed when its transaction " + id + " was " + end;
            assertEquals(dir.resolve("out.txt") + expected + "; open a new one in an active transaction",
                    assertThrows(IOException.class, () -> out.write(1)).getMessage());
            assertEquals(file + expected + "; open a new one in an active transaction",
                    assertThrows(IOException.class, in::read).getMessage());
            assertTrue(assertThrows(IOException.class, () -> writer.write("x")).getMessage()
                    .startsWith(dir.resolve("w.txt") + expected), end);
        }
        // A stream its owner closed says what the JDK says: nothing ended under it.
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            OutputStream out = TxFiles.newOutputStream(tx, dir.resolve("out.txt"));
            out.close();
            assertFalse(assertThrows(IOException.class, () -> out.write(1)).getMessage().contains("transaction"));
        }
    }

    @Test
    void aNormalExitRollsBackWhatIsStillOpenAndLeavesNothingStaged() throws Exception {
        for (boolean exitCall : new boolean[] {false, true}) {
            Path root = Files.createDirectories(dir.resolve(exitCall ? "exit" : "return"));
            Files.writeString(root.resolve("kept.txt"), "committed\n");
            ChildJvm child = exitCall ? new ChildJvm(EndingTest.class, Map.of(), root.toString(), "exit")
                    : new ChildJvm(EndingTest.class, Map.of(), root.toString());
            child.await("staged");
            assertEquals(exitCall ? 3 : 0, child.end());
            try (Stream<Path> left = Files.list(root)) {
                assertEquals(List.of("kept.txt"), left.map(p -> p.getFileName().toString()).toList(),
                        "only the committed file is left");
            }
            assertEquals("committed\n", Files.readString(root.resolve("kept.txt")));
        }
    }
}
