// TxFiles: the java.nio.file.Files habits inside a transaction, and a table of its failures, each
// with the exception type and the path it must name, learned from the library's last-error value
// and, as on Windows where that value does not survive a call, from the transaction itself.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class TxFilesTest {
    @TempDir
    Path dir;

    @BeforeEach
    void tree() throws IOException {
        Files.writeString(dir.resolve("file.txt"), "content");
        Files.createDirectory(dir.resolve("sub"));
        Files.writeString(dir.resolve("sub/inner.txt"), "inner");
        Files.createDirectory(dir.resolve("empty"));
    }

    @AfterEach
    void learnFromLastErrorAgain() {
        Failures.ignoreLastError = false;
    }

    interface Call {
        void run(TxFileTransaction tx, Path dir) throws Exception;
    }

    /** Work of another transaction that the failing call meets, kept open during it. */
    interface Setup {
        AutoCloseable run(Path dir) throws Exception;
    }

    static Arguments row(String name, Setup setup, Call call, Class<? extends Exception> type, String path) {
        return Arguments.of(name, setup, call, type, path);
    }

    static Arguments named(String name, Setup setup, Call call, Class<? extends Exception> type, String path, int code) {
        return Arguments.of(name, setup, call, type, path, code);
    }

    static final Setup NONE = d -> () -> {};

    // Another transaction writing file.txt, or having created taken.txt: both held until closed.
    static final Setup OTHER_WRITES_FILE = d -> {
        TxFileTransaction other = TxFileTransaction.begin();
        OutputStream out = TxFiles.newOutputStream(other, d.resolve("file.txt"));
        out.write(1);
        return other;
    };
    static final Setup OTHER_CREATES_NAME = d -> {
        TxFileTransaction other = TxFileTransaction.begin();
        TxFiles.createFile(other, d.resolve("taken.txt"));
        return other;
    };
    // Another transaction removing the directory "empty", which reserves every name in it.
    static final Setup OTHER_REMOVES_EMPTY = d -> {
        TxFileTransaction other = TxFileTransaction.begin();
        TxFiles.delete(other, d.resolve("empty"));
        return other;
    };

    static Stream<Arguments> failures() {
        List<Arguments> rows = new ArrayList<>();
        rows.add(row("size of a missing file", NONE, (tx, d) -> TxFiles.size(tx, d.resolve("missing.txt")),
                NoSuchFileException.class, "missing.txt"));
        rows.add(row("time of a missing file", NONE, (tx, d) -> TxFiles.getLastModifiedTime(tx, d.resolve("missing.txt")),
                NoSuchFileException.class, "missing.txt"));
        rows.add(row("set the time of a missing file", NONE,
                (tx, d) -> TxFiles.setLastModifiedTime(tx, d.resolve("missing.txt"), FileTime.fromMillis(0)),
                NoSuchFileException.class, "missing.txt"));
        rows.add(row("delete a missing file", NONE, (tx, d) -> TxFiles.delete(tx, d.resolve("missing.txt")),
                NoSuchFileException.class, "missing.txt"));
        rows.add(row("delete a directory with entries", NONE, (tx, d) -> TxFiles.delete(tx, d.resolve("sub")),
                DirectoryNotEmptyException.class, "sub"));
        rows.add(row("delete the tree of a missing entry", NONE, (tx, d) -> TxFiles.deleteTree(tx, d.resolve("missing")),
                NoSuchFileException.class, "missing"));
        rows.add(row("create a directory over a file", NONE, (tx, d) -> TxFiles.createDirectory(tx, d.resolve("file.txt")),
                FileAlreadyExistsException.class, "file.txt"));
        rows.add(row("create a directory in a missing one", NONE,
                (tx, d) -> TxFiles.createDirectory(tx, d.resolve("nodir/x")), NoSuchFileException.class, "nodir/x"));
        rows.add(row("create directories through a file", NONE,
                (tx, d) -> TxFiles.createDirectories(tx, d.resolve("file.txt/x")), FileSystemException.class,
                "file.txt/x"));
        rows.add(row("create a file that exists", NONE, (tx, d) -> TxFiles.createFile(tx, d.resolve("file.txt")),
                FileAlreadyExistsException.class, "file.txt"));
        rows.add(row("create a file where a directory is", NONE, (tx, d) -> TxFiles.createFile(tx, d.resolve("sub")),
                FileAlreadyExistsException.class, "sub"));
        rows.add(row("create a file in a missing directory", NONE,
                (tx, d) -> TxFiles.createFile(tx, d.resolve("nodir/x")), NoSuchFileException.class, "nodir/x"));
        rows.add(row("move a missing file", NONE,
                (tx, d) -> TxFiles.move(tx, d.resolve("missing.txt"), d.resolve("moved.txt")), NoSuchFileException.class,
                "missing.txt"));
        rows.add(row("move onto a file", NONE,
                (tx, d) -> TxFiles.move(tx, d.resolve("file.txt"), d.resolve("sub/inner.txt")),
                FileAlreadyExistsException.class, "sub/inner.txt"));
        rows.add(row("move into a missing directory", NONE,
                (tx, d) -> TxFiles.move(tx, d.resolve("file.txt"), d.resolve("nodir/moved.txt")),
                NoSuchFileException.class, "file.txt"));
        rows.add(row("replace a directory with entries", NONE,
                (tx, d) -> TxFiles.move(tx, d.resolve("file.txt"), d.resolve("sub"), StandardCopyOption.REPLACE_EXISTING),
                DirectoryNotEmptyException.class, "sub"));
        rows.add(row("copy onto a file", NONE,
                (tx, d) -> TxFiles.copy(tx, d.resolve("file.txt"), d.resolve("sub/inner.txt")),
                FileAlreadyExistsException.class, "sub/inner.txt"));
        rows.add(row("copy into a missing directory", NONE,
                (tx, d) -> TxFiles.copy(tx, d.resolve("file.txt"), d.resolve("nodir/copy.txt")),
                NoSuchFileException.class, "nodir/copy.txt"));
        rows.add(row("copy a tree onto an entry", NONE, (tx, d) -> TxFiles.copyTree(tx, d.resolve("sub"), d.resolve("empty")),
                FileAlreadyExistsException.class, "empty"));
        rows.add(row("list a file", NONE, (tx, d) -> TxFiles.list(tx, d.resolve("file.txt")), NotDirectoryException.class,
                "file.txt"));
        rows.add(row("list a missing directory", NONE, (tx, d) -> TxFiles.list(tx, d.resolve("missing")),
                NoSuchFileException.class, "missing"));
        rows.add(row("read a missing file", NONE, (tx, d) -> TxFiles.readString(tx, d.resolve("missing.txt")),
                NoSuchFileException.class, "missing.txt"));
        rows.add(row("read a directory", NONE, (tx, d) -> TxFiles.newInputStream(tx, d.resolve("sub")),
                AccessDeniedException.class, "sub"));
        rows.add(row("write a new file over one", NONE,
                (tx, d) -> TxFiles.write(tx, d.resolve("file.txt"), new byte[1], StandardOpenOption.CREATE_NEW),
                FileAlreadyExistsException.class, "file.txt"));
        rows.add(row("write a missing file without CREATE", NONE,
                (tx, d) -> TxFiles.write(tx, d.resolve("missing.txt"), new byte[1], StandardOpenOption.WRITE),
                NoSuchFileException.class, "missing.txt"));
        rows.add(row("write a directory", NONE, (tx, d) -> TxFiles.writeString(tx, d.resolve("sub"), "x"),
                FileSystemException.class, "sub"));
        rows.add(row("delete a file another transaction writes", OTHER_WRITES_FILE,
                (tx, d) -> TxFiles.delete(tx, d.resolve("file.txt")), TxFileException.class, "file.txt"));
        rows.add(row("write a file another transaction writes", OTHER_WRITES_FILE,
                (tx, d) -> TxFiles.writeString(tx, d.resolve("file.txt"), "x"), TxFileException.class, "file.txt"));
        rows.add(row("create a name another transaction created", OTHER_CREATES_NAME,
                (tx, d) -> TxFiles.createDirectory(tx, d.resolve("taken.txt")), TxFileException.class, "taken.txt"));
        rows.add(row("a committed transaction", NONE, (tx, d) -> {
            tx.commit();
            TxFiles.size(tx, d.resolve("file.txt"));
        }, TxFileException.class, "file.txt"));
        rows.add(row("a query in a committed transaction", NONE, (tx, d) -> {
            tx.commit();
            TxFiles.isRegularFile(tx, d.resolve("file.txt"));
        }, IllegalStateException.class, "file.txt"));
        return rows.stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failsNamingThePath(String name, Setup setup, Call call, Class<? extends Exception> type, String path)
            throws Exception {
        check(name, setup, call, type, path);
    }

    // Where the last-error value is not kept, the reason comes from the transaction itself; a
    // conflict it cannot tell is then a TxFileException that says so, never a guess.
    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failsNamingThePathWithoutTheLastError(String name, Setup setup, Call call, Class<? extends Exception> type,
            String path) throws Exception {
        Failures.ignoreLastError = true;
        check(name, setup, call, type, path);
    }

    // Failures whose path the library's own Win32 layer names (the engine knows which entry it
    // was), where the native's answer alone would leave it to be guessed: which of two paths
    // failed, which entry changed outside before a commit; with the code each must carry. Where no
    // path is named (Windows, or the switch that plays it), what failures() names holds instead.
    static Stream<Arguments> failuresTheLibraryNames() {
        List<Arguments> rows = new ArrayList<>();
        rows.add(named("a commit after its file changed outside", NONE, (tx, d) -> {
            TxFiles.writeString(tx, d.resolve("file.txt"), "in the transaction");
            Files.writeString(d.resolve("file.txt"), "changed outside");
            tx.commit();
        }, TxFileException.class, "file.txt", 6800));
        rows.add(named("a commit after its folder was replaced outside", NONE, (tx, d) -> {
            TxFiles.delete(tx, d.resolve("sub/inner.txt"));
            Files.move(d.resolve("sub"), d.resolve("sub-old"));
            Files.createDirectory(d.resolve("sub"));
            tx.commit();
        }, TxFileException.class, "sub", 6800));
        rows.add(named("move onto a name another transaction created", OTHER_CREATES_NAME, move("file.txt", "taken.txt"),
                TxFileException.class, "taken.txt", 6800));
        rows.add(named("copy onto a name another transaction created", OTHER_CREATES_NAME, copy("file.txt", "taken.txt"),
                TxFileException.class, "taken.txt", 6800));
        rows.add(named("move into a directory another transaction removes", OTHER_REMOVES_EMPTY,
                move("file.txt", "empty/moved.txt"), TxFileException.class, "empty/moved.txt", 6800));
        rows.add(named("move a file another transaction writes", OTHER_WRITES_FILE, move("file.txt", "moved.txt"),
                TxFileException.class, "file.txt", 32));
        rows.add(named("move into a missing directory", NONE, move("file.txt", "nodir/moved.txt"),
                NoSuchFileException.class, "file.txt", 3));
        rows.add(named("move a missing file into a missing directory", NONE, move("missing.txt", "nodir/moved.txt"),
                NoSuchFileException.class, "missing.txt", 2));
        rows.add(named("copy onto a file", NONE, copy("file.txt", "sub/inner.txt"), FileAlreadyExistsException.class,
                "sub/inner.txt", 80));
        return rows.stream();
    }

    static Call move(String from, String to) {
        return (tx, d) -> TxFiles.move(tx, d.resolve(from), d.resolve(to));
    }

    static Call copy(String from, String to) {
        return (tx, d) -> TxFiles.copy(tx, d.resolve(from), d.resolve(to));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failuresTheLibraryNames")
    void failsNamingThePathTheLibraryNames(String name, Setup setup, Call call, Class<? extends Exception> type,
            String path, int code) throws Exception {
        Exception e = check(name, setup, call, type, path);
        TxFileException carrier = e instanceof TxFileException ? (TxFileException) e : (TxFileException) e.getCause();
        assertEquals(code, carrier.getErrorCode(), name + ": " + e);
    }

    @SuppressWarnings("try")
    private Exception check(String name, Setup setup, Call call, Class<? extends Exception> type, String path)
            throws Exception {
        String expected = dir.resolve(path).toString();
        try (AutoCloseable other = setup.run(dir); TxFileTransaction tx = TxFileTransaction.begin()) {
            Exception e = assertThrows(Exception.class, () -> call.run(tx, dir), name);
            assertEquals(type, e.getClass(), name + ": " + e);
            String named = e instanceof FileSystemException ? ((FileSystemException) e).getFile()
                    : e instanceof IllegalStateException ? ((TxFileException) e.getCause()).getPath()
                    : ((TxFileException) e).getPath();
            assertEquals(expected, named, name + ": " + e);
            assertFalse(e.getMessage().contains("\n"), e.getMessage());
            if (e instanceof FileSystemException && !(e instanceof DirectoryNotEmptyException)
                    && !(e instanceof NotDirectoryException)) {
                assertTrue(((TxFileException) e.getCause()).getErrorCode() != 0, name);
            }
            // Below the exception with the code, at most the library's own, once.
            Throwable carrier = e instanceof TxFileException ? e : e.getCause();
            Throwable below = carrier == null ? null : carrier.getCause();
            if (below != null) {
                assertFalse(below instanceof TxFileException || below instanceof TxFileNotFoundException, name + ": " + below);
                assertEquals(null, below.getCause(), name);
            }
            return e;
        }
    }

    @Test
    @SuppressWarnings("try")
    void conflictsCarryTheWindowsCode() throws Exception {
        try (AutoCloseable other = OTHER_CREATES_NAME.run(dir); TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFileException e = assertThrows(TxFileException.class, () -> TxFiles.createDirectory(tx, dir.resolve("taken.txt")));
            assertEquals(TxFileException.TRANSACTIONAL_CONFLICT, e.getErrorCode(), e.getMessage());
            assertTrue(e.isConflict() && !e.isTransactionEnded(), e.getMessage());
            assertEquals(dir.resolve("taken.txt") + ": a conflict: reserved by another transaction, or changed outside the"
                    + " transaction since it was read: The name is reserved by another transaction. (Windows error 6800)",
                    e.getMessage());
        }
        try (AutoCloseable other = OTHER_WRITES_FILE.run(dir); TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFileException e = assertThrows(TxFileException.class, () -> TxFiles.writeString(tx, dir.resolve("file.txt"), "x"));
            assertEquals(TxFileException.SHARING_VIOLATION, e.getErrorCode(), e.getMessage());
            assertTrue(e.isConflict(), e.getMessage());
            assertTrue(e.getMessage().startsWith(dir.resolve("file.txt") + ": held by another transaction: "), e.getMessage());
            tx.commit();
            TxFileException ended = assertThrows(TxFileException.class, () -> TxFiles.size(tx, dir.resolve("file.txt")));
            assertTrue(ended.isTransactionEnded() && !ended.isConflict(), ended.getMessage());
            assertEquals(TxFileException.TRANSACTION_NOT_ACTIVE, ended.getErrorCode());
        }
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.writeString(tx, dir.resolve("file.txt"), "in the transaction");
            Files.writeString(dir.resolve("file.txt"), "changed outside");
            TxFileException e = assertThrows(TxFileException.class, tx::commit);
            assertTrue(e.isConflict(), e.getMessage());
            assertEquals(dir.resolve("file.txt") + ": commit: changed outside the transaction since it was read, so nothing"
                    + " is committed: The name is reserved by another transaction. (Windows error 6800)", e.getMessage());
        }
    }

    @Test
    void aMissingFolderIsOneExceptionWithTheCodeAndTheLibrarysOwnBelowIt() throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            NoSuchFileException e = assertThrows(NoSuchFileException.class,
                    () -> TxFiles.newInputStream(tx, dir.resolve("no-such-folder/x.txt")));
            TxFileException code = (TxFileException) e.getCause();
            assertEquals(TxFileException.PATH_NOT_FOUND, code.getErrorCode());
            assertEquals(java.io.FileNotFoundException.class, code.getCause().getClass());
            assertTrue(code.getCause().getMessage().startsWith("system error( 3 : "), code.getCause().getMessage());
            assertEquals(null, code.getCause().getCause());
        }
    }

    @Test
    void theFilesHabitsSeeTheTransactionsOwnChanges() throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path deep = TxFiles.createDirectories(tx, dir.resolve("a/b/c"));
            TxFiles.writeString(tx, deep.resolve("x.txt"), "héllo", StandardCharsets.UTF_8);
            TxFiles.write(tx, deep.resolve("x.txt"), " more".getBytes(StandardCharsets.UTF_8), StandardOpenOption.APPEND);
            assertEquals("héllo more", TxFiles.readString(tx, deep.resolve("x.txt")));
            assertEquals(11, TxFiles.size(tx, deep.resolve("x.txt")));
            assertTrue(TxFiles.isDirectory(tx, dir.resolve("a/b")));
            assertTrue(TxFiles.isRegularFile(tx, deep.resolve("x.txt")));
            // The queries fit a lambda, as Files' own do.
            assertEquals(List.of(deep.resolve("x.txt")), TxFiles.list(tx, deep).filter(p -> TxFiles.isRegularFile(tx, p))
                    .collect(Collectors.toList()));
            TxFiles.copyTree(tx, dir.resolve("a"), dir.resolve("a2"));
            TxFiles.setLastModifiedTime(tx, dir.resolve("a2/b/c/x.txt"), FileTime.fromMillis(1_000_000_000_000L));
            assertEquals(1_000_000_000_000L, TxFiles.getLastModifiedTime(tx, dir.resolve("a2/b/c/x.txt")).toMillis());
            TxFiles.deleteTree(tx, dir.resolve("sub"));
            assertFalse(TxFiles.deleteIfExists(tx, dir.resolve("sub")));
            assertEquals(List.of("a", "a2", "empty", "file.txt"),
                    TxFiles.list(tx, dir).map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList()));
            try (var reader = TxFiles.newBufferedReader(tx, dir.resolve("file.txt"))) {
                assertEquals("content", reader.readLine());
            }
            assertTrue(Files.exists(dir.resolve("sub")), "nobody else sees the transaction's changes");
            assertFalse(Files.exists(dir.resolve("a")));
            tx.commit();
        }
        assertEquals("héllo more", Files.readString(dir.resolve("a2/b/c/x.txt")));
        assertFalse(Files.exists(dir.resolve("sub")));
    }

    @Test
    void replacingIsOneStepAtCommitAndUndoneOnFailure() throws Exception {
        Files.writeString(dir.resolve("new.txt"), "new");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.move(tx, dir.resolve("new.txt"), dir.resolve("file.txt"), StandardCopyOption.REPLACE_EXISTING);
            TxFiles.copy(tx, dir.resolve("file.txt"), dir.resolve("empty"), StandardCopyOption.REPLACE_EXISTING);
            assertEquals("content", Files.readString(dir.resolve("file.txt")));
            tx.commit();
        }
        assertEquals("new", Files.readString(dir.resolve("file.txt")));
        assertEquals("new", Files.readString(dir.resolve("empty")));
        assertFalse(Files.exists(dir.resolve("new.txt")));
        assertArrayEquals(new String[] {"empty", "file.txt", "sub"}, names(dir));

        // The source is held by another transaction: the move fails and the target is as it was.
        try (TxFileTransaction other = TxFileTransaction.begin(); TxFileTransaction tx = TxFileTransaction.begin()) {
            OutputStream out = TxFiles.newOutputStream(other, dir.resolve("file.txt"));
            out.write('x');
            assertThrows(TxFileException.class, () -> TxFiles.move(tx, dir.resolve("file.txt"), dir.resolve("sub/inner.txt"),
                    StandardCopyOption.REPLACE_EXISTING));
            assertEquals("inner", TxFiles.readString(tx, dir.resolve("sub/inner.txt")));
            assertEquals(List.of("inner.txt"),
                    TxFiles.list(tx, dir.resolve("sub")).map(p -> p.getFileName().toString()).collect(Collectors.toList()));
            tx.commit();
        }
        assertEquals("inner", Files.readString(dir.resolve("sub/inner.txt")));
        assertArrayEquals(new String[] {"inner.txt"}, names(dir.resolve("sub")));
    }

    @Test
    void nullArgumentsThrowNullPointerException() throws Exception {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertThrows(NullPointerException.class, () -> TxFiles.exists(null, dir));
            assertThrows(NullPointerException.class, () -> TxFiles.exists(tx, null));
            assertThrows(NullPointerException.class, () -> TxFiles.move(tx, dir.resolve("file.txt"), null));
            assertThrows(NullPointerException.class, () -> Vellis.INSTANCE.exists(tx, null));
            assertThrows(NullPointerException.class, () -> Vellis.INSTANCE.mkdir(null, dir.toFile()));
        }
    }

    /** Run in a child JVM whose journal folder cannot be used: says what the failure names. */
    public static final class JournalProbe {
        public static void main(String[] args) throws Exception {
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                TxFiles.writeString(tx, Path.of(args[0]), "x");
                System.out.println("written");
            } catch (TxFileException e) {
                System.out.println(e.getMessage());
                System.out.println("path: " + e.getPath());
            }
        }
    }

    private interface Spoil {
        void spoil(Path state) throws IOException;
    }

    static Stream<Arguments> unusableJournals() {
        return Stream.of(
                Arguments.of("a file where a folder on its way would go", (Spoil) state -> Files.writeString(state, "x"),
                        "vellis", "state is not a folder"),
                Arguments.of("a file in its place", (Spoil) state -> Files.writeString(
                        Files.createDirectories(state).resolve("vellis"), "x"), "state/vellis", "it is not a folder"),
                Arguments.of("a folder everyone may write", (Spoil) state -> Files.setPosixFilePermissions(
                        Files.createDirectories(state.resolve("vellis")), PosixFilePermissions.fromString("rwxrwxrwx")),
                        "state/vellis", "it can be written by its group or others (mode 0777)); make it private"),
                Arguments.of("an entry its group may write", (Spoil) state -> Files.setPosixFilePermissions(
                        Files.writeString(Files.createDirectories(state.resolve("vellis")).resolve("planted"), "x"),
                        PosixFilePermissions.fromString("rw-rw----")), "state/vellis",
                        "its entry planted can be written by its group or others (mode 0660))"),
                Arguments.of("another user's folder", (Spoil) state -> {
                    assumeTrue(BadInputTest.isRoot(), "not root: no folder can be given to another user here");
                    Files.setAttribute(Files.createDirectories(state.resolve("vellis")), "unix:uid", 65534);
                }, "state/vellis", "it belongs to uid 65534, not to you (uid 0)"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unusableJournals")
    void anUnusableJournalFolderIsNamedWithWhatIsWrong(String name, Spoil spoil, String named, String trouble)
            throws Exception {
        Path state = dir.resolve("state");
        spoil.spoil(state);
        Path folder = named.equals("vellis") ? state.resolve("vellis") : dir.resolve(named);
        ProcessBuilder pb = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", NativeLibraryTest.where(JournalProbe.class) + java.io.File.pathSeparator
                        + NativeLibraryTest.where(TxFiles.class),
                JournalProbe.class.getName(), dir.resolve("out.txt").toString());
        pb.environment().put("XDG_STATE_HOME", state.toString());
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), output);
        // No transaction begins over a journal that cannot be trusted; the exception, not only
        // standard error, says which folder, what is wrong, and what to do.
        String expected = "cannot begin a kernel transaction: the journal folder " + folder + " cannot be used ("
                + (trouble.startsWith("state") ? state + trouble.substring("state".length()) : trouble);
        assertTrue(output.contains("\n" + expected) || output.startsWith(expected), output);
        assertTrue(output.contains("set XDG_STATE_HOME to a folder of your own"), output);
        assertTrue(output.contains("\npath: " + folder + "\n"), output);
        assertTrue(output.lines().noneMatch("written"::equals), output);
    }

    private static String[] names(Path d) throws IOException {
        try (Stream<Path> s = Files.list(d)) {
            return s.map(p -> p.getFileName().toString()).sorted().toArray(String[]::new);
        }
    }

    // The queries answer from the transaction's view: a time or a size changed in it, on a file
    // and a folder it did not otherwise touch, is what they give, and the time is kept to the
    // millisecond as the library's own time query keeps it.
    @Test
    void queriesAnswerWhatTheTransactionChanged() throws IOException {
        Path file = Files.writeString(dir.resolve("untouched.txt"), "four");
        Path folder = Files.createDirectory(dir.resolve("untouched"));
        FileTime set = FileTime.fromMillis(1_000_000_000_123L);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertEquals(Files.getLastModifiedTime(file).toMillis(), TxFiles.getLastModifiedTime(tx, file).toMillis());
            TxFiles.setLastModifiedTime(tx, file, set);
            TxFiles.setLastModifiedTime(tx, folder, set);
            assertEquals(set, TxFiles.getLastModifiedTime(tx, file));
            assertEquals(set, TxFiles.getLastModifiedTime(tx, folder));
            assertEquals(4, TxFiles.size(tx, file));
            TxFiles.writeString(tx, file, "eight by", StandardOpenOption.APPEND);
            assertEquals(12, TxFiles.size(tx, file));
            assertEquals(4, Files.size(file), "nobody else sees the change");
        }
    }
}
