// Times Vellis's file-system natives side by side with the java.io and java.nio calls a program
// would make without a transaction, and prints each pair with its ratio and goal.
import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.channels.FileChannel;
import java.util.Arrays;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.Vellis;

public final class FsBench {
    private static final boolean QUICK = "1".equals(System.getenv("VELLIS_BENCH_QUICK"));
    private static final Vellis FS = new Vellis();

    private interface Timed {
        void run() throws Exception;
    }

    private interface Prepared {
        void prepare() throws Exception;
    }

    private static Path root;

    public static void main(String[] args) throws Exception {
        root = Files.createTempDirectory("vellis-bench-fs");
        try {
            System.out.printf("file-system natives against java.io/java.nio%s%n", QUICK ? " (quick pass)" : "");
            System.out.printf("%-44s %14s %14s %8s  %s%n", "case", "vellis", "baseline", "ratio", "goal");
            listing();
            copying();
            perCallChanges();
            queries();
        } finally {
            BenchFiles.removeTree(root);
        }
    }

    // ---- Timing ----

    // The median of `rounds` timings in nanoseconds, each after its untimed preparation.
    private static long median(int rounds, Prepared prepare, Timed body) throws Exception {
        long[] times = new long[rounds];
        for (int i = 0; i < rounds; i++) {
            prepare.prepare();
            long start = System.nanoTime();
            body.run();
            times[i] = System.nanoTime() - start;
        }
        Arrays.sort(times);
        return times[rounds / 2];
    }

    private static long median(int rounds, Timed body) throws Exception {
        return median(rounds, () -> {}, body);
    }

    private static void report(String name, double vellis, double baseline, String unit, String goal) {
        System.out.printf("%-44s %11.1f %-2s %11.1f %-2s %7.2fx  %s%n", name, vellis, unit, baseline, unit,
                vellis / baseline, goal);
    }

    // ---- Cases ----

    private static void listing() throws Exception {
        int count = QUICK ? 10_000 : 100_000;
        File dir = Files.createDirectory(root.resolve("list")).toFile();
        for (int i = 0; i < count; i++) {
            Files.createFile(dir.toPath().resolve(String.format("entry-%06d", i)));
        }
        int rounds = QUICK ? 3 : 7;
        long plain;
        long tx;
        try (TxFileTransaction t = TxFileTransaction.begin()) {
            BenchFiles.check(FS.list(t, dir).length == count, "listing length");
            tx = median(rounds, () -> FS.list(t, dir));
        }
        BenchFiles.check(dir.list().length == count, "File.list length");
        plain = median(rounds, () -> dir.list());
        report("list " + count + " entries (in a transaction)", tx / 1e6, plain / 1e6, "ms", "<= 1.5x");
    }

    private static void copying() throws Exception {
        int mib = QUICK ? 8 : 64;
        Path source = root.resolve("copy-source");
        byte[] block = new byte[1 << 20];
        new java.util.Random(1).nextBytes(block);
        try (FileChannel out = FileChannel.open(source, StandardOpenOption.CREATE, StandardOpenOption.WRITE)) {
            for (int i = 0; i < mib; i++) {
                out.write(java.nio.ByteBuffer.wrap(block));
            }
            out.force(true);
        }
        Path target = root.resolve("copy-target");
        int rounds = QUICK ? 3 : 5;
        Prepared clear = () -> Files.deleteIfExists(target);
        TxFileTransaction[] open = new TxFileTransaction[1];

        // The call alone: each round in a new transaction that is then rolled back.
        long txCall = median(rounds, () -> {
            if (open[0] != null) {
                open[0].close();
            }
            open[0] = TxFileTransaction.begin();
        }, () -> BenchFiles.check(FS.copy(open[0], source.toFile(), target.toFile()), "copy"));
        open[0].close();
        long plainCall = median(rounds, clear, () -> Files.copy(source, target));
        report("copy " + mib + " MiB (the call)", txCall / 1e6, plainCall / 1e6, "ms", "<= 1.2x");

        long txDurable = median(rounds, clear, () -> {
            try (TxFileTransaction t = TxFileTransaction.begin()) {
                BenchFiles.check(FS.copy(t, source.toFile(), target.toFile()), "copy");
                t.commit();
            }
        });
        long plainDurable = median(rounds, clear, () -> {
            Files.copy(source, target);
            try (FileChannel c = FileChannel.open(target, StandardOpenOption.WRITE)) {
                c.force(true);
            }
        });
        report("copy " + mib + " MiB + commit / + fsync", txDurable / 1e6, plainDurable / 1e6, "ms", "<= 1.2x");
    }

    private static void perCallChanges() throws Exception {
        int calls = QUICK ? 30 : 200;
        File dir = Files.createDirectory(root.resolve("changes")).toFile();
        File[] a = new File[calls];
        File[] b = new File[calls];
        for (int i = 0; i < calls; i++) {
            a[i] = new File(dir, "a" + i);
            b[i] = new File(dir, "b" + i);
        }

        // Each kind in turn: create a[], rename a[] to b[], delete b[]; transacted, then plain.
        long txMkdir = perCall(calls, i -> FS.createDirectory(transaction(), a[i]));
        long txRename = perCall(calls, i -> FS.rename(transaction(), a[i], b[i]));
        long txDelete = perCall(calls, i -> FS.delete(transaction(), b[i]));
        long plainMkdir = timeEach(calls, i -> a[i].mkdir());
        long plainRename = timeEach(calls, i -> a[i].renameTo(b[i]));
        long plainDelete = timeEach(calls, i -> b[i].delete());
        report("createDirectory, one commit each", txMkdir / 1e3 / calls, plainMkdir / 1e3 / calls, "us", "report");
        report("rename, one commit each", txRename / 1e3 / calls, plainRename / 1e3 / calls, "us", "report");
        report("delete, one commit each", txDelete / 1e3 / calls, plainDelete / 1e3 / calls, "us", "report");

        // The same work batched: all calls of a kind in one transaction, one commit.
        long batch = timeOnce(() -> {
            try (TxFileTransaction t = TxFileTransaction.begin()) {
                for (int i = 0; i < calls; i++) {
                    BenchFiles.check(FS.createDirectory(t, a[i]), "batched mkdir");
                }
                for (int i = 0; i < calls; i++) {
                    BenchFiles.check(FS.rename(t, a[i], b[i]), "batched rename");
                }
                for (int i = 0; i < calls; i++) {
                    BenchFiles.check(FS.delete(t, b[i]), "batched delete");
                }
                t.commit();
            }
        });
        long plainBatch = timeOnce(() -> {
            for (int i = 0; i < calls; i++) {
                BenchFiles.check(a[i].mkdir(), "mkdir");
            }
            for (int i = 0; i < calls; i++) {
                BenchFiles.check(a[i].renameTo(b[i]), "rename");
            }
            for (int i = 0; i < calls; i++) {
                BenchFiles.check(b[i].delete(), "delete");
            }
        });
        report("mkdir+rename+delete, one commit for all", batch / 1e3 / (3.0 * calls),
                plainBatch / 1e3 / (3.0 * calls), "us", "report");
    }

    private interface Step {
        boolean run(int i) throws Exception;
    }

    private static TxFileTransaction current;

    private static TxFileTransaction transaction() {
        return current;
    }

    // Each call in a transaction of its own, begun, changed, committed and closed inside the timing.
    private static long perCall(int calls, Step step) throws Exception {
        long total = 0;
        for (int i = 0; i < calls; i++) {
            long start = System.nanoTime();
            try (TxFileTransaction t = TxFileTransaction.begin()) {
                current = t;
                BenchFiles.check(step.run(i), "transacted step " + i);
                t.commit();
            }
            total += System.nanoTime() - start;
        }
        current = null;
        return total;
    }

    private static long timeEach(int calls, Step step) throws Exception {
        long start = System.nanoTime();
        for (int i = 0; i < calls; i++) {
            BenchFiles.check(step.run(i), "plain step " + i);
        }
        return System.nanoTime() - start;
    }

    private static long timeOnce(Timed body) throws Exception {
        long start = System.nanoTime();
        body.run();
        return System.nanoTime() - start;
    }

    private static void queries() throws Exception {
        int files = QUICK ? 200 : 2000;
        int rounds = QUICK ? 5 : 20;
        File dir = Files.createDirectory(root.resolve("queries")).toFile();
        File[] f = new File[files];
        for (int i = 0; i < files; i++) {
            f[i] = new File(dir, "q" + i);
            Files.write(f[i].toPath(), new byte[i % 100]);
        }
        try (TxFileTransaction t = TxFileTransaction.begin()) {
            long[] sink = new long[1];
            long txAttrs = median(rounds, () -> {
                for (File x : f) sink[0] += FS.getBooleanAttributes(t, x);
            });
            long plainExists = median(rounds, () -> {
                for (File x : f) sink[0] += x.exists() ? 1 : 0;
            });
            report("getBooleanAttributes vs File.exists", txAttrs / (double) files, plainExists / (double) files,
                    "ns", "<= 2x");
            long txLength = median(rounds, () -> {
                for (File x : f) sink[0] += FS.getLength(t, x);
            });
            long plainLength = median(rounds, () -> {
                for (File x : f) sink[0] += x.length();
            });
            report("getLength vs File.length", txLength / (double) files, plainLength / (double) files, "ns",
                    "<= 2x");
            long txTime = median(rounds, () -> {
                for (File x : f) sink[0] += FS.getLastModified(t, x);
            });
            long plainTime = median(rounds, () -> {
                for (File x : f) sink[0] += x.lastModified();
            });
            report("getLastModified vs File.lastModified", txTime / (double) files, plainTime / (double) files,
                    "ns", "<= 2x");
            if (sink[0] == 42) {
                System.out.println();
            }
        }
    }
}
