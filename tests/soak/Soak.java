// The soak: many transactions of mixed work in one JVM, with the process's descriptors, resident
// memory and JNI global references measured after a warm-up and at the end; any growth fails.
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.File;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;
import org.corvane.txf.TxFileInputStream;
import org.corvane.txf.TxFileOutputStream;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.Vellis;

public final class Soak {
    private static final Vellis FS = Vellis.INSTANCE;
    private static final int SLOTS = 16;

    public static void main(String[] args) throws Exception {
        int count = args.length > 0 ? Integer.parseInt(args[0]) : 100_000;
        Path root = Files.createTempDirectory(args.length > 1 ? Path.of(args[1]) : Path.of(System.getProperty("java.io.tmpdir")), "vellis-soak-");
        try {
            run(root, count);
        } finally {
            try (Stream<Path> walk = Files.walk(root)) {
                walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    static void run(Path root, int count) throws Exception {
        int warmUp = Math.min(5_000, count / 4);
        for (int i = 0; i < warmUp; i++) {
            oneTransaction(root, i);
        }
        Figures.now(root);  // the first measurement opens what measuring needs
        Figures start = Figures.now(root);
        long began = System.nanoTime();
        int half = warmUp + (count - warmUp) / 2;
        for (int i = warmUp; i < half; i++) {
            oneTransaction(root, i);
        }
        Figures middle = Figures.now(root);
        for (int i = half; i < count; i++) {
            oneTransaction(root, i);
        }
        double seconds = (System.nanoTime() - began) / 1e9;
        Figures end = Figures.now(root);
        System.out.printf("soak: %d transactions (%d after a warm-up of %d) in %.1f s%n", count, count - warmUp,
                warmUp, seconds);
        System.out.printf("                     start   middle      end%n");
        System.out.printf("  descriptors      %7d  %7d  %7d%n", start.descriptors, middle.descriptors, end.descriptors);
        System.out.printf("  resident KiB     %7d  %7d  %7d%n", start.residentKiB, middle.residentKiB, end.residentKiB);
        System.out.printf("  JNI global refs  %7d  %7d  %7d%n", start.globalRefs, middle.globalRefs, end.globalRefs);
        System.out.printf("  JNI local refs   %7d  %7d  %7d%n", start.localRefs, middle.localRefs, end.localRefs);
        // Descriptors and local references may not grow at all. The resident size drifts by some MB
        // while the JVM's own threads fragment the C heap (the JVM's tracked memory and the
        // library's heap both stay flat: see the native soak), so it is judged over the second
        // half alone and only catches a leak of 2 KiB a transaction or more.
        // The JVM itself now and then makes a global reference of its own once (a lazily started
        // thread, a compiled method), at most two in a run, and under load late enough to fall in
        // the second half: a leak grows with the transactions, so the whole run may add at most
        // those two, which a leak of one reference in 5,000 transactions already exceeds.
        long bound = Math.max(16 * 1024, 2L * (count - half));
        boolean flat = end.descriptors <= start.descriptors && end.globalRefs - start.globalRefs <= 2
                && end.localRefs <= start.localRefs
                && end.residentKiB - middle.residentKiB < bound;
        if (!flat) {
            System.out.println("  descriptors at the start: " + start.open);
            System.out.println("  descriptors at the end:   " + end.open);
            System.out.println("soak: FAILED, a resource grew");
            System.exit(1);
        }
        System.out.println("soak: flat");
    }

    // One transaction of mixed work; the mix turns with i so that every path comes round often.
    static void oneTransaction(Path root, int i) throws IOException {
        File dir = root.toFile();
        File file = new File(dir, "f" + (i % SLOTS));
        File other = new File(dir, "g" + (i % SLOTS));
        File sub = new File(dir, "d" + (i % SLOTS));
        TxFileTransaction tx = TxFileTransaction.begin();
        try {
            byte[] data = ("transaction " + i).getBytes(StandardCharsets.UTF_8);
            try (OutputStream out = new TxFileOutputStream(tx, file, i % 4 == 0)) {
                out.write(data);
            }
            try (InputStream in = new TxFileInputStream(tx, file)) {
                if (in.readAllBytes().length < data.length) {
                    throw new IllegalStateException("short read");
                }
            }
            FS.getBooleanAttributes(tx, file);
            FS.getLength(tx, file);
            FS.setLastModified(tx, file, 1_000_000_000_000L + i);
            FS.getLastModified(tx, file);
            FS.checkAccess(tx, file, Vellis.ACCESS_WRITE);
            switch (i % 6) {
                case 0:
                    FS.delete(tx, other);
                    FS.copy(tx, file, other);
                    break;
                case 1:
                    FS.delete(tx, other);
                    FS.rename(tx, file, other);
                    break;
                case 2:
                    if (!FS.createDirectory(tx, sub)) {
                        FS.delete(tx, sub);
                    }
                    break;
                case 3:
                    FS.setReadOnly(tx, file);
                    FS.setPermission(tx, file, Vellis.ACCESS_WRITE, true, false);
                    break;
                case 4:
                    Vellis.createFileExclusively(tx, file.getPath());
                    break;
                default:
                    FS.delete(tx, file);
                    break;
            }
            String[] names = FS.list(tx, dir);
            if (names == null) {
                throw new IllegalStateException("no listing");
            }
            if (i % 9 == 0) {
                // Failures build exceptions in the library: they must leave nothing behind either.
                try {
                    new TxFileInputStream(tx, new File(dir, "missing"));
                    throw new IllegalStateException("opened a missing file");
                } catch (FileNotFoundException expected) {
                    // as it should
                }
            }
            if (i % 13 == 0) {
                // A stream left open: the transaction closes it before it ends.
                new TxFileOutputStream(tx, new File(dir, "open" + (i % SLOTS))).write(i);
            }
            if (i % 5 == 0) {
                tx.rollback();
            } else if (i % 17 != 0) {
                tx.commit();
            }
        } finally {
            tx.close();  // rolls back the ones neither committed nor rolled back
        }
    }

    static final class Figures {
        long descriptors;
        long residentKiB;
        long globalRefs;
        long localRefs;
        java.util.List<String> open = new java.util.ArrayList<>();

        static Figures now(Path scratch) throws Exception {
            for (int k = 0; k < 3; k++) {
                System.gc();
                System.runFinalization();
            }
            Figures f = new Figures();
            try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
                fds.forEach(p -> {
                    try {
                        f.open.add(p.getFileName() + "=" + Files.readSymbolicLink(p));
                    } catch (IOException gone) {
                        // the listing's own descriptor
                    }
                });
            }
            f.descriptors = f.open.size();
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) {
                    f.residentKiB = Long.parseLong(line.replaceAll("[^0-9]", ""));
                }
            }
            long[] roots = jniRoots(scratch);
            f.globalRefs = roots[0];
            f.localRefs = roots[1];
            return f;
        }
    }

    // ---- JNI global references, as the JVM lists them in a heap dump ----

    // A heap dump of this process names every strong JNI global reference, and every live local
    // one of every thread, as a root of its own (HPROF sub-records ROOT JNI GLOBAL and ROOT JNI
    // LOCAL); counting those counts the references: {global, local}.
    static long[] jniRoots(Path scratch) throws Exception {
        Path dump = scratch.resolveSibling(scratch.getFileName() + ".hprof");
        Files.deleteIfExists(dump);
        com.sun.management.HotSpotDiagnosticMXBean bean =
                ManagementFactory.getPlatformMXBean(com.sun.management.HotSpotDiagnosticMXBean.class);
        bean.dumpHeap(dump.toString(), true);
        try (DataInputStream in = new DataInputStream(new java.io.BufferedInputStream(Files.newInputStream(dump), 1 << 16))) {
            return new HprofRoots(in).countJniRoots();
        } finally {
            Files.deleteIfExists(dump);
        }
    }

    static final class HprofRoots {
        private final DataInputStream in;
        private int idSize;

        HprofRoots(DataInputStream in) {
            this.in = in;
        }

        private long locals;

        long[] countJniRoots() throws IOException {
            while (in.readByte() != 0) {
                // the format's name, up to its terminator
            }
            idSize = in.readInt();
            in.readLong();
            long globals = 0;
            while (true) {
                int tag;
                try {
                    tag = in.readUnsignedByte();
                } catch (EOFException end) {
                    return new long[] {globals, locals};
                }
                in.readInt();
                long length = Integer.toUnsignedLong(in.readInt());
                if (tag == 0x0C || tag == 0x1C) {
                    globals += heapSegment(length);
                } else {
                    skip(length);
                }
            }
        }

        private long heapSegment(long length) throws IOException {
            long globals = 0;
            long end = length;
            long read = 0;
            while (read < end) {
                int sub = in.readUnsignedByte();
                read += 1;
                switch (sub) {
                    case 0x01: // ROOT JNI GLOBAL: object, reference
                        globals++;
                        read += skip(2L * idSize);
                        break;
                    case 0x02: // ROOT JNI LOCAL: object, thread, frame
                        locals++;
                        read += skip(idSize + 8L);
                        break;
                    case 0x03: // ROOT JAVA FRAME
                        read += skip(idSize + 8L);
                        break;
                    case 0x04: // ROOT NATIVE STACK
                    case 0x06: // ROOT THREAD BLOCK
                        read += skip(idSize + 4L);
                        break;
                    case 0x05: // ROOT STICKY CLASS
                    case 0x07: // ROOT MONITOR USED
                    case 0xFF: // ROOT UNKNOWN
                        read += skip(idSize);
                        break;
                    case 0x08: // ROOT THREAD OBJECT
                        read += skip(idSize + 8L);
                        break;
                    case 0x20:
                        read += classDump();
                        break;
                    case 0x21: { // INSTANCE DUMP
                        read += skip(idSize + 4L + idSize);
                        int n = in.readInt();
                        read += 4 + skip(n);
                        break;
                    }
                    case 0x22: { // OBJECT ARRAY DUMP
                        read += skip(idSize + 4L);
                        int n = in.readInt();
                        read += 4 + skip(idSize);
                        read += skip((long) n * idSize);
                        break;
                    }
                    case 0x23: { // PRIMITIVE ARRAY DUMP
                        read += skip(idSize + 4L);
                        int n = in.readInt();
                        int type = in.readUnsignedByte();
                        read += 5 + skip((long) n * size(type));
                        break;
                    }
                    default:
                        throw new IOException("heap dump: unknown sub-record 0x" + Integer.toHexString(sub));
                }
            }
            return globals;
        }

        private long classDump() throws IOException {
            long read = skip(idSize + 4L + 6L * idSize + 4);
            int constants = in.readUnsignedShort();
            read += 2;
            for (int k = 0; k < constants; k++) {
                read += skip(2);
                int type = in.readUnsignedByte();
                read += 1 + skip(size(type));
            }
            int statics = in.readUnsignedShort();
            read += 2;
            for (int k = 0; k < statics; k++) {
                read += skip(idSize);
                int type = in.readUnsignedByte();
                read += 1 + skip(size(type));
            }
            int fields = in.readUnsignedShort();
            read += 2 + skip(fields * (idSize + 1L));
            return read;
        }

        private int size(int type) {
            switch (type) {
                case 2:
                    return idSize; // object
                case 4: // boolean
                case 8: // byte
                    return 1;
                case 5: // char
                case 9: // short
                    return 2;
                case 6: // float
                case 10: // int
                    return 4;
                default:
                    return 8; // double, long
            }
        }

        private long skip(long n) throws IOException {
            long left = n;
            while (left > 0) {
                long s = in.skip(left);
                if (s <= 0) {
                    in.readByte();
                    s = 1;
                }
                left -= s;
            }
            return n;
        }
    }

    private Soak() {}
}
