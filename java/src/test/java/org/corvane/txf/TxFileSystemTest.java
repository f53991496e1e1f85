// A transaction as a java.nio.file.FileSystem: plain Files calls (walk, find, walkFileTree, lines,
// writers, channels, attributes) on its paths, what a plain reader sees before and after the
// commit, the paths' conversions and URIs, an ended transaction, and a library that knows nothing
// of Vellis writing into a transaction.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedWriter;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.URI;
import java.nio.ByteBuffer;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.ClosedFileSystemException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemNotFoundException;
import java.nio.file.FileSystems;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.ProviderMismatchException;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.DosFileAttributes;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.spi.FileSystemProvider;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.ServiceLoader;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.apache.commons.io.file.PathUtils;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class TxFileSystemTest {
    @TempDir
    Path dir;

    @BeforeEach
    void tree() throws IOException {
        Files.createDirectories(dir.resolve("site/css"));
        Files.writeString(dir.resolve("site/index.html"), "old page\n");
        Files.writeString(dir.resolve("site/css/site.css"), "old css\n");
        Files.createDirectories(dir.resolve("old/deep"));
        Files.writeString(dir.resolve("old/a.txt"), "a");
        Files.writeString(dir.resolve("old/deep/b.txt"), "b");
    }

    // Every entry below `root`, relative, with '/' between names; files as "name=content". A plain
    // reader passes over the library's staged names, which only the transaction's commit uses.
    static TreeSet<String> snapshot(Path root) throws IOException {
        try (Stream<Path> all = Files.walk(root)) {
            return all.filter(p -> !p.equals(root) && !root.relativize(p).toString().contains(".~vls.")).map(p -> {
                String name = root.relativize(p).toString().replace(root.getFileSystem().getSeparator(), "/");
                try {
                    return Files.isDirectory(p) ? name + "/" : name + "=" + Files.readString(p);
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            }).collect(Collectors.toCollection(TreeSet::new));
        }
    }

    @Test
    void walkFindListAndLinesSeeTheTransactionAndAPlainReaderTheCommittedTree() throws IOException {
        TreeSet<String> before = snapshot(dir);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path root = tx.fileSystem().wrap(dir);
            Files.writeString(root.resolve("site/index.html"), "new page\nsecond line\n");
            Files.createDirectories(root.resolve("site/img/icons"));
            Files.write(root.resolve("site/img/icons/a.svg"), List.of("<svg/>"));
            Files.delete(root.resolve("site/css/site.css"));

            TreeSet<String> inside = snapshot(root);
            assertTrue(inside.contains("site/index.html=new page\nsecond line\n"), inside::toString);
            assertTrue(inside.contains("site/img/icons/a.svg=<svg/>\n"), inside::toString);
            assertFalse(inside.contains("site/css/site.css=old css\n"), inside::toString);
            assertEquals(before, snapshot(dir), "a plain reader sees the committed tree");

            try (Stream<Path> found = Files.find(root, 10, (p, a) -> a.isRegularFile() && p.toString().endsWith(".svg"))) {
                assertEquals(List.of(root.resolve("site/img/icons/a.svg")), found.collect(Collectors.toList()));
            }
            try (Stream<Path> listed = Files.list(root.resolve("site"))) {
                assertEquals(new TreeSet<>(List.of("css", "img", "index.html")),
                        listed.map(p -> p.getFileName().toString()).collect(Collectors.toCollection(TreeSet::new)));
            }
            try (DirectoryStream<Path> html = Files.newDirectoryStream(root.resolve("site"), "*.{html,htm}")) {
                List<Path> matched = new ArrayList<>();
                html.forEach(matched::add);
                assertEquals(List.of(root.resolve("site/index.html")), matched);
                assertSame(tx.fileSystem(), matched.get(0).getFileSystem());
            }
            try (Stream<String> lines = Files.lines(root.resolve("site/index.html"))) {
                assertEquals(List.of("new page", "second line"), lines.collect(Collectors.toList()));
            }
            assertEquals(List.of("old page"), Files.readAllLines(dir.resolve("site/index.html")));
            tx.commit();
        }
        TreeSet<String> after = snapshot(dir);
        assertTrue(after.contains("site/index.html=new page\nsecond line\n"), after::toString);
        assertTrue(after.contains("site/img/icons/a.svg=<svg/>\n"), after::toString);
        assertFalse(after.contains("site/css/site.css=old css\n"), after::toString);
    }

    @Test
    void walkFileTreeCopiesOneTreeAndDeletesAnotherAtOnce() throws IOException {
        TreeSet<String> before = snapshot(dir);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path source = tx.fileSystem().wrap(dir.resolve("old"));
            Path target = tx.fileSystem().wrap(dir.resolve("copy"));
            Files.walkFileTree(source, new SimpleFileVisitor<>() {
                @Override
                public FileVisitResult preVisitDirectory(Path d, BasicFileAttributes attrs) throws IOException {
                    Files.createDirectory(target.resolve(source.relativize(d)));
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult visitFile(Path f, BasicFileAttributes attrs) throws IOException {
                    Files.copy(f, target.resolve(source.relativize(f)));
                    return FileVisitResult.CONTINUE;
                }
            });
            Files.walkFileTree(source, new SimpleFileVisitor<>() {
                @Override
                public FileVisitResult visitFile(Path f, BasicFileAttributes attrs) throws IOException {
                    Files.delete(f);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult postVisitDirectory(Path d, IOException e) throws IOException {
                    Files.delete(d);
                    return FileVisitResult.CONTINUE;
                }
            });
            assertFalse(Files.exists(source));
            assertEquals(new TreeSet<>(List.of("a.txt=a", "deep/", "deep/b.txt=b")), snapshot(target));
            assertEquals(before, snapshot(dir), "a plain reader sees the committed tree");
            tx.commit();
        }
        assertFalse(Files.exists(dir.resolve("old")));
        assertEquals(new TreeSet<>(List.of("a.txt=a", "deep/", "deep/b.txt=b")), snapshot(dir.resolve("copy")));
    }

    static Stream<Arguments> writerOptions() {
        StandardOpenOption create = StandardOpenOption.CREATE, createNew = StandardOpenOption.CREATE_NEW,
                append = StandardOpenOption.APPEND, truncate = StandardOpenOption.TRUNCATE_EXISTING,
                write = StandardOpenOption.WRITE, sync = StandardOpenOption.SYNC, dsync = StandardOpenOption.DSYNC;
        return Stream.of(
                // options, whether the file exists before, what it holds after (null: the failure)
                Arguments.of(new OpenOption[] {}, true, "xy", null),
                Arguments.of(new OpenOption[] {}, false, "xy", null),
                Arguments.of(new OpenOption[] {write}, true, "xyd page\n", null),
                Arguments.of(new OpenOption[] {write}, false, null, NoSuchFileException.class),
                Arguments.of(new OpenOption[] {create, write}, false, "xy", null),
                Arguments.of(new OpenOption[] {createNew, write}, false, "xy", null),
                Arguments.of(new OpenOption[] {createNew, write}, true, null, FileAlreadyExistsException.class),
                Arguments.of(new OpenOption[] {append}, true, "old page\nxy", null),
                Arguments.of(new OpenOption[] {append, create}, false, "xy", null),
                Arguments.of(new OpenOption[] {truncate, write}, true, "xy", null),
                Arguments.of(new OpenOption[] {write, truncate, sync}, true, "xy", null),
                Arguments.of(new OpenOption[] {write, create, dsync}, true, "xyd page\n", null),
                Arguments.of(new OpenOption[] {append, truncate}, true, null, IllegalArgumentException.class),
                Arguments.of(new OpenOption[] {StandardOpenOption.READ}, true, null, IllegalArgumentException.class),
                Arguments.of(new OpenOption[] {write, StandardOpenOption.DELETE_ON_CLOSE}, true, null,
                        UnsupportedOperationException.class));
    }

    @ParameterizedTest
    @MethodSource("writerOptions")
    void newBufferedWriterHonoursEveryOption(OpenOption[] options, boolean exists, String after,
            Class<? extends Exception> failure) throws IOException {
        Path plain = dir.resolve("site/index.html");
        if (!exists) {
            Files.delete(plain);
        }
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path p = tx.fileSystem().wrap(plain);
            if (failure != null) {
                assertThrows(failure, () -> Files.newBufferedWriter(p, options).close());
                tx.commit();
                assertEquals(exists, Files.exists(plain));
                return;
            }
            try (BufferedWriter w = Files.newBufferedWriter(p, StandardCharsets.UTF_8, options)) {
                w.write("xy");
            }
            assertEquals(after, Files.readString(p));
            if (exists) {
                assertEquals("old page\n", Files.readString(plain), "a plain reader sees the committed file");
            } else {
                assertFalse(Files.exists(plain), "a plain reader sees no file yet");
            }
            tx.commit();
        }
        assertEquals(after, Files.readString(plain));
    }

    @Test
    void theWholeFileHabitsThatTxFilesLacksWorkThroughTheProvider() throws IOException {
        Path plain = dir.resolve("site/index.html");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path p = tx.fileSystem().wrap(plain);
            Path temp = Files.createTempFile(p.getParent(), "upload", ".tmp");
            assertSame(tx.fileSystem(), temp.getFileSystem());
            Files.copy(new java.io.ByteArrayInputStream("streamed".getBytes(StandardCharsets.UTF_8)), temp,
                    StandardCopyOption.REPLACE_EXISTING);
            java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
            assertEquals(8, Files.copy(temp, out));
            assertEquals("streamed", out.toString(StandardCharsets.UTF_8));
            assertEquals(-1, Files.mismatch(p, p));
            assertEquals(0, Files.mismatch(p, temp));
            assertTrue(Files.isExecutable(p) && Files.isReadable(p) && Files.isWritable(p));
            assertFalse(Files.exists(((TxPath) temp).unwrap()), "a plain reader sees no temporary file yet");
            Path dirTemp = Files.createTempDirectory(p.getParent(), "work");
            assertTrue(Files.isDirectory(dirTemp));
            assertThrows(UnsupportedOperationException.class, () -> Files.createFile(p.resolveSibling("with-attrs"),
                    java.nio.file.attribute.PosixFilePermissions.asFileAttribute(Set.of(PosixFilePermission.OWNER_READ))));
            assertFalse(Files.exists(p.resolveSibling("with-attrs")), "a refused creation leaves nothing");
            tx.commit();
            assertTrue(Files.exists(((TxPath) temp).unwrap()));
            assertTrue(Files.isDirectory(((TxPath) dirTemp).unwrap()));
        }
    }

    @Test
    void fileChannelsReadWriteAtPositionsTruncateAndForceInsideTheTransaction() throws IOException {
        Path plain = dir.resolve("data.bin");
        Files.writeString(plain, "0123456789");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path p = tx.fileSystem().wrap(plain);
            try (FileChannel ch = FileChannel.open(p, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
                assertEquals(10, ch.size());
                ByteBuffer head = ByteBuffer.allocate(4);
                assertEquals(4, ch.read(head));
                assertEquals("0123", new String(head.array(), StandardCharsets.US_ASCII));
                assertEquals(4, ch.position());
                ch.write(ByteBuffer.wrap("ab".getBytes(StandardCharsets.US_ASCII)));
                ch.write(ByteBuffer.wrap("XY".getBytes(StandardCharsets.US_ASCII)), 12);
                assertEquals(14, ch.size());
                ByteBuffer back = ByteBuffer.allocate(14);
                assertEquals(14, ch.read(back, 0));
                assertArrayEquals("0123ab6789\0\0XY".getBytes(StandardCharsets.US_ASCII), back.array());
                ch.truncate(8);
                assertEquals(8, ch.size());
                assertEquals(6, ch.position());
                ch.force(true);
            }
            assertEquals("0123ab67", Files.readString(p));
            try (FileChannel ch = FileChannel.open(p, StandardOpenOption.WRITE)) {
                ch.position(8).write(ByteBuffer.wrap("!".getBytes(StandardCharsets.US_ASCII)));
                ch.force(false);
            }
            try (FileChannel ch = FileChannel.open(p, StandardOpenOption.READ)) {
                MappedByteBuffer mapped = ch.map(FileChannel.MapMode.READ_ONLY, 0, ch.size());
                byte[] bytes = new byte[mapped.remaining()];
                mapped.get(bytes);
                assertEquals("0123ab67!", new String(bytes, StandardCharsets.US_ASCII));
                assertThrows(java.nio.channels.NonWritableChannelException.class,
                        () -> ch.write(ByteBuffer.allocate(1)));
            }
            try (FileChannel ch = FileChannel.open(p, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
                assertThrows(UnsupportedOperationException.class, () -> ch.map(FileChannel.MapMode.READ_WRITE, 0, 1));
            }
            assertEquals("0123456789", Files.readString(plain), "a plain reader sees the committed file");
            FileChannel leftOpen = FileChannel.open(p, StandardOpenOption.READ, StandardOpenOption.WRITE);
            tx.commit();
            assertFalse(leftOpen.isOpen(), "the commit closes a channel left open");
        }
        assertEquals("0123ab67!", Files.readString(plain));
    }

    @Test
    void attributesComeFromOneRecordAndWhatCannotBeDoneIsRefusedLoudly() throws IOException {
        Path plain = dir.resolve("site/index.html");
        FileTime y2k = FileTime.fromMillis(946684800000L);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path p = tx.fileSystem().wrap(plain);
            Files.writeString(p, "twelve bytes");
            Files.setLastModifiedTime(p, y2k);
            DosFileAttributes dos = Files.readAttributes(p, DosFileAttributes.class);
            assertEquals(12, dos.size());
            assertEquals(y2k, dos.lastModifiedTime());
            assertTrue(dos.isRegularFile());
            assertFalse(dos.isDirectory() || dos.isReadOnly() || dos.isHidden());
            assertTrue(Files.readAttributes(p.getParent(), BasicFileAttributes.class).isDirectory());
            Map<String, Object> basic = Files.readAttributes(p, "*");
            assertEquals(12L, basic.get("size"));
            assertEquals(y2k, basic.get("lastModifiedTime"));
            assertEquals(Map.of("hidden", false, "size", 12L), Files.readAttributes(p, "dos:hidden,size"));
            assertEquals(13, Files.readAttributes(p, "dos:*").size());

            Files.setAttribute(p, "dos:readonly", true);
            assertTrue(Files.getFileAttributeView(p, DosFileAttributeView.class).readAttributes().isReadOnly());
            assertEquals("basic", Files.getFileAttributeView(p, java.nio.file.attribute.BasicFileAttributeView.class).name());
            assertFalse(Files.isWritable(p));
            assertTrue(Files.isReadable(p));
            assertFalse(Files.isHidden(p));
            Files.writeString(p.resolveSibling(".dot"), "");
            assertTrue(Files.isHidden(p.resolveSibling(".dot")), "a dot name is hidden, as on the default file system");
            assertTrue(Files.getPosixFilePermissions(plain).contains(PosixFilePermission.OWNER_WRITE),
                    "outside the transaction it is not read-only yet");
            assertEquals(12, Files.size(p));
            assertEquals(9, Files.size(plain));

            assertThrows(NoSuchFileException.class, () -> Files.size(p.resolveSibling("missing")));
            assertTrue(Files.notExists(p.resolveSibling("missing")));
            assertTrue(Files.isSameFile(p, p.getParent().resolve("css/../index.html")));
            assertFalse(Files.isSameFile(p, p.resolveSibling("css")));
            assertEquals(Files.getFileStore(plain), Files.getFileStore(p));

            List<Runnable> refused = List.of(
                    () -> run(() -> Files.createSymbolicLink(p.resolveSibling("link"), p)),
                    () -> run(() -> Files.createLink(p.resolveSibling("hard"), p)),
                    () -> run(() -> Files.readAttributes(p, PosixFileAttributes.class)),
                    () -> run(() -> Files.readAttributes(p, "posix:*")),
                    () -> run(() -> Files.getOwner(p)),
                    () -> run(() -> Files.setAttribute(p, "dos:hidden", true)),
                    () -> run(() -> Files.getFileAttributeView(p, DosFileAttributeView.class).setHidden(true)),
                    () -> run(() -> Files.getFileAttributeView(p, DosFileAttributeView.class)
                            .setTimes(null, y2k, null)),
                    () -> run(() -> p.toFile()),
                    () -> run(() -> p.getFileSystem().newWatchService()));
            for (Runnable r : refused) {
                UnsupportedOperationException e = assertThrows(UnsupportedOperationException.class, r::run);
                assertTrue(e.getMessage() == null || !e.getMessage().isEmpty());
            }
            tx.commit();
        }
        assertEquals(y2k, Files.getLastModifiedTime(plain));
        assertFalse(Files.getPosixFilePermissions(plain).contains(PosixFilePermission.OWNER_WRITE), "read-only");
        plain.toFile().setWritable(true);
    }

    interface Io {
        void run() throws IOException;
    }

    static void run(Io io) {
        try {
            io.run();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Test
    void pathsMirrorTheDefaultFileSystemsAndConvertBothWays() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFileSystem fs = tx.fileSystem();
            assertSame(fs, tx.fileSystem());
            Path plain = dir.resolve("site/index.html");
            TxPath p = fs.wrap(plain);
            assertEquals(plain, p.unwrap());
            assertEquals(plain.toString(), p.toString());
            assertEquals(fs.getPath(plain.toString()), p);
            assertEquals(fs.getSeparator(), FileSystems.getDefault().getSeparator());
            assertEquals(fs.wrap(plain.getRoot()), p.getRoot());
            assertEquals(fs.getPath("index.html"), p.getFileName());
            assertEquals(fs.getPath("a", "b", "..", "c").normalize(), fs.getPath("a", "c"));
            assertEquals(fs.getPath("css/site.css"), p.getParent().relativize(p.resolveSibling("css/site.css")));
            assertEquals(fs.wrap(Path.of("rel").toAbsolutePath()), fs.getPath("rel").toAbsolutePath());
            assertEquals(p, p.toRealPath());
            assertThrows(NoSuchFileException.class, () -> p.resolveSibling("missing").toRealPath());
            assertTrue(p.startsWith(fs.wrap(dir)));
            assertFalse(p.startsWith(dir), "a path of another file system");
            assertThrows(ProviderMismatchException.class, () -> p.resolve(Path.of("x")));
            try (TxFileTransaction other = TxFileTransaction.begin()) {
                Path foreign = other.fileSystem().getPath(plain.toString());
                assertThrows(ProviderMismatchException.class, () -> fs.wrap(foreign));
                assertThrows(ProviderMismatchException.class, () -> p.resolve(foreign));
                assertFalse(p.equals(foreign));
            }
            List<String> names = new ArrayList<>();
            p.forEach(n -> names.add(n.toString()));
            assertEquals(plain.getNameCount(), names.size());
            assertEquals("index.html", names.get(names.size() - 1));
            assertTrue(p.getFileName() instanceof TxPath);

            URI uri = p.toUri();
            assertEquals("vellis", uri.getScheme());
            assertEquals(tx.uuid().toString(), uri.getAuthority());
            assertEquals(plain.toUri().getPath(), uri.getPath());
            // Path.of(uri) asks the installed providers, which the service file makes ours where
            // the jar is on the class path (the example runs that way); this JVM has it on a
            // loader of the test runner's, so the test asks the provider itself.
            assertTrue(ServiceLoader.load(FileSystemProvider.class, TxFileSystem.class.getClassLoader()).stream()
                    .anyMatch(s -> s.type() == TxFileSystemProvider.class), "the provider is registered as a service");
            assertEquals(p, fs.provider().getPath(uri));
            assertSame(fs, fs.provider().getFileSystem(uri));
            Path spaced = fs.wrap(dir.resolve("with space ü"));
            assertEquals(spaced, fs.provider().getPath(spaced.toUri()));
            assertSame(fs, fs.provider().newFileSystem(uri, Map.of("transaction", tx)));
        }
    }

    @Test
    void anEndedTransactionsPathsAreClosedAndClosingTheFileSystemDoesNotEndIt() throws IOException {
        Path plain = dir.resolve("site/index.html");
        TxFileTransaction tx = TxFileTransaction.begin();
        TxFileSystem first = tx.fileSystem();
        Path p = first.wrap(plain);
        URI uri = p.toUri();
        first.close();
        assertFalse(first.isOpen());
        assertThrows(ClosedFileSystemException.class, () -> Files.exists(p));
        assertThrows(FileSystemNotFoundException.class, () -> first.provider().getPath(uri));

        TxFileSystem second = tx.fileSystem();
        assertNotSame(first, second);
        Path q = second.wrap(plain);
        Files.writeString(q, "written after the first file system closed");
        tx.commit();
        assertEquals("written after the first file system closed", Files.readString(plain));

        assertFalse(second.isOpen());
        assertThrows(ClosedFileSystemException.class, () -> Files.exists(q));
        assertThrows(ClosedFileSystemException.class, () -> Files.readString(q));
        assertThrows(ClosedFileSystemException.class, () -> Files.writeString(q, "x"));
        assertThrows(ClosedFileSystemException.class, () -> Files.newDirectoryStream(q.getParent()));
        assertThrows(FileSystemNotFoundException.class, () -> second.provider().getPath(q.toUri()));
        assertThrows(TxFileException.class, tx::fileSystem);
        tx.close();
        assertEquals("written after the first file system closed", Files.readString(plain));
    }

    @Test
    void twoTransactionsFileSystemsAreIsolatedConflictAndCopyThroughStreams() throws IOException {
        Path plain = dir.resolve("site/index.html");
        try (TxFileTransaction a = TxFileTransaction.begin(); TxFileTransaction b = TxFileTransaction.begin()) {
            Path inA = a.fileSystem().wrap(plain);
            Path inB = b.fileSystem().wrap(plain);
            Files.writeString(inA, "a's page");
            assertEquals("old page\n", Files.readString(inB), "b sees the committed file");
            TxFileException conflict = assertThrows(TxFileException.class, () -> Files.writeString(inB, "b's page"));
            assertEquals(WindowsErrors.ERROR_SHARING_VIOLATION, conflict.getErrorCode());

            Path copy = b.fileSystem().wrap(dir.resolve("site/from-a.html"));
            Files.copy(inA, copy);
            assertEquals("a's page", Files.readString(copy));
            assertThrows(FileAlreadyExistsException.class, () -> Files.copy(inA, copy));
            assertThrows(UnsupportedOperationException.class, () -> Files.move(inA, copy));
            a.rollback();
            b.commit();
        }
        assertEquals("old page\n", Files.readString(plain));
        assertEquals("a's page", Files.readString(dir.resolve("site/from-a.html")));
    }

    // The provider's table of file systems must not keep a dropped transaction alive: its cleaner
    // then rolls it back and frees the name it reserved.
    @Test
    void aTransactionDroppedAfterUsingItsFileSystemIsStillRolledBackWhenCollected() throws Exception {
        Path name = dir.resolve("reserved");
        reserveAndDrop(name);
        boolean taken = false;
        try (TxFileTransaction other = TxFileTransaction.begin()) {
            Path mine = other.fileSystem().wrap(name);
            for (int attempt = 0; attempt < 200 && !taken; attempt++) {
                System.gc();
                Thread.sleep(10);
                try {
                    Files.createDirectory(mine);
                    taken = true;
                } catch (IOException stillHeld) {
                    // the dropped transaction is not collected yet
                }
            }
            assertTrue(taken, "the dropped transaction still holds the name");
        }
        assertFalse(Files.exists(name));
    }

    private static void reserveAndDrop(Path name) throws IOException {
        TxFileTransaction tx = TxFileTransaction.begin();
        Files.createDirectory(tx.fileSystem().wrap(name));
        tx.fileSystem().getPath(name.toString()).toUri();
    }

    @Test
    void aLibraryThatKnowsNothingOfVellisCopiesATreeIntoATransaction() throws IOException {
        Path source = dir.resolve("old");
        Path plainTarget = dir.resolve("site/imported");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path target = tx.fileSystem().wrap(plainTarget);
            PathUtils.copyDirectory(source, target);
            assertEquals(snapshot(source), snapshot(target));
            assertFalse(Files.exists(plainTarget));
            tx.rollback();
        }
        assertFalse(Files.exists(plainTarget), "rolled back: nothing of it");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path target = tx.fileSystem().wrap(plainTarget);
            PathUtils.copyDirectory(source, target, StandardCopyOption.REPLACE_EXISTING);
            assertFalse(Files.exists(plainTarget));
            tx.commit();
        }
        assertEquals(snapshot(source), snapshot(plainTarget));
    }

    // A directory opens for reading and fails its first read, on the transaction's paths as on the
    // default ones, so that readAllBytes and its kin fail as Files makes them fail; writing it is
    // still refused.
    @Test
    void aDirectoryOpensForReadingAndFailsItsFirstRead() throws IOException {
        Path plain = dir.resolve("site/css");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path p = tx.fileSystem().wrap(plain);
            for (Path each : List.of(plain, p)) {
                try (var in = Files.newInputStream(each); var channel = Files.newByteChannel(each)) {
                    assertEquals(IOException.class, assertThrows(IOException.class, in::read).getClass());
                    assertEquals(IOException.class,
                            assertThrows(IOException.class, () -> channel.read(ByteBuffer.allocate(8))).getClass());
                }
                assertEquals(IOException.class, assertThrows(IOException.class, () -> Files.readString(each)).getClass());
            }
            assertThrows(IOException.class, () -> Files.newByteChannel(p, StandardOpenOption.WRITE));
            assertThrows(NoSuchFileException.class, () -> Files.newInputStream(p.resolve("nothing")));
        }
    }
}
