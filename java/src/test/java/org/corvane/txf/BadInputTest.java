// Bad input through the public API: each case ends with a clear error (an exception that names
// the system error, or the API's failure result) and leaves the disk exactly as it was.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class BadInputTest {
    private static final Vellis FS = Vellis.INSTANCE;
    private static final String ORIGINAL = "original content";
    private static final String STAGED_LOOKALIKE = ".~vls.leftover";

    @TempDir
    Path dir;

    // ---- The fixture: a small tree whose every byte is compared before and after ----

    private void makeTree() throws IOException {
        Files.writeString(dir.resolve("file.txt"), ORIGINAL);
        Files.createDirectory(dir.resolve("sub"));
        Files.writeString(dir.resolve("sub/inner.txt"), "inner");
        // A name of the engine's staged form that the engine never made: it must stay untouched.
        Files.writeString(dir.resolve(STAGED_LOOKALIKE), "not ours");
    }

    /** Every entry below root: its kind and permissions, and a file's time and content. */
    static Map<String, String> snapshot(Path root) throws IOException {
        Map<String, String> out = new TreeMap<>();
        try (Stream<Path> walk = Files.walk(root)) {
            for (Path p : (Iterable<Path>) walk::iterator) {
                String key = root.relativize(p).toString();
                String perms = PosixFilePermissions.toString(Files.getPosixFilePermissions(p, LinkOption.NOFOLLOW_LINKS));
                out.put(key, Files.isDirectory(p) ? "dir " + perms
                        : "file " + perms + " " + Files.getLastModifiedTime(p).toMillis() + " "
                                + Files.readString(p, StandardCharsets.ISO_8859_1));
            }
        }
        return out;
    }

    // ---- What a case must give ----

    /** The Windows code an exception carries, from the library's message or TxFileException. */
    static int codeOf(Throwable t) {
        if (t instanceof IllegalStateException && t.getCause() instanceof TxFileException) {
            t = t.getCause();
        }
        if (t instanceof TxFileException) {
            return ((TxFileException) t).getErrorCode();
        }
        if (t instanceof TxFileNotFoundException) {
            return ((TxFileNotFoundException) t).getErrorCode();
        }
        Matcher m = Pattern.compile("system error\\( (-?\\d+) : ").matcher(String.valueOf(t.getMessage()));
        return m.find() ? Integer.parseInt(m.group(1)) : -1;
    }

    interface Action {
        Object run(Fixture f) throws Exception;
    }

    /** A thrown exception of a class with a code (or, for code -1, a message naming the argument), or a result. */
    static final class Outcome {
        final Class<? extends Throwable> thrown;
        final int code;
        final String names;
        final Object value;

        private Outcome(Class<? extends Throwable> thrown, int code, String names, Object value) {
            this.thrown = thrown;
            this.code = code;
            this.names = names;
            this.value = value;
        }

        static Outcome raises(Class<? extends Throwable> thrown, int code) {
            return new Outcome(thrown, code, null, null);
        }

        static Outcome npe(String argument) {
            return new Outcome(NullPointerException.class, -1, argument, null);
        }

        static Outcome gives(Object value) {
            return new Outcome(null, 0, null, value);
        }

        void check(String name, Action action, Fixture f) {
            if (thrown == null) {
                Object got;
                try {
                    got = action.run(f);
                } catch (Exception e) {
                    throw new AssertionError(name + ": expected " + value + ", threw " + e, e);
                }
                if (value instanceof Object[] || got instanceof Object[]) {
                    assertArrayEquals((Object[]) value, (Object[]) got, name);
                } else {
                    assertEquals(value, got, name);
                }
                return;
            }
            Throwable t = assertThrows(thrown, () -> action.run(f), name);
            assertEquals(thrown, t.getClass(), name + ": " + t);
            if (names != null) {
                assertEquals(names, t.getMessage(), name);
            } else {
                assertEquals(code, codeOf(t), name + ": " + t.getMessage());
            }
        }
    }

    enum End { ACTIVE, CLOSED, COMMITTED, ROLLED_BACK }

    /** The tree's folder and a transaction brought to the state the case needs. */
    static final class Fixture {
        final Path dir;
        final TxFileTransaction tx;

        Fixture(Path dir, TxFileTransaction tx) {
            this.dir = dir;
            this.tx = tx;
        }

        File file(String name) {
            return dir.resolve(name).toFile();
        }

        // As a string, so that names java.nio refuses (a NUL) get through to the library.
        String path(String name) {
            return dir + File.separator + name;
        }

        File withNul(String name) {
            return new File(dir.toFile(), name);
        }
    }

    static final int ERROR_FILE_NOT_FOUND = 2;
    static final int ERROR_PATH_NOT_FOUND = 3;
    static final int ERROR_ACCESS_DENIED = 5;
    static final int ERROR_INVALID_HANDLE = 6;
    static final int ERROR_DISK_FULL = 112;
    static final int ERROR_INVALID_NAME = 123;
    static final int ERROR_TRANSACTION_NOT_ACTIVE = 6701;
    static final int ERROR_TRANSACTION_ALREADY_ABORTED = 6704;
    static final int ERROR_TRANSACTION_ALREADY_COMMITTED = 6705;

    static Arguments row(String name, End end, Action action, Outcome outcome) {
        return Arguments.of(name, end, action, outcome);
    }

    static String longName() {
        return "n".repeat(256);
    }

    // A path far beyond PATH_MAX, made of names the file system allows one by one.
    static String longPath() {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < 40; i++) {
            b.append(i == 0 ? "" : "/").append("d".repeat(200));
        }
        return b.toString();
    }

    static Stream<Arguments> cases() {
        List<Arguments> rows = new ArrayList<>();
        Action write = f -> new TxFileOutputStream(f.tx, f.file("new.txt"));
        Action read = f -> new TxFileInputStream(f.tx, f.file("file.txt"));

        // No transaction.
        rows.add(row("null transaction: output stream", End.ACTIVE,
                f -> new TxFileOutputStream(null, f.file("new.txt")), Outcome.npe("transaction")));
        rows.add(row("null transaction: input stream", End.ACTIVE,
                f -> new TxFileInputStream(null, f.file("file.txt")), Outcome.npe("transaction")));
        rows.add(row("null transaction: createFileExclusively", End.ACTIVE,
                f -> Vellis.createFileExclusively(null, f.path("new.txt")), Outcome.gives(false)));
        rows.add(row("null transaction: mkdir", End.ACTIVE, f -> FS.createDirectory(null, f.file("newdir")),
                Outcome.gives(false)));
        rows.add(row("null transaction: delete", End.ACTIVE, f -> FS.delete(null, f.file("file.txt")),
                Outcome.gives(false)));
        rows.add(row("null transaction: rename", End.ACTIVE,
                f -> FS.rename(null, f.file("file.txt"), f.file("moved.txt")), Outcome.gives(false)));
        rows.add(row("null transaction: list", End.ACTIVE, f -> FS.list(null, f.dir.toFile()), Outcome.gives(null)));
        rows.add(row("null transaction: length", End.ACTIVE, f -> FS.getLength(null, f.file("file.txt")),
                Outcome.gives(0L)));

        // No file.
        rows.add(row("null file: output stream", End.ACTIVE, f -> new TxFileOutputStream(f.tx, (File) null),
                Outcome.npe("file")));
        rows.add(row("null file: input stream", End.ACTIVE, f -> new TxFileInputStream(f.tx, (File) null),
                Outcome.npe("file")));
        rows.add(row("null file: createFileExclusively", End.ACTIVE, f -> Vellis.createFileExclusively(f.tx, null),
                Outcome.gives(false)));
        rows.add(row("null file: mkdir", End.ACTIVE, f -> FS.createDirectory(f.tx, null), Outcome.gives(false)));
        rows.add(row("null file: delete", End.ACTIVE, f -> FS.delete(f.tx, null), Outcome.gives(false)));
        rows.add(row("null file: rename target", End.ACTIVE, f -> FS.rename(f.tx, f.file("file.txt"), null),
                Outcome.gives(false)));
        rows.add(row("null file: copy source", End.ACTIVE, f -> FS.copy(f.tx, null, f.file("copy.txt")),
                Outcome.gives(false)));
        rows.add(row("null file: list", End.ACTIVE, f -> FS.list(f.tx, null), Outcome.gives(null)));
        rows.add(row("null file: setLastModified", End.ACTIVE, f -> FS.setLastModified(f.tx, null, 0L),
                Outcome.gives(false)));

        // A transaction that has ended, each way.
        // A closed transaction that was not committed was rolled back by its close.
        Object[][] ends = {
            {End.CLOSED, ERROR_TRANSACTION_NOT_ACTIVE, ERROR_TRANSACTION_ALREADY_ABORTED,
                ERROR_TRANSACTION_ALREADY_ABORTED},
            {End.COMMITTED, ERROR_TRANSACTION_NOT_ACTIVE, ERROR_TRANSACTION_ALREADY_COMMITTED,
                ERROR_TRANSACTION_ALREADY_COMMITTED},
            {End.ROLLED_BACK, ERROR_TRANSACTION_NOT_ACTIVE, ERROR_TRANSACTION_ALREADY_ABORTED,
                ERROR_TRANSACTION_ALREADY_ABORTED},
        };
        for (Object[] e : ends) {
            End end = (End) e[0];
            int fileCode = (Integer) e[1];
            String what = end.name().toLowerCase().replace('_', ' ') + " transaction: ";
            rows.add(row(what + "output stream", end, write, Outcome.raises(TxFileException.class, fileCode)));
            rows.add(row(what + "input stream", end, read, Outcome.raises(TxFileException.class, fileCode)));
            rows.add(row(what + "TxFiles.exists", end, f -> TxFiles.exists(f.tx, f.dir.resolve("file.txt")),
                    Outcome.raises(IllegalStateException.class, fileCode)));
            rows.add(row(what + "Vellis.mkdir", end, f -> FS.mkdir(f.tx, f.file("newdir")),
                    Outcome.raises(TxFileException.class, fileCode)));
            rows.add(row(what + "mkdir", end, f -> FS.createDirectory(f.tx, f.file("newdir")), Outcome.gives(false)));
            rows.add(row(what + "delete", end, f -> FS.delete(f.tx, f.file("file.txt")), Outcome.gives(false)));
            rows.add(row(what + "rename", end, f -> FS.rename(f.tx, f.file("file.txt"), f.file("moved.txt")),
                    Outcome.gives(false)));
            rows.add(row(what + "copy", end, f -> FS.copy(f.tx, f.file("file.txt"), f.file("copy.txt")),
                    Outcome.gives(false)));
            rows.add(row(what + "list", end, f -> FS.list(f.tx, f.dir.toFile()), Outcome.gives(null)));
            rows.add(row(what + "setReadOnly", end, f -> FS.setReadOnly(f.tx, f.file("file.txt")),
                    Outcome.gives(false)));
            rows.add(row(what + "commit", end, f -> {
                f.tx.commit();
                return "committed";
            }, Outcome.raises(TxFileException.class, (Integer) e[2])));
            int rollbackCode = (Integer) e[3];
            rows.add(row(what + "rollback", end, f -> {
                f.tx.rollback();
                return "rolled back";
            }, Outcome.raises(TxFileException.class, rollbackCode)));
        }
        rows.add(row("closed transaction: createFileExclusively", End.CLOSED,
                f -> Vellis.createFileExclusively(f.tx, f.path("new.txt")), Outcome.gives(false)));
        rows.add(row("committed transaction: createFileExclusively", End.COMMITTED,
                f -> Vellis.createFileExclusively(f.tx, f.path("new.txt")),
                Outcome.raises(IOException.class, ERROR_TRANSACTION_NOT_ACTIVE)));
        rows.add(row("closed transaction: close again", End.CLOSED, f -> {
            f.tx.close();
            return "closed";
        }, Outcome.gives("closed")));

        // A NUL in a path would cut it short and name another entry.
        rows.add(row("NUL in path: output stream", End.ACTIVE, f -> new TxFileOutputStream(f.tx, f.withNul("file.txt\0.bak")),
                Outcome.raises(TxFileNotFoundException.class, ERROR_INVALID_NAME)));
        rows.add(row("NUL in path: input stream", End.ACTIVE, f -> new TxFileInputStream(f.tx, f.withNul("file.txt\0x")),
                Outcome.raises(TxFileNotFoundException.class, ERROR_INVALID_NAME)));
        rows.add(row("NUL in path: createFileExclusively", End.ACTIVE,
                f -> Vellis.createFileExclusively(f.tx, f.path("new\0.txt")), Outcome.gives(false)));
        rows.add(row("NUL in path: mkdir", End.ACTIVE, f -> FS.createDirectory(f.tx, f.withNul("sub\0dir")),
                Outcome.gives(false)));
        rows.add(row("NUL in path: delete", End.ACTIVE, f -> FS.delete(f.tx, f.withNul("file.txt\0")),
                Outcome.gives(false)));
        rows.add(row("NUL in path: rename target", End.ACTIVE,
                f -> FS.rename(f.tx, f.file("file.txt"), f.withNul("sub\0moved")), Outcome.gives(false)));

        // Longer than the file system allows: one name, and the whole path. The engine meets either
        // as a lookup that fails, which Windows reports for an over-long path too.
        rows.add(row("name too long: output stream", End.ACTIVE, f -> new TxFileOutputStream(f.tx, f.file(longName())),
                Outcome.raises(TxFileNotFoundException.class, ERROR_PATH_NOT_FOUND)));
        rows.add(row("name too long: mkdir", End.ACTIVE, f -> FS.createDirectory(f.tx, f.file(longName())),
                Outcome.gives(false)));
        rows.add(row("name too long: rename target", End.ACTIVE,
                f -> FS.rename(f.tx, f.file("file.txt"), f.file(longName())), Outcome.gives(false)));
        rows.add(row("path too long: output stream", End.ACTIVE, f -> new TxFileOutputStream(f.tx, f.file(longPath())),
                Outcome.raises(TxFileNotFoundException.class, ERROR_PATH_NOT_FOUND)));
        rows.add(row("path too long: createFileExclusively", End.ACTIVE,
                f -> Vellis.createFileExclusively(f.tx, f.path(longPath())),
                Outcome.raises(IOException.class, ERROR_PATH_NOT_FOUND)));

        // The engine's staged names are its own: never made, opened, listed or renamed to by a user.
        rows.add(row("staged name: output stream", End.ACTIVE, f -> new TxFileOutputStream(f.tx, f.file(".~vls.mine")),
                Outcome.raises(TxFileNotFoundException.class, ERROR_INVALID_NAME)));
        rows.add(row("staged name: input stream of one on disk", End.ACTIVE,
                f -> new TxFileInputStream(f.tx, f.file(STAGED_LOOKALIKE)),
                Outcome.raises(TxFileNotFoundException.class, ERROR_INVALID_NAME)));
        rows.add(row("staged name: createFileExclusively", End.ACTIVE,
                f -> Vellis.createFileExclusively(f.tx, f.path(".~vls.mine")),
                Outcome.raises(IOException.class, ERROR_INVALID_NAME)));
        rows.add(row("staged name: mkdir", End.ACTIVE, f -> FS.createDirectory(f.tx, f.file(".~vls.dir")),
                Outcome.gives(false)));
        rows.add(row("staged name: rename to", End.ACTIVE,
                f -> FS.rename(f.tx, f.file("file.txt"), f.file(".~vls.moved")), Outcome.gives(false)));
        rows.add(row("staged name: delete one on disk", End.ACTIVE, f -> FS.delete(f.tx, f.file(STAGED_LOOKALIKE)),
                Outcome.gives(false)));
        rows.add(row("staged name: not listed", End.ACTIVE, f -> sorted(FS.list(f.tx, f.dir.toFile())),
                Outcome.gives(new String[] {"file.txt", "sub"})));

        // A directory where a file is expected, and the reverse.
        rows.add(row("directory as file: output stream", End.ACTIVE, f -> new TxFileOutputStream(f.tx, f.file("sub")),
                Outcome.raises(TxFileNotFoundException.class, ERROR_ACCESS_DENIED)));
        rows.add(row("directory as file: appending stream", End.ACTIVE,
                f -> new TxFileOutputStream(f.tx, f.file("sub"), true),
                Outcome.raises(TxFileNotFoundException.class, ERROR_ACCESS_DENIED)));
        rows.add(row("directory as file: input stream", End.ACTIVE, f -> new TxFileInputStream(f.tx, f.file("sub")),
                Outcome.raises(TxFileNotFoundException.class, ERROR_ACCESS_DENIED)));
        rows.add(row("directory as file: copy source", End.ACTIVE, f -> FS.copy(f.tx, f.file("sub"), f.file("copy")),
                Outcome.gives(false)));
        rows.add(row("directory as file: createFileExclusively", End.ACTIVE,
                f -> Vellis.createFileExclusively(f.tx, f.path("sub")), Outcome.gives(false)));
        rows.add(row("file as directory: list", End.ACTIVE, f -> FS.list(f.tx, f.file("file.txt")), Outcome.gives(null)));
        rows.add(row("file as directory: mkdir over it", End.ACTIVE, f -> FS.createDirectory(f.tx, f.file("file.txt")),
                Outcome.gives(false)));
        rows.add(row("file as directory: output stream below it", End.ACTIVE,
                f -> new TxFileOutputStream(f.tx, f.file("file.txt/child")),
                Outcome.raises(TxFileNotFoundException.class, ERROR_PATH_NOT_FOUND)));
        rows.add(row("file as directory: mkdir below it", End.ACTIVE,
                f -> FS.createDirectory(f.tx, f.file("file.txt/child")), Outcome.gives(false)));
        rows.add(row("file as directory: copy into it", End.ACTIVE,
                f -> FS.copy(f.tx, f.file("sub/inner.txt"), f.file("file.txt/inner.txt")), Outcome.gives(false)));
        return rows.stream();
    }

    static String[] sorted(String[] names) {
        if (names != null) {
            Arrays.sort(names);
        }
        return names;
    }

    private TxFileTransaction transactionIn(End end) throws IOException {
        TxFileTransaction tx = TxFileTransaction.begin();
        switch (end) {
            case CLOSED:
                tx.close();
                break;
            case COMMITTED:
                tx.commit();
                break;
            case ROLLED_BACK:
                tx.rollback();
                break;
            default:
                break;
        }
        return tx;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void failsClearlyAndChangesNothing(String name, End end, Action action, Outcome outcome) throws Exception {
        makeTree();
        Map<String, String> before = snapshot(dir);
        TxFileTransaction tx = transactionIn(end);
        try {
            outcome.check(name, action, new Fixture(dir, tx));
            // Whatever the failed call left in the transaction is committed now: it must be nothing.
            if (end == End.ACTIVE) {
                tx.commit();
            }
        } finally {
            tx.close();
        }
        assertEquals(before, snapshot(dir), name + ": the disk changed");
    }

    // ---- Cases that need the machine's help ----

    /**
     * A parent directory without write permission, and an entry of another user: refused when
     * asked, as the commit could not carry them out. Root is not bound by permission bits, so as
     * root the checks run in a child JVM whose user is nobody.
     */
    @Test
    void readOnlyParentAndForeignEntry() throws Exception {
        Path ro = dir.resolve("ro");
        Path mine = dir.resolve("mine");
        Files.createDirectory(ro);
        Files.createDirectory(mine);
        Files.writeString(ro.resolve("kept.txt"), ORIGINAL);
        if (!isRoot()) {
            Files.setPosixFilePermissions(ro, PosixFilePermissions.fromString("r-xr-xr-x"));
            try {
                assertEquals("ok", permissionChecks(ro, mine, false));
            } finally {
                Files.setPosixFilePermissions(ro, PosixFilePermissions.fromString("rwxr-xr-x"));
            }
            return;
        }
        Path setpriv = Path.of("/usr/bin/setpriv");
        assumeTrue(Files.isExecutable(setpriv), "root, and no setpriv to drop privileges: permissions not tested");
        // The child's own folders belong to nobody; one file in them stays root's, readable only.
        Path state = dir.resolve("state");
        Files.createDirectory(state);
        Files.writeString(mine.resolve("roots.txt"), ORIGINAL);
        Files.setPosixFilePermissions(mine.resolve("roots.txt"), PosixFilePermissions.fromString("rw-r--r--"));
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        for (Path p : new Path[] {state, ro, ro.resolve("kept.txt"), mine}) {
            Files.setAttribute(p, "unix:uid", 65534);
            Files.setAttribute(p, "unix:gid", 65534);
        }
        Files.setPosixFilePermissions(ro, PosixFilePermissions.fromString("r-xr-xr-x"));
        Map<String, String> before = snapshot(ro);
        Map<String, String> beforeMine = snapshot(mine);
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder pb = new ProcessBuilder(setpriv.toString(), "--reuid=65534", "--regid=65534", "--clear-groups",
                java, "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", String.join(File.pathSeparator, codeOf(BadInputTest.class), codeOf(Vellis.class),
                        codeOf(org.junit.jupiter.api.Assertions.class)),
                BadInputTest.class.getName(), ro.toString(), mine.toString());
        pb.environment().put("XDG_STATE_HOME", state.toString());
        pb.environment().put("HOME", state.toString());
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "the child ends");
        assertEquals(0, p.exitValue(), output);
        assertTrue(output.contains("ok"), output);
        // -Xcheck:jni in the child too: the one warning allowed is the descriptor form of FindClass.
        for (String line : output.split("\n")) {
            assertTrue(!line.contains("WARNING") || line.contains("bad class descriptor"), output);
        }
        assertEquals(before, snapshot(ro));
        assertEquals(beforeMine, snapshot(mine));
        Files.setPosixFilePermissions(ro, PosixFilePermissions.fromString("rwxrwxrwx"));
    }

    /** The child of readOnlyParentAndForeignEntry: runs the checks and says "ok", or fails. */
    public static void main(String[] args) throws Exception {
        System.out.println(permissionChecks(Path.of(args[0]), Path.of(args[1]), true));
    }

    static String permissionChecks(Path ro, Path mine, boolean foreign) throws Exception {
        assertThrows(IOException.class, () -> Files.createFile(ro.resolve("probe")), "the parent is read-only");
        Map<String, String> before = snapshot(ro);
        Map<String, String> beforeMine = snapshot(mine);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Fixture f = new Fixture(ro, tx);
            Outcome.raises(TxFileNotFoundException.class, ERROR_ACCESS_DENIED)
                    .check("read-only parent: output stream", g -> new TxFileOutputStream(g.tx, g.file("new.txt")), f);
            Outcome.raises(TxFileNotFoundException.class, ERROR_ACCESS_DENIED).check(
                    "read-only parent: rewrite of a file in it", g -> new TxFileOutputStream(g.tx, g.file("kept.txt")), f);
            Outcome.raises(IOException.class, ERROR_ACCESS_DENIED).check(
                    "read-only parent: createFileExclusively", g -> Vellis.createFileExclusively(g.tx, g.path("new.txt")), f);
            Outcome.gives(false).check("read-only parent: mkdir", g -> FS.createDirectory(g.tx, g.file("d")), f);
            Outcome.gives(false).check("read-only parent: delete", g -> FS.delete(g.tx, g.file("kept.txt")), f);
            Outcome.gives(false).check("read-only parent: rename out",
                    g -> FS.rename(g.tx, g.file("kept.txt"), mine.resolve("moved.txt").toFile()), f);
            Outcome.gives(false).check("read-only parent: rename in",
                    g -> FS.rename(g.tx, mine.resolve("nothing").toFile(), g.file("moved.txt")), f);
            Outcome.gives(false).check("read-only parent: copy in",
                    g -> FS.copy(g.tx, g.file("kept.txt"), g.file("copy.txt")), f);
            // Reading stays possible.
            try (TxFileInputStream in = new TxFileInputStream(tx, ro.resolve("kept.txt").toFile())) {
                assertEquals(ORIGINAL, new String(in.readAllBytes(), StandardCharsets.UTF_8));
            }
            if (foreign) {
                Fixture m = new Fixture(mine, tx);
                Outcome.gives(false).check("another user's file: setReadOnly", g -> FS.setReadOnly(g.tx, g.file("roots.txt")), m);
                Outcome.gives(false).check("another user's file: setLastModified",
                        g -> FS.setLastModified(g.tx, g.file("roots.txt"), 86_400_000L), m);
            }
            tx.commit();
        }
        assertEquals(before, snapshot(ro), "the read-only folder changed");
        assertEquals(beforeMine, snapshot(mine), "another user's file changed");
        return "ok";
    }

    /**
     * A full disk: a small tmpfs of its own. Writing past its end fails with the system's error, and
     * after the rollback the file system holds what it held before, its space included.
     */
    @Test
    void fullDisk() throws Exception {
        Path mnt = dir.resolve("small");
        Files.createDirectory(mnt);
        assumeTrue(isRoot() && run("mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt.toString()) == 0,
                "no tmpfs can be mounted here (not root, or not allowed): full disk not tested");
        try {
            Files.writeString(mnt.resolve("file.txt"), ORIGINAL);
            Files.write(mnt.resolve("half.bin"), new byte[150 * 1024]);
            Map<String, String> before = snapshot(mnt);
            long freeBefore = Files.getFileStore(mnt).getUsableSpace();
            byte[] block = new byte[64 * 1024];
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                // A new file, and a rewrite of the existing one, each larger than the disk.
                for (String name : new String[] {"big.bin", "file.txt"}) {
                    IOException e = assertThrows(IOException.class, () -> {
                        try (OutputStream out = new TxFileOutputStream(tx, mnt.resolve(name).toFile())) {
                            for (int i = 0; i < 16; i++) {
                                out.write(block);
                            }
                        }
                    }, name);
                    assertNotNull(e.getMessage());
                }
                // A copy that does not fit fails as a whole.
                assertEquals(false, FS.copy(tx, mnt.resolve("half.bin").toFile(), mnt.resolve("copy.bin").toFile()));
                tx.rollback();
            }
            assertEquals(before, snapshot(mnt), "the full disk changed");
            assertEquals(freeBefore, Files.getFileStore(mnt).getUsableSpace(), "space was left taken");
        } finally {
            if (run("umount", mnt.toString()) != 0) {
                fail("cannot unmount " + mnt);
            }
        }
    }

    // The jar or folder a class was loaded from (the run's class path is the test launcher's).
    static String codeOf(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    static boolean isRoot() {
        return "root".equals(System.getProperty("user.name"));
    }

    static int run(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        p.getInputStream().readAllBytes();
        return p.waitFor();
    }
}
