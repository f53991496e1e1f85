// Times the query and listing natives against what a Java program writes without a transaction,
// in interleaved rounds (each round times both sides once, the figure is the median), and prints
// each pair with its ratio (one pair: Files on a transaction's paths against TxFiles); with
// -Dbench.tsv=1 it prints tab-separated lines for a script instead.
import java.io.File;
import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.TxFiles;
import org.corvane.txf.Vellis;

public final class QueryListBench {
    private static final boolean QUICK = "1".equals(System.getenv("VELLIS_BENCH_QUICK"));
    private static final boolean TSV = "1".equals(System.getProperty("bench.tsv"));
    private static final Vellis FS = new Vellis();
    private static long sink;

    private interface Body {
        long run() throws Exception;
    }

    private interface PerItem<T> {
        long of(T item) throws Exception;
    }

    // One row: the Vellis side and its baseline, each timed once per round, per item in ns.
    private static final class Row {
        final String name;
        final String goal;
        final int items;
        final Body vellis;
        final Body baseline;
        final long[] v;
        final long[] b;

        Row(String name, String goal, int items, int rounds, Body vellis, Body baseline) {
            this.name = name;
            this.goal = goal;
            this.items = items;
            this.vellis = vellis;
            this.baseline = baseline;
            this.v = new long[rounds];
            this.b = new long[rounds];
        }
    }

    public static void main(String[] args) throws Exception {
        Path root = Files.createTempDirectory("vellis-bench-ql");
        try (TxFileTransaction tx = TxFileTransaction.begin(); TxFileTransaction changed = TxFileTransaction.begin()) {
            // A transaction with a change of its own looks at every path through its view.
            TxFiles.writeString(changed, root.resolve("staged"), "staged");
            List<Row> rows = new ArrayList<>();
            int rounds = QUICK ? 5 : 15;
            queries(root, tx, changed, rows, rounds);
            for (int n : QUICK ? new int[] {1_000, 10_000} : new int[] {1_000, 10_000, 100_000}) {
                listings(root, tx, rows, n, QUICK ? 5 : (n >= 100_000 ? 7 : 11));
            }
            // Warm-up: one untimed pass of every row, so the JIT has compiled both sides.
            for (Row r : rows) {
                sink += r.vellis.run() + r.baseline.run();
            }
            int most = 0;
            for (Row r : rows) {
                most = Math.max(most, r.v.length);
            }
            for (int round = 0; round < most; round++) {
                for (Row r : rows) {
                    if (round >= r.v.length) {
                        continue;
                    }
                    // Alternate which side goes first, so neither always meets a colder cache.
                    if (round % 2 == 0) {
                        r.v[round] = time(r.vellis);
                        r.b[round] = time(r.baseline);
                    } else {
                        r.b[round] = time(r.baseline);
                        r.v[round] = time(r.vellis);
                    }
                }
            }
            print(rows);
        } finally {
            BenchFiles.removeTree(root);
        }
        if (sink == 42) {
            System.out.println();
        }
    }

    private static long time(Body body) throws Exception {
        long start = System.nanoTime();
        sink += body.run();
        return System.nanoTime() - start;
    }

    private static double median(long[] times, int items) {
        long[] sorted = times.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2] / (double) items;
    }

    private static void print(List<Row> rows) {
        if (!TSV) {
            System.out.printf("queries and listings, medians of interleaved rounds%s%n", QUICK ? " (quick pass)" : "");
            System.out.printf("%-58s %12s %12s %8s  %s%n", "case", "vellis", "baseline", "ratio", "goal");
        }
        for (Row r : rows) {
            double v = median(r.v, r.items);
            double b = median(r.b, r.items);
            if (TSV) {
                System.out.printf("%s\t%.1f\t%.1f\t%s%n", r.name, v, b, r.goal);
            } else {
                System.out.printf("%-58s %9.1f ns %9.1f ns %7.2fx  %s%n", r.name, v, b, v / b, r.goal);
            }
        }
    }

    // ---- Queries: one call per file over many files, per call ----

    private static void queries(Path root, TxFileTransaction tx, TxFileTransaction changed, List<Row> rows, int rounds)
            throws IOException {
        int count = QUICK ? 500 : 2_000;
        Path dir = Files.createDirectory(root.resolve("queries"));
        File[] files = new File[count];
        File[] dirs = new File[count];
        File[] refused = new File[count];
        for (int i = 0; i < count; i++) {
            files[i] = Files.write(dir.resolve("q" + i), new byte[i % 100]).toFile();
            dirs[i] = Files.createDirectory(dir.resolve("d" + i)).toFile();
            // A path that the natives refuse once they have pinned it: their JNI steps, nothing more.
            refused[i] = new File(dir.toString(), "n\0" + i);
        }
        rows.add(new Row("exists: getBooleanAttributes vs File.exists", "<= 1.8x", count, rounds,
                each(files, f -> FS.getBooleanAttributes(tx, f)), each(files, f -> f.exists() ? 1 : 0)));
        rows.add(new Row("isDirectory: getBooleanAttributes vs File.isDirectory", "<= 1.8x", count, rounds,
                each(dirs, f -> (FS.getBooleanAttributes(tx, f) & 4) != 0 ? 1 : 0),
                each(dirs, f -> f.isDirectory() ? 1 : 0)));
        rows.add(new Row("length: getLength vs File.length", "<= 1.8x", count, rounds,
                each(files, f -> FS.getLength(tx, f)), each(files, File::length)));
        rows.add(new Row("lastModified: getLastModified vs File.lastModified", "<= 1.8x", count, rounds,
                each(files, f -> FS.getLastModified(tx, f)), each(files, File::lastModified)));
        rows.add(new Row("exists, in a transaction with a change, vs File.exists", "<= 1.8x", count, rounds,
                each(files, f -> FS.getBooleanAttributes(changed, f)), each(files, f -> f.exists() ? 1 : 0)));
        rows.add(new Row("  of which the natives' JNI steps, vs File.exists", "report", count, rounds,
                each(refused, f -> FS.getBooleanAttributes(tx, f)), each(files, f -> f.exists() ? 1 : 0)));

        // What a user calls: the java.io.File habits, and TxFiles, with their state checks and
        // the reading of a failure's reason.
        Vellis v = Vellis.INSTANCE;
        rows.add(new Row("exists: Vellis.exists vs File.exists", "<= 2.2x", count, rounds,
                each(files, f -> v.exists(tx, f) ? 1 : 0), each(files, f -> f.exists() ? 1 : 0)));
        rows.add(new Row("isDirectory: Vellis.isDirectory vs File.isDirectory", "<= 2.2x", count, rounds,
                each(dirs, f -> v.isDirectory(tx, f) ? 1 : 0), each(dirs, f -> f.isDirectory() ? 1 : 0)));
        rows.add(new Row("length: Vellis.length vs File.length", "<= 2.2x", count, rounds,
                each(files, f -> v.length(tx, f)), each(files, File::length)));
        rows.add(new Row("lastModified: Vellis.lastModified vs File.lastModified", "<= 2.2x", count, rounds,
                each(files, f -> v.lastModified(tx, f)), each(files, File::lastModified)));
        Path[] filePaths = new Path[count];
        for (int i = 0; i < count; i++) {
            filePaths[i] = files[i].toPath();
        }
        rows.add(new Row("exists: TxFiles.exists vs File.exists", "<= 2.2x", count, rounds,
                each(filePaths, p -> TxFiles.exists(tx, p) ? 1 : 0), each(files, f -> f.exists() ? 1 : 0)));
        rows.add(new Row("size: TxFiles.size vs File.length", "<= 2.2x", count, rounds,
                each(filePaths, p -> TxFiles.size(tx, p)), each(files, File::length)));
        rows.add(new Row("lastModified: TxFiles.getLastModifiedTime vs File.lastModified", "report", count, rounds,
                each(filePaths, p -> TxFiles.getLastModifiedTime(tx, p).toMillis()), each(files, File::lastModified)));

        // The same question through Files on the transaction's file system, and through TxFiles.
        Path[] plain = new Path[count];
        Path[] inTx = new Path[count];
        Path[] missing = new Path[count];
        Path[] missingInTx = new Path[count];
        for (int i = 0; i < count; i++) {
            plain[i] = files[i].toPath();
            inTx[i] = tx.fileSystem().wrap(plain[i]);
            missing[i] = dir.resolve("m" + i);
            missingInTx[i] = tx.fileSystem().wrap(missing[i]);
        }
        rows.add(new Row("exists: Files.exists on a transaction's path vs TxFiles", "<= 1.2x", count, rounds,
                each(inTx, p -> Files.exists(p) ? 1 : 0), each(plain, p -> TxFiles.exists(tx, p) ? 1 : 0)));
        rows.add(new Row("size: Files.size on a transaction's path vs TxFiles", "report", count, rounds,
                each(inTx, Files::size), each(plain, p -> TxFiles.size(tx, p))));
        rows.add(new Row("  of a missing path, vs TxFiles", "report", count, rounds,
                each(missingInTx, p -> Files.exists(p) ? 1 : 0), each(missing, p -> TxFiles.exists(tx, p) ? 1 : 0)));
    }

    // One query over every file, its results summed so that no call can be dropped; both sides of a
    // row pay the same call through PerItem, so the ratio still compares the queries alone.
    private static <T> Body each(T[] over, PerItem<T> query) {
        return () -> {
            long s = 0;
            for (T item : over) {
                s += query.of(item);
            }
            return s;
        };
    }

    // ---- Listings: per entry ----

    private static void listings(Path root, TxFileTransaction tx, List<Row> rows, int n, int rounds)
            throws IOException {
        Path dir = Files.createDirectory(root.resolve("list-" + n));
        for (int i = 0; i < n; i++) {
            Files.createFile(dir.resolve(String.format("entry-%06d", i)));
        }
        File asFile = dir.toFile();
        Body vellis = () -> {
            String[] names = FS.list(tx, asFile);
            BenchFiles.check(names != null && names.length == n, "Vellis.list of " + n);
            return names.length;
        };
        rows.add(new Row("list " + n + " vs a directory stream + readAttributes", "<= 0.8x", n, rounds, vellis,
                () -> {
                    long s = 0;
                    try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir)) {
                        for (Path p : entries) {
                            BasicFileAttributes a =
                                    Files.readAttributes(p, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
                            s += a.size() + 1;
                        }
                    }
                    BenchFiles.check(s == n, "directory stream of " + n);
                    return s;
                }));
        rows.add(new Row("list " + n + " vs File.list()", "report", n, rounds, vellis, () -> {
            String[] names = asFile.list();
            BenchFiles.check(names != null && names.length == n, "File.list of " + n);
            return names.length;
        }));
    }
}
