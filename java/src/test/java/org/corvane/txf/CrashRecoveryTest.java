// Crashes during commit: child JVMs update a tree atomically and are killed with SIGKILL at random
// moments of their commit; each next JVM's first transaction recovers, and the tree it then finds
// is always wholly the old version or wholly the new one.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class CrashRecoveryTest {
    private static final int RUNS = 30;

    @TempDir
    File work;

    /**
     * The child: recovers (its first transaction), reports the version it finds, then updates the
     * tree to the next version and commits, saying when the commit starts and when it returned.
     * With "check" it only recovers and reports.
     */
    public static void main(String[] args) throws Exception {
        File root = new File(args[0]);
        TxFileTransaction.begin().close();
        File tree = new File(root, TreeUpdate.TREE);
        int version = TreeUpdate.versionOf(TreeUpdate.readPlain(tree));
        String[] names = root.list();
        System.out.println("FOUND " + version + " " + String.join(",", names == null ? new String[0] : names));
        if (args.length > 1 && args[1].equals("check")) {
            return;
        }
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TreeUpdate.update(tx, root, version + 1, step -> {});
            System.out.println("COMMITTING");
            System.out.flush();
            tx.commit();
            System.out.println("COMMITTED");
            System.out.flush();
        }
    }

    /** A child JVM running main above on the root, journalling in `state`. */
    private static ChildJvm child(File state, File root, String... more) throws Exception {
        List<String> args = new ArrayList<>(List.of(root.getPath()));
        args.addAll(List.of(more));
        // Each run of this test journals apart from the user's own transactions.
        return new ChildJvm(CrashRecoveryTest.class, Map.of("XDG_STATE_HOME", state.getPath()),
                args.toArray(new String[0]));
    }

    private static int versionFound(String line) {
        return Integer.parseInt(line.split(" ")[1]);
    }

    @Test
    void aCommitKilledAtAnyMomentLeavesWhollyTheOldOrWhollyTheNewTree() throws Exception {
        File root = new File(work, "data");
        File state = new File(work, "state");
        TreeUpdate.writePlain(new File(root, TreeUpdate.TREE), 0);

        // One undisturbed run measures how long a commit takes, to aim the kills inside it.
        ChildJvm calibration = child(state, root);
        assertEquals(0, versionFound(calibration.await("FOUND")));
        calibration.await("COMMITTING");
        long start = System.nanoTime();
        calibration.await("COMMITTED");
        long commitNanos = Math.max(System.nanoTime() - start, 1_000_000);
        assertEquals(0, calibration.end());

        Random random = new Random(0x5EED);
        int version = 1;
        int killedBefore = 0;
        int killedAfter = 0;
        for (int run = 0; run <= RUNS; run++) {
            // This child's first transaction recovers from the last kill; what it then finds tells
            // whether that commit had reached its commit point.
            boolean last = run == RUNS;
            ChildJvm child = last ? child(state, root, "check") : child(state, root);
            String found = child.await("FOUND");
            int now = versionFound(found);
            if (run > 0) {
                assertTrue(now == version || now == version + 1,
                        "run " + run + ": after a kill the tree is " + found + ", expected version " + version
                                + " or " + (version + 1));
                if (now == version) {
                    killedBefore++;
                } else {
                    killedAfter++;
                }
            } else {
                assertEquals(version, now, found);
            }
            assertEquals("FOUND " + now + " " + TreeUpdate.TREE, found, "nothing but the tree is left");
            version = now;
            if (last) {
                assertEquals(0, child.end());
                break;
            }
            child.await("COMMITTING");
            // The parent hears of the commit late, so every other kill aims at its first half.
            double span = run % 2 == 0 ? 0.5 : 1.0;
            TimeUnit.NANOSECONDS.sleep((long) (random.nextDouble() * span * commitNanos));
            child.kill();
        }
        System.out.printf("crash test: %d kills before the commit point, %d after (commit takes %d us)%n",
                killedBefore, killedAfter, commitNanos / 1000);
        assertArrayEquals(new String[] {TreeUpdate.TREE}, root.list());
        assertEquals(version, TreeUpdate.versionOf(TreeUpdate.readPlain(new File(root, TreeUpdate.TREE))));
    }
}
