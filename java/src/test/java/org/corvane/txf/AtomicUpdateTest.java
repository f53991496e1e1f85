// The atomic update of a directory tree, watched from outside through plain java.io: before commit
// nobody outside sees anything but the old tree, after commit wholly the new one, after rollback
// wholly the old one again.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantReadWriteLock;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class AtomicUpdateTest {
    @TempDir
    File root;

    /**
     * Reads the whole tree again and again through plain java.io and records every view that is
     * not wholly the expected version. Each view is read under a read lock, so that the test can
     * stop it before commit without a view straddling the commit.
     */
    private static final class Watcher extends Thread {
        private final File root;
        private final int expected;
        final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
        final AtomicLong views = new AtomicLong();
        private final List<String> faults = new ArrayList<>();
        private volatile boolean stopped;

        Watcher(File root, int expected) {
            super("tree watcher");
            this.root = root;
            this.expected = expected;
            setDaemon(true);
        }

        @Override
        public void run() {
            while (!stopped) {
                lock.readLock().lock();
                try {
                    if (stopped) {
                        return;
                    }
                    look();
                    views.incrementAndGet();
                } finally {
                    lock.readLock().unlock();
                }
            }
        }

        private void look() {
            String[] names = TreeUpdate.visibleNames(root);
            String problem = null;
            if (!Arrays.equals(names, new String[] {TreeUpdate.TREE})) {
                problem = "the root holds " + Arrays.toString(names);
            } else {
                try {
                    Map<String, String> files = TreeUpdate.readPlain(new File(root, TreeUpdate.TREE));
                    int version = TreeUpdate.versionOf(files);
                    if (version != expected) {
                        problem = "the tree is version " + version + ": " + (files == null ? null : files.keySet());
                    }
                } catch (IOException e) {
                    problem = "the tree could not be read: " + e;
                }
            }
            if (problem != null) {
                synchronized (faults) {
                    if (faults.size() < 10) {
                        faults.add(problem);
                    }
                }
            }
        }

        /** Waits until a whole view has been taken that began after this call. */
        void awaitFreshView() throws InterruptedException {
            long target = views.get() + 2;
            for (int i = 0; i < 60_000 && views.get() < target; i++) {
                Thread.sleep(1);
            }
            if (views.get() < target) {
                fail("the watcher took no view for a minute");
            }
        }

        /** Stops the watcher between two views; no view runs after this returns. */
        void halt() throws InterruptedException {
            lock.writeLock().lock();
            try {
                stopped = true;
            } finally {
                lock.writeLock().unlock();
            }
            join(60_000);
        }

        List<String> faults() {
            synchronized (faults) {
                return new ArrayList<>(faults);
            }
        }
    }

    private static Map<String, String> readInTransaction(TxFileTransaction tx, File dir, String prefix,
            Map<String, String> into) throws IOException {
        String[] names = Vellis.INSTANCE.list(tx, dir);
        assertTrue(names != null, "cannot list " + dir + " in the transaction");
        for (String name : names) {
            File f = new File(dir, name);
            if (Vellis.INSTANCE.isDirectory(tx, f)) {
                readInTransaction(tx, f, prefix + name + "/", into);
            } else {
                try (InputStream in = new TxFileInputStream(tx, f)) {
                    into.put(prefix + name, new String(in.readAllBytes(), StandardCharsets.UTF_8));
                }
            }
        }
        return into;
    }

    @Test
    void outsidersSeeTheOldTreeUntilCommitAndThenWhollyTheNewOne() throws Exception {
        File tree = new File(root, TreeUpdate.TREE);
        TreeUpdate.writePlain(tree, 1);
        Watcher watcher = new Watcher(root, 1);
        watcher.start();
        List<String> steps = new ArrayList<>();
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TreeUpdate.update(tx, root, 2, step -> {
                steps.add(step);
                watcher.awaitFreshView();
            });
            assertEquals(TreeUpdate.expected(2), readInTransaction(tx, tree, "", new TreeMap<>()),
                    "the transaction sees its own new tree");
            watcher.halt();
            tx.commit();
        } finally {
            watcher.halt();
        }
        assertEquals(4, steps.size());
        assertEquals(List.of(), watcher.faults(), "what outsiders saw before commit");
        assertTrue(watcher.views.get() >= 8, "the watcher looked at every step");
        assertArrayEquals(new String[] {TreeUpdate.TREE}, TreeUpdate.visibleNames(root));
        assertEquals(2, TreeUpdate.versionOf(TreeUpdate.readPlain(tree)));
    }

    @Test
    void aHalfDoneUpdateRolledBackLeavesWhollyTheOldTree() throws Exception {
        File tree = new File(root, TreeUpdate.TREE);
        TreeUpdate.writePlain(tree, 1);
        Watcher watcher = new Watcher(root, 1);
        watcher.start();
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            IOException stop = assertThrows(IOException.class, () -> TreeUpdate.update(tx, root, 2, step -> {
                watcher.awaitFreshView();
                if (step.startsWith("renamed " + TreeUpdate.TREE)) {
                    throw new IOException("stopped on purpose after: " + step);
                }
            }));
            assertTrue(stop.getMessage().startsWith("stopped on purpose"), stop.getMessage());
            assertFalse(Vellis.INSTANCE.exists(tx, tree), "inside, the old tree has moved away");
            assertTrue(Vellis.INSTANCE.isDirectory(tx, new File(root, TreeUpdate.OLD)));
            tx.rollback();
            watcher.awaitFreshView();
        } finally {
            watcher.halt();
        }
        assertEquals(List.of(), watcher.faults(), "what outsiders saw, before and after the rollback");
        assertArrayEquals(new String[] {TreeUpdate.TREE}, TreeUpdate.visibleNames(root));
        assertEquals(1, TreeUpdate.versionOf(TreeUpdate.readPlain(tree)));
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertEquals(TreeUpdate.expected(1), readInTransaction(tx, tree, "", new TreeMap<>()),
                    "a new transaction sees the old tree too");
        }
    }
}
