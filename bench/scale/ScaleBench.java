// Times what one transaction of 1,000, 10,000 and 100,000 entries costs per entry, beside the same
// work done with plain java.nio calls, and what such a transaction, held open, costs a second
// process of small transactions. Prints its figures as Markdown (run.sh writes them to docs/).
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.TxFiles;

public final class ScaleBench {
    private static final boolean QUICK = "1".equals(System.getenv("VELLIS_BENCH_QUICK"));
    // A size is left out when the sizes before it project it to take longer than this, so that a
    // tree whose cost per entry grows still finishes a run; the table says so.
    private static final double BUDGET_S = Long.getLong("bench.budgetSeconds", 120);
    private static final int SMALL_TRANSACTIONS = 1_000;

    private interface Work {
        void run(Path dir, int n) throws Exception;
    }

    private record Op(String name, Work prepare, Work vellis, Work nio) {}

    private static Path root;

    // The seconds a series' next size would take if the cost per entry grows on as it did
    // between its last two sizes.
    private static final class Projection {
        private int lastN, prevN;
        private double lastS, prevS;

        void add(int n, double seconds) {
            prevN = lastN;
            prevS = lastS;
            lastN = n;
            lastS = seconds;
        }

        double next(int n) {
            if (lastN == 0) return 0;
            double growth = prevN == 0 ? 1 : Math.max(1, (lastS / lastN) / (prevS / prevN));
            return lastS * n / lastN * growth;
        }

        String leftOut(int n) {
            return String.format("left out: %,d entries took %.0f s, which projects %.0f s", lastN, lastS, next(n));
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("small")) {
            System.out.println(smallTransactions(Path.of(args[1])));
            return;
        }
        if (args.length == 3 && args[0].equals("held")) {
            System.out.println(heldMemory(Path.of(args[1]), Integer.parseInt(args[2])));
            return;
        }
        int[] sizes = QUICK ? new int[] {1_000, 2_000, 4_000} : new int[] {1_000, 10_000, 100_000};
        int rounds = Integer.getInteger("bench.rounds", QUICK ? 1 : 3);
        root = Files.createTempDirectory(Path.of(System.getProperty("bench.dir", System.getProperty("java.io.tmpdir"))),
                "vellis-bench-scale");
        try {
            // The first size is the yardstick of the others: it must not carry the JIT's start.
            for (Op op : OPS) {
                timed(op, op.vellis(), sizes[0], 1);
                timed(op, op.nio(), sizes[0], 1);
            }
            growth(sizes, rounds);
            interference(QUICK ? new int[] {1_000, 4_000} : new int[] {1_000, 10_000, 100_000}, rounds);
        } finally {
            removeTree(root);
        }
    }

    // ---- One transaction of n entries ----

    private static String name(int i) {
        return "entry-" + i;
    }

    private static void fill(Path dir, int n) throws Exception {
        for (int i = 0; i < n; i++) {
            Files.writeString(dir.resolve(name(i)), "old");
        }
    }

    private static final Op[] OPS = {
        new Op("create", (d, n) -> {}, (d, n) -> inOne(tx -> {
            for (int i = 0; i < n; i++) TxFiles.writeString(tx, d.resolve(name(i)), "new");
        }), (d, n) -> {
            for (int i = 0; i < n; i++) Files.writeString(d.resolve(name(i)), "new");
        }),
        new Op("overwrite", ScaleBench::fill, (d, n) -> inOne(tx -> {
            for (int i = 0; i < n; i++) TxFiles.writeString(tx, d.resolve(name(i)), "new");
        }), (d, n) -> {
            for (int i = 0; i < n; i++) Files.writeString(d.resolve(name(i)), "new");
        }),
        new Op("rename", ScaleBench::fill, (d, n) -> inOne(tx -> {
            for (int i = 0; i < n; i++) TxFiles.move(tx, d.resolve(name(i)), d.resolve("moved-" + i));
        }), (d, n) -> {
            for (int i = 0; i < n; i++) Files.move(d.resolve(name(i)), d.resolve("moved-" + i));
        }),
        new Op("delete", ScaleBench::fill, (d, n) -> inOne(tx -> {
            for (int i = 0; i < n; i++) TxFiles.delete(tx, d.resolve(name(i)));
        }), (d, n) -> {
            for (int i = 0; i < n; i++) Files.delete(d.resolve(name(i)));
        }),
    };

    private interface Body {
        void run(TxFileTransaction tx) throws Exception;
    }

    private static void inOne(Body body) throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            body.run(tx);
            tx.commit();
        }
    }

    // The median time of `rounds` runs of work on n entries, each in a fresh folder made ready
    // untimed; -1 when the work was not run.
    private static long timed(Op op, Work work, int n, int rounds) throws Exception {
        long[] times = new long[rounds];
        for (int r = 0; r < rounds; r++) {
            Path dir = Files.createDirectory(root.resolve(op.name() + "-" + n + "-" + System.nanoTime()));
            op.prepare().run(dir, n);
            long start = System.nanoTime();
            work.run(dir, n);
            times[r] = System.nanoTime() - start;
            removeTree(dir);
        }
        Arrays.sort(times);
        return times[rounds / 2];
    }

    private static void growth(int[] sizes, int rounds) throws Exception {
        System.out.printf("## One transaction of n entries in one existing folder%n%n");
        System.out.printf("Each operation on n entries in one transaction, committed (TxFiles), beside the same calls "
                + "without a transaction (java.nio `Files`); time per entry, median of %d run%s; \"growth\" is the "
                + "time per entry against that of the first size.%n%n", rounds, rounds == 1 ? "" : "s");
        System.out.printf("| operation | entries | vellis µs/entry | growth | java.nio µs/entry | growth | vellis/nio |%n");
        System.out.printf("|---|---:|---:|---:|---:|---:|---:|%n");
        for (Op op : OPS) {
            double firstV = 0, firstN = 0;
            Projection projected = new Projection();
            for (int n : sizes) {
                if (projected.next(n) * rounds > BUDGET_S) {
                    System.out.printf("| %s | %,d | %s | | | | |%n", op.name(), n, projected.leftOut(n));
                    continue;
                }
                long v = timed(op, op.vellis(), n, rounds);
                long b = timed(op, op.nio(), n, rounds);
                projected.add(n, v / 1e9);
                double pv = v / 1e3 / n, pb = b / 1e3 / n;
                if (firstV == 0) {
                    firstV = pv;
                    firstN = pb;
                }
                System.out.printf("| %s | %,d | %.1f | %.2fx | %.1f | %.2fx | %.1fx |%n", op.name(), n, pv, pv / firstV,
                        pb, pb / firstN, pv / pb);
            }
        }
        System.out.println();
    }

    // ---- A second process beside a large transaction ----

    // 1,000 transactions of one new file each, in a folder of their own, after a few untimed
    // for the JIT: nanoseconds in all.
    private static long smallTransactions(Path dir) throws Exception {
        Files.createDirectories(dir);
        oneFileEach(dir, "warm-", SMALL_TRANSACTIONS / 5);
        long start = System.nanoTime();
        oneFileEach(dir, "", SMALL_TRANSACTIONS);
        return System.nanoTime() - start;
    }

    private static void oneFileEach(Path dir, String prefix, int count) throws Exception {
        for (int i = 0; i < count; i++) {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                TxFiles.writeString(tx, dir.resolve(prefix + name(i)), "small");
                tx.commit();
            }
        }
    }

    // Runs smallTransactions in a process of its own, as another program of the user would.
    private static long secondProcess(Path dir) throws Exception {
        long took = inProcess(List.of(), "small", dir.toString());
        removeTree(dir);
        return took;
    }

    // The number a run of this program in a process of its own prints.
    private static long inProcess(List<String> options, String... args) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(options);
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add("ScaleBench");
        command.addAll(List.of(args));
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes()).trim();
        if (p.waitFor() != 0) {
            throw new IllegalStateException("the process of its own failed: " + out);
        }
        return Long.parseLong(out);
    }

    // In a fresh process whose heap is of fixed size and touched from the start, so that what
    // grows is outside it (the engine's tables, chiefly): the resident growth per entry of a
    // transaction of n new files, staged.
    private static long heldMemory(Path dir, int n) throws Exception {
        Files.createDirectories(dir);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.writeString(tx, dir.resolve("warm"), "held");
            long before = residentBytes();
            for (int i = 0; i < n; i++) TxFiles.writeString(tx, dir.resolve(name(i)), "held");
            long grown = residentBytes() - before;
            tx.rollback();
            return grown / n;
        } finally {
            removeTree(dir);
        }
    }

    // What the process holds in memory.
    private static long residentBytes() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
            }
        }
        return 0;
    }

    private static long medianOf(long[] times) {
        Arrays.sort(times);
        return times[times.length / 2];
    }

    private static void interference(int[] sizes, int rounds) throws Exception {
        System.out.printf("## A second process beside a large transaction%n%n");
        System.out.printf("A second process runs %,d transactions of one new file each while this one holds a "
                + "transaction of n new files, staged and not committed, against the same with nobody else; "
                + "median of %d run%s.%n%n", SMALL_TRANSACTIONS, rounds, rounds == 1 ? "" : "s");
        System.out.printf("| held transaction | alone µs/transaction | beside it µs/transaction | ratio "
                + "| held: resident growth, bytes/entry |%n");
        System.out.printf("|---:|---:|---:|---:|---:|%n");
        Projection projected = new Projection();
        for (int n : sizes) {
            if (projected.next(n) * rounds > BUDGET_S) {
                System.out.printf("| %,d | %s to stage | | | |%n", n, projected.leftOut(n));
                continue;
            }
            long[] alone = new long[rounds], beside = new long[rounds], memory = new long[rounds];
            long staging = 0;
            for (int r = 0; r < rounds; r++) {
                alone[r] = secondProcess(root.resolve("alone"));
                Path held = Files.createDirectory(root.resolve("held-" + n + "-" + r));
                try (TxFileTransaction tx = TxFileTransaction.begin()) {
                    long start = System.nanoTime();
                    for (int i = 0; i < n; i++) TxFiles.writeString(tx, held.resolve(name(i)), "held");
                    staging = Math.max(staging, System.nanoTime() - start);
                    beside[r] = secondProcess(root.resolve("beside"));
                    tx.rollback();
                }
                removeTree(held);
                memory[r] = inProcess(List.of("-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch"), "held",
                        root.resolve("memory").toString(), Integer.toString(n));
            }
            projected.add(n, staging / 1e9);
            double a = medianOf(alone) / 1e3 / SMALL_TRANSACTIONS, b = medianOf(beside) / 1e3 / SMALL_TRANSACTIONS;
            System.out.printf("| %,d | %.1f | %.1f | %.2fx | %,d |%n", n, a, b, b / a, medianOf(memory));
        }
        System.out.println();
    }

    private static void removeTree(Path top) throws Exception {
        if (Files.exists(top)) BenchFiles.removeTree(top);
    }
}
