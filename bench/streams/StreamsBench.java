// Throughput of transacted streams against the JDK's plain file streams, side by side: writing a
// new file, overwriting an existing one (both durable: commit against fsync) and reading.
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.util.Arrays;

import org.corvane.txf.TxFileInputStream;
import org.corvane.txf.TxFileOutputStream;
import org.corvane.txf.TxFileTransaction;

public final class StreamsBench {
    private static final int BUFFER = 64 * 1024;

    private interface Run {
        void run() throws IOException;
    }

    public static void main(String[] args) throws Exception {
        boolean quick = "1".equals(System.getenv("VELLIS_BENCH_QUICK"));
        long size = (quick ? 32L : 256L) << 20;
        int rounds = quick ? 1 : 5;
        File dir = new File(args.length > 0 ? args[0] : System.getProperty("java.io.tmpdir"));
        File work = Files.createTempDirectory(dir.toPath(), "vellis-bench-streams").toFile();
        byte[] buffer = new byte[BUFFER];
        Arrays.fill(buffer, (byte) 'x');
        File plain = new File(work, "plain.bin");
        File tx = new File(work, "tx.bin");
        try {
            System.out.printf("streams: %d MiB, %d KiB buffer, %d rounds; MiB/s of the best round (median)%n",
                    size >> 20, BUFFER >> 10, rounds);
            System.out.printf("%-26s %20s %20s %9s %9s%n", "case", "plain", "tx", "tx/plain", "(median)");

            report("write new file (durable)", size, rounds,
                    () -> { plain.delete(); writePlain(plain, buffer, size); },
                    () -> { tx.delete(); writeTx(tx, buffer, size); });
            // Both files exist from here on: each round replaces the whole content.
            report("overwrite file (durable)", size, rounds,
                    () -> writePlain(plain, buffer, size),
                    () -> writeTx(tx, buffer, size));
            report("read file", size, rounds,
                    () -> read(new FileInputStream(plain), buffer, size),
                    () -> {
                        try (TxFileTransaction t = TxFileTransaction.begin()) {
                            read(new TxFileInputStream(t, tx), buffer, size);
                            t.commit();
                        }
                    });
        } finally {
            plain.delete();
            tx.delete();
            work.delete();
        }
    }

    private static void writePlain(File f, byte[] buffer, long size) throws IOException {
        try (FileOutputStream out = new FileOutputStream(f)) {
            write(out, buffer, size);
            out.getFD().sync();
        }
    }

    private static void writeTx(File f, byte[] buffer, long size) throws IOException {
        try (TxFileTransaction t = TxFileTransaction.begin()) {
            try (OutputStream out = new TxFileOutputStream(t, f)) {
                write(out, buffer, size);
            }
            t.commit();
        }
    }

    private static void write(OutputStream out, byte[] buffer, long size) throws IOException {
        for (long done = 0; done < size; done += buffer.length) {
            out.write(buffer, 0, (int) Math.min(buffer.length, size - done));
        }
    }

    private static void read(InputStream in, byte[] buffer, long size) throws IOException {
        long total = 0;
        try (in) {
            for (int n; (n = in.read(buffer)) > 0; ) {
                total += n;
            }
        }
        if (total != size) {
            throw new IOException("read " + total + " bytes, expected " + size);
        }
    }

    // Alternates the two sides round by round so that neither gets the warmer cache or disk; the
    // durable cases wait on the disk, so the median is given beside the best.
    private static void report(String name, long size, int rounds, Run plain, Run tx) throws IOException {
        long[] plainTimes = new long[rounds];
        long[] txTimes = new long[rounds];
        for (int i = 0; i < rounds; i++) {
            plainTimes[i] = time(plain);
            txTimes[i] = time(tx);
        }
        Arrays.sort(plainTimes);
        Arrays.sort(txTimes);
        double plainBest = rate(size, plainTimes[0]);
        double txBest = rate(size, txTimes[0]);
        double plainMedian = rate(size, plainTimes[rounds / 2]);
        double txMedian = rate(size, txTimes[rounds / 2]);
        System.out.printf("%-26s %9.1f (%8.1f) %9.1f (%8.1f) %8.2fx (%6.2fx)%n", name, plainBest, plainMedian, txBest,
                txMedian, txBest / plainBest, txMedian / plainMedian);
    }

    private static long time(Run r) throws IOException {
        long start = System.nanoTime();
        r.run();
        return System.nanoTime() - start;
    }

    private static double rate(long bytes, long nanos) {
        return (bytes / 1048576.0) / (nanos / 1e9);
    }
}
