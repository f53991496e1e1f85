// Transacted streams as a user meets them: isolation from plain java.io, commit, rollback, append,
// the transaction closing its streams, and descriptors closed exactly once.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.FileInputStream;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Objects;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class StreamsTest {
    @TempDir
    File dir;

    private static void write(OutputStream out, String text) throws IOException {
        try (out) {
            out.write(text.getBytes(StandardCharsets.UTF_8));
        }
    }

    private static String read(InputStream in) throws IOException {
        try (in) {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
    }

    private static String plain(File f) throws IOException {
        return Files.readString(f.toPath(), StandardCharsets.UTF_8);
    }

    private static void plainWrite(File f, String text) throws IOException {
        Files.writeString(f.toPath(), text, StandardCharsets.UTF_8);
    }

    @Test
    void newFileIsSeenInsideTheTransactionOnlyUntilCommit() throws IOException {
        File f = new File(dir, "new.txt");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            write(new TxFileOutputStream(tx, f), "written in a transaction");
            assertFalse(f.exists(), "plain java.io must not see an uncommitted file");
            assertArrayEquals(new String[0], TreeUpdate.visibleNames(dir));
            assertEquals("written in a transaction", read(new TxFileInputStream(tx, f)));
            tx.commit();
        }
        assertEquals("written in a transaction", plain(f));
    }

    @Test
    void rollbackDiscardsNewFilesAndRestoresReplacedContent() throws IOException {
        File old = new File(dir, "old.txt");
        File fresh = new File(dir, "fresh.txt");
        plainWrite(old, "committed");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            write(new TxFileOutputStream(tx, old), "replaced");
            write(new TxFileOutputStream(tx, fresh), "made");
            assertEquals("replaced", read(new TxFileInputStream(tx, old)));
            assertEquals("committed", plain(old));
            tx.rollback();
        }
        assertEquals("committed", plain(old));
        assertFalse(fresh.exists());
    }

    @Test
    void outputTruncatesLikeFileOutputStream() throws IOException {
        File f = new File(dir, "f.txt");
        plainWrite(f, "a long committed content");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            write(new TxFileOutputStream(tx, f.getPath()), "short");
            tx.commit();
        }
        assertEquals("short", plain(f));
    }

    @Test
    void appendingWritesAtTheEndAndCreatesAMissingFile() throws IOException {
        File existing = new File(dir, "log.txt");
        File missing = new File(dir, "new-log.txt");
        plainWrite(existing, "one\n");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            write(new TxFileOutputStream(tx, existing, true), "two\n");
            write(new TxFileOutputStream(tx, existing, true), "three\n");
            write(new TxFileOutputStream(tx, missing, true), "first\n");
            write(new TxFileOutputStream(tx, missing, true), "second\n");
            assertEquals("one\n", plain(existing));
            assertFalse(missing.exists());
            tx.commit();
        }
        assertEquals("one\ntwo\nthree\n", plain(existing));
        assertEquals("first\nsecond\n", plain(missing));
    }

    @Test
    void updateInPlaceKeepsTheRestOfTheFile() throws IOException {
        File f = new File(dir, "ten.bin");
        plainWrite(f, "0123456789");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            write(TxFileOutputStream.forUpdate(tx, f), "AB");
            tx.commit();
        }
        assertEquals("AB23456789", plain(f));
    }

    @Test
    void failuresCarryTheSystemErrorCode() throws IOException {
        File missing = new File(dir, "missing.txt");
        File inMissingDir = new File(new File(dir, "no-such-dir"), "x.txt");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertOpenFails(2, missing, () -> new TxFileInputStream(tx, missing));
            assertOpenFails(2, missing, () -> TxFileOutputStream.forUpdate(tx, missing));
            assertOpenFails(3, inMissingDir, () -> new TxFileOutputStream(tx, inMissingDir));
            assertOpenFails(5, dir, () -> new TxFileOutputStream(tx, dir));
            assertThrows(NullPointerException.class, () -> new TxFileInputStream(tx, (File) null));
            assertThrows(NullPointerException.class, () -> new TxFileOutputStream(null, missing));
            assertFalse(missing.exists());
        }
    }

    // One line naming the path and the reason, the code, and the library's own exception as cause.
    static void assertOpenFails(int code, File file, org.junit.jupiter.api.function.Executable open) {
        TxFileNotFoundException e = assertThrows(TxFileNotFoundException.class, open);
        assertEquals(code, e.getErrorCode(), e.getMessage());
        assertEquals(file.getPath(), e.getPath());
        assertTrue(e.getMessage().startsWith(file.getPath() + ": "), e.getMessage());
        assertTrue(e.getMessage().endsWith("(Windows error " + code + ")"), e.getMessage());
        assertFalse(e.getMessage().contains("\n") || e.getMessage().contains("\r"), e.getMessage());
        assertTrue(e.getCause().getMessage().startsWith("system error( " + code + " : "), e.getCause().getMessage());
    }

    @Test
    void aFileBeingWrittenInOneTransactionCannotBeWrittenInAnother() throws IOException {
        File f = new File(dir, "contended.txt");
        plainWrite(f, "committed");
        try (TxFileTransaction first = TxFileTransaction.begin();
                TxFileTransaction second = TxFileTransaction.begin()) {
            OutputStream out = new TxFileOutputStream(first, f);
            assertOpenFails(32, f, () -> new TxFileOutputStream(second, f));
            write(out, "first wins");
            first.commit();
        }
        assertEquals("first wins", plain(f));
    }

    @Test
    void theTransactionClosesStreamsLeftOpen() throws IOException {
        File written = new File(dir, "w.txt");
        File read = new File(dir, "r.txt");
        plainWrite(read, "to read");
        OutputStream out;
        InputStream in;
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            out = new TxFileOutputStream(tx, written);
            out.write("before commit".getBytes(StandardCharsets.UTF_8));
            in = new TxFileInputStream(tx, read);
            tx.commit();
        }
        assertEquals("before commit", plain(written), "what was written before commit is committed");
        assertThrows(IOException.class, () -> out.write('x'));
        assertThrows(IOException.class, () -> in.read());
        out.close();
        in.close();

        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            OutputStream left = new TxFileOutputStream(tx, written, true);
            left.write("lost".getBytes(StandardCharsets.UTF_8));
            tx.rollback();
            assertThrows(IOException.class, () -> left.write('x'));
        }
        assertEquals("before commit", plain(written));

        TxFileTransaction abandoned = TxFileTransaction.begin();
        OutputStream forgotten = new TxFileOutputStream(abandoned, written);
        abandoned.close();
        assertThrows(IOException.class, () -> forgotten.write('x'));
        assertEquals("before commit", plain(written), "close without commit rolls back");
    }

    @Test
    void aStreamOnAnEndedTransactionDoesNotOpen() throws IOException {
        File f = new File(dir, "f.txt");
        plainWrite(f, "x");
        TxFileTransaction tx = TxFileTransaction.begin();
        tx.commit();
        assertEquals(6701, assertThrows(TxFileException.class, () -> new TxFileInputStream(tx, f)).getErrorCode());
        tx.close();
        assertEquals(6701, assertThrows(TxFileException.class, () -> new TxFileOutputStream(tx, f)).getErrorCode());
    }

    // A FIFO, as a device or a socket, takes part in no transaction: a writer would replace it
    // with a regular file, and a reader or a copy would wait for a writer that may never come.
    @Test
    void aFifoIsNeitherWrittenNorReadThroughATransaction() throws Exception {
        File fifo = new File(dir, "fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.getPath()).start().waitFor());
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            IOException refused = assertThrows(IOException.class, () -> new TxFileOutputStream(tx, fifo));
            assertTrue(refused.getMessage().endsWith("(Windows error 6832)"), refused.getMessage());
            FileNotFoundException unread =
                    assertThrows(FileNotFoundException.class, () -> new TxFileInputStream(tx, fifo));
            assertTrue(unread.getMessage().endsWith("(Windows error 6832)"), unread.getMessage());
            tx.commit();
        }
        assertTrue(fifo.exists());
        assertFalse(Files.isRegularFile(fifo.toPath()), "the FIFO became a regular file");
    }

    // ---- Descriptors: closed exactly once, by close or by the cleaner ----

    private static long descriptorsOn(File f) throws IOException {
        Path target = f.toPath().toRealPath();
        File[] fds = new File("/proc/self/fd").listFiles();
        if (fds == null) {
            return 0;
        }
        return Arrays.stream(fds)
                .map(fd -> {
                    try {
                        return Files.readSymbolicLink(fd.toPath());
                    } catch (IOException e) {
                        return null;
                    }
                })
                .filter(Objects::nonNull)
                .filter(target::equals)
                .count();
    }

    // Gives the cleaner its chance: bounded, and only ever waits for something that must happen.
    private static void collectUntil(java.util.function.BooleanSupplier done) throws InterruptedException {
        for (int i = 0; i < 500 && !done.getAsBoolean(); i++) {
            System.gc();
            Thread.sleep(20);
        }
    }

    private static void openAndForget(File f) throws IOException {
        TxFileTransaction tx = TxFileTransaction.begin();
        InputStream in = new TxFileInputStream(tx, f);
        assertEquals('s', in.read());
    }

    @Test
    void anUnreachableStreamLeftOpenIsClosedByTheCleaner() throws Exception {
        File f = new File(dir, "forgotten.txt");
        plainWrite(f, "some text");
        openAndForget(f);
        assertEquals(1, descriptorsOn(f), "the open stream holds one descriptor");
        collectUntil(() -> {
            try {
                return descriptorsOn(f) == 0;
            } catch (IOException e) {
                return false;
            }
        });
        assertEquals(0, descriptorsOn(f));
    }

    @Test
    void aClosedStreamsCleanerNeverClosesTheDescriptorNumberAgain() throws Exception {
        File mine = new File(dir, "mine.txt");
        File other = new File(dir, "other.txt");
        plainWrite(mine, "mine");
        plainWrite(other, "another file's content");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            InputStream in = new TxFileInputStream(tx, mine);
            in.close();
            in.close();
            // The number just freed is the lowest free one, which the next open takes.
            try (FileInputStream reused = new FileInputStream(other)) {
                WeakReference<InputStream> gone = new WeakReference<>(in);
                in = null;
                collectUntil(() -> gone.get() == null);
                assertEquals(null, gone.get());
                int[] rounds = {0};
                collectUntil(() -> ++rounds[0] > 10);
                assertEquals("another file's content", read(reused));
            }
        }
    }
}
