// Several JVMs of one user share one engine: no reader through the library, in this JVM or
// another, ever sees a commit in part; locks hold between JVMs and die with their JVM; increments
// from two JVMs lose none; a committer killed in its replay is finished by the next reader.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class ProcessesTest {
    private static final int FILES = 50;
    private static final int SHARING_VIOLATION = 32;
    private static final int TRANSACTIONAL_CONFLICT = 6800;

    @TempDir
    File work;

    /** What a child JVM does: observe, hold, count or commit; see the tests. */
    public static void main(String[] args) throws Exception {
        File dir = new File(args[1]);
        switch (args[0]) {
            case "observe" -> {
                System.out.println("OBSERVING");
                System.out.flush();
                Observed o = observe(dir, Long.parseLong(args[2]), args.length > 3);
                System.out.println("OBSERVED " + o.passes + " " + o.torn + " " + o.last);
            }
            case "hold" -> {
                TxFileTransaction tx = TxFileTransaction.begin();
                new TxFileOutputStream(tx, new File(dir, "locked")).write('x');
                System.out.println("HOLDING");
                System.out.flush();
                Thread.sleep(Long.MAX_VALUE);
            }
            case "count" -> System.out.println("COUNTED " + increment(new File(dir, "counter"), Integer.parseInt(args[2])));
            case "commit" -> {
                writeVersion(dir, Integer.parseInt(args[2]));
                System.out.println("COMMITTED");
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    record Observed(long passes, long torn, int last) {}

    /** Replaces f0 ... f49 with the version in one transaction. */
    static void writeVersion(File dir, int version) throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            for (int i = 0; i < FILES; i++) {
                try (TxFileOutputStream out = new TxFileOutputStream(tx, new File(dir, "f" + i))) {
                    out.write(Integer.toString(version).getBytes(StandardCharsets.UTF_8));
                }
            }
            tx.commit();
        }
    }

    static int readVersion(File file, boolean plain) throws IOException {
        if (plain) {
            String text = Files.readString(file.toPath()).trim();
            return text.isEmpty() ? -1 : Integer.parseInt(text);
        }
        try (TxFileTransaction tx = TxFileTransaction.begin(); TxFileInputStream in = new TxFileInputStream(tx, file)) {
            return Integer.parseInt(new String(in.readAllBytes(), StandardCharsets.UTF_8).trim());
        }
    }

    /**
     * Reads f0 ... f49 in order, each in a transaction of its own, pass after pass, for the given
     * milliseconds. A pass is torn when a file read later shows an older version than one read
     * earlier: once one change of a commit is seen, all of it must be.
     */
    static Observed observe(File dir, long millis, boolean plain) throws IOException {
        long until = System.nanoTime() + millis * 1_000_000;
        long passes = 0;
        long torn = 0;
        int last = -1;
        while (System.nanoTime() < until) {
            int newest = -1;
            boolean tornPass = false;
            for (int i = 0; i < FILES; i++) {
                int v = readVersion(new File(dir, "f" + i), plain);
                tornPass |= v < newest;
                newest = Math.max(newest, v);
            }
            passes++;
            torn += tornPass ? 1 : 0;
            last = newest;
        }
        return new Observed(passes, torn, last);
    }

    /** Read-modify-write increments of the counter, each in its own transaction; the successes. */
    static int increment(File counter, int attempts) throws IOException {
        int successes = 0;
        for (int i = 0; i < attempts; i++) {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                int value;
                try (TxFileInputStream in = new TxFileInputStream(tx, counter)) {
                    value = Integer.parseInt(new String(in.readAllBytes(), StandardCharsets.UTF_8).trim());
                }
                try (TxFileOutputStream out = new TxFileOutputStream(tx, counter)) {
                    out.write(Integer.toString(value + 1).getBytes(StandardCharsets.UTF_8));
                }
                tx.commit();
                successes++;
            } catch (IOException e) {
                int code = codeOf(e);
                if (code != TRANSACTIONAL_CONFLICT && code != SHARING_VIOLATION) {
                    throw e;
                }
            }
        }
        return successes;
    }

    /** The Windows code a failure carries. */
    static int codeOf(IOException e) {
        try {
            return (Integer) e.getClass().getMethod("getErrorCode").invoke(e);
        } catch (ReflectiveOperationException notCarried) {
            String m = String.valueOf(e.getMessage());
            int at = m.indexOf("system error( ");
            return at < 0 ? -1 : Integer.parseInt(m.substring(at + 14, m.indexOf(' ', at + 14)));
        }
    }

    private File versionedFiles() throws IOException {
        File dir = new File(work, "files");
        assertTrue(dir.mkdir());
        for (int i = 0; i < FILES; i++) {
            Files.writeString(new File(dir, "f" + i).toPath(), "0");
        }
        return dir;
    }

    private static Observed observed(ChildJvm child) throws Exception {
        String[] words = child.await("OBSERVED").split(" ");
        assertEquals(0, child.end());
        return new Observed(Long.parseLong(words[1]), Long.parseLong(words[2]), Integer.parseInt(words[3]));
    }

    @Test
    void noReaderThroughTheLibrarySeesACommitInPart() throws Exception {
        File dir = versionedFiles();
        long millis = 3000;
        ChildJvm library = new ChildJvm(ProcessesTest.class, Map.of(), "observe", dir.getPath(), Long.toString(millis));
        ChildJvm plain = new ChildJvm(ProcessesTest.class, Map.of(), "observe", dir.getPath(), Long.toString(millis), "plain");
        library.await("OBSERVING");
        plain.await("OBSERVING");
        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<Throwable> writerFailed = new AtomicReference<>();
        int[] commits = {0};
        Thread writer = new Thread(() -> {
            try {
                while (!stop.get()) {
                    writeVersion(dir, ++commits[0]);
                }
            } catch (Throwable t) {
                writerFailed.set(t);
            }
        });
        writer.start();
        Observed here = observe(dir, millis, false);
        Observed there = observed(library);
        Observed outside = observed(plain);
        stop.set(true);
        writer.join();
        assertEquals(null, writerFailed.get());
        System.out.printf("torn passes over %d commits: this JVM %d of %d, another JVM %d of %d,"
                + " plain java.io (not promised) %d of %d%n", commits[0], here.torn, here.passes, there.torn,
                there.passes, outside.torn, outside.passes);
        assertTrue(commits[0] > 10 && here.passes > 10 && there.passes > 10, "too little happened to tell");
        assertEquals(0, here.torn, "torn passes in this JVM");
        assertEquals(0, there.torn, "torn passes in another JVM");
    }

    // A tree published by building it beside the live one and swapping by renames is never absent.
    @Test
    void aTreeSwappedByRenamesIsAlwaysThere() throws Exception {
        File site = new File(work, "site");
        File next = new File(work, "site.next");
        File old = new File(work, "site.old");
        assertTrue(site.mkdir());
        AtomicBoolean stop = new AtomicBoolean();
        long[] absent = {0, 0};
        Thread reader = new Thread(() -> {
            while (!stop.get()) {
                try (TxFileTransaction tx = TxFileTransaction.begin()) {
                    absent[0] += Vellis.INSTANCE.isDirectory(tx, site) ? 0 : 1;
                    absent[1]++;
                } catch (IOException e) {
                    absent[0] += 1_000_000;
                }
            }
        });
        reader.start();
        for (int i = 0; i < 100; i++) {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                assertTrue(Vellis.INSTANCE.mkdir(tx, next));
                assertTrue(Vellis.INSTANCE.createNewFile(tx, new File(next, "index" + i)));
                assertTrue(Vellis.INSTANCE.renameTo(tx, site, old));
                assertTrue(Vellis.INSTANCE.renameTo(tx, next, site));
                for (File f : Vellis.INSTANCE.listFiles(tx, old)) {
                    assertTrue(Vellis.INSTANCE.delete(tx, f));
                }
                assertTrue(Vellis.INSTANCE.delete(tx, old));
                tx.commit();
            }
        }
        stop.set(true);
        reader.join();
        assertTrue(absent[1] > 0);
        assertEquals(0, absent[0], "the site was absent in " + absent[0] + " of " + absent[1] + " looks");
    }

    @Test
    void aLockInAnotherJvmIsMetAndFreedWhenItDies() throws Exception {
        File locked = new File(work, "locked");
        Files.writeString(locked.toPath(), "committed");
        ChildJvm holder = new ChildJvm(ProcessesTest.class, Map.of(), "hold", work.getPath());
        holder.await("HOLDING");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            IOException e = assertThrows(IOException.class, () -> new TxFileOutputStream(tx, locked).close());
            assertEquals(SHARING_VIOLATION, codeOf(e), e.getMessage());
        }
        holder.kill();
        long killed = System.nanoTime();
        boolean free = false;
        while (!free && System.nanoTime() - killed < 1_000_000_000L) {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                new TxFileOutputStream(tx, locked).close();
                tx.commit();
                free = true;
            } catch (IOException stillHeld) {
                Thread.sleep(10);
            }
        }
        assertTrue(free, "the lock of a killed JVM is still held after a second");
    }

    @Test
    void incrementsFromTwoJvmsLoseNone() throws Exception {
        Files.writeString(new File(work, "counter").toPath(), "0");
        ChildJvm a = new ChildJvm(ProcessesTest.class, Map.of(), "count", work.getPath(), "150");
        ChildJvm b = new ChildJvm(ProcessesTest.class, Map.of(), "count", work.getPath(), "150");
        int successes = Integer.parseInt(a.await("COUNTED").split(" ")[1]) + Integer.parseInt(b.await("COUNTED").split(" ")[1]);
        assertEquals(0, a.end());
        assertEquals(0, b.end());
        assertTrue(successes > 0);
        assertEquals(Integer.toString(successes), Files.readString(new File(work, "counter").toPath()));
    }

    @Test
    void aCommitterKilledInItsReplayIsFinishedByTheNextReader() throws Exception {
        File dir = versionedFiles();
        ChildJvm reader = new ChildJvm(ProcessesTest.class, Map.of(), "observe", dir.getPath(), "3000");
        reader.await("OBSERVING");
        // Dies after half of the replay of its 50 replacements: two points come before the replay.
        ChildJvm committer = new ChildJvm(ProcessesTest.class, Map.of("VELLIS_TXFS_CRASH_AT", "27"), "commit",
                dir.getPath(), "1");
        assertEquals(77, committer.end());
        Observed o = observed(reader);
        assertEquals(0, o.torn, "torn passes while the commit was finished");
        assertEquals(1, o.last, "the reader went on with the finished commit");
        for (int i = 0; i < FILES; i++) {
            assertEquals(1, readVersion(new File(dir, "f" + i), true), "f" + i);
        }
        assertFalse(new File(dir, "f0").getName().isEmpty());
    }
}
