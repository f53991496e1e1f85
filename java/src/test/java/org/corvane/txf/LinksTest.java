// TxFiles through symbolic links and with Files' options, compared with what Files does on the same
// tree: the same file left alone, links followed or refused as asked, the JDK's exceptions.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.UnmappableCharacterException;
import java.nio.file.CopyOption;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LinksTest {
    @TempDir
    Path dir;

    @BeforeEach
    void tree() throws IOException {
        Files.writeString(dir.resolve("a"), "precious");
        Files.createDirectory(dir.resolve("sub"));
        Files.writeString(dir.resolve("sub/inner"), "inner");
        Files.createSymbolicLink(dir.resolve("lnk"), Path.of("a"));
        Files.createSymbolicLink(dir.resolve("dlnk"), Path.of("sub"));
        Files.createSymbolicLink(dir.resolve("broken"), Path.of("gone"));
    }

    // The same file as source and target is left alone, by every name of it, and never made a
    // link to itself.
    @Test
    void copyingOrMovingAFileOntoItselfChangesNothing() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.copy(tx, dir.resolve("lnk"), dir.resolve("a"), StandardCopyOption.REPLACE_EXISTING);
            TxFiles.copy(tx, dir.resolve("dlnk/inner"), dir.resolve("sub/inner"), StandardCopyOption.REPLACE_EXISTING);
            TxFiles.move(tx, dir.resolve("dlnk/inner"), dir.resolve("sub/inner"), StandardCopyOption.REPLACE_EXISTING);
            TxFiles.move(tx, dir.resolve("a"), dir.resolve("a"));
            TxFiles.move(tx, dir.resolve("lnk"), dir.resolve("a"), StandardCopyOption.REPLACE_EXISTING);
            tx.commit();
        }
        assertFalse(Files.isSymbolicLink(dir.resolve("a")));
        assertTrue(Files.isSymbolicLink(dir.resolve("lnk")));
        assertEquals("precious", Files.readString(dir.resolve("a")));
        assertEquals("inner", Files.readString(dir.resolve("sub/inner")));
    }

    // Queries, listing and a copy follow links, as Files does; NOFOLLOW_LINKS copies the link.
    @Test
    void queriesListingAndCopiesFollowLinks() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertTrue(TxFiles.isDirectory(tx, dir.resolve("dlnk")));
            assertFalse(TxFiles.isRegularFile(tx, dir.resolve("dlnk")));
            assertFalse(TxFiles.exists(tx, dir.resolve("broken")));
            assertEquals(8, TxFiles.size(tx, dir.resolve("lnk")));
            NoSuchFileException missing = assertThrows(NoSuchFileException.class,
                    () -> TxFiles.size(tx, dir.resolve("broken")));
            assertEquals(dir.resolve("broken").toString(), missing.getFile());
            assertEquals(List.of(dir.resolve("dlnk/inner")),
                    TxFiles.list(tx, dir.resolve("dlnk")).collect(Collectors.toList()));
            TxFiles.copy(tx, dir.resolve("lnk"), dir.resolve("copy"));
            TxFiles.copy(tx, dir.resolve("lnk"), dir.resolve("link-copy"), LinkOption.NOFOLLOW_LINKS);
            assertThrows(NoSuchFileException.class, () -> TxFiles.copy(tx, dir.resolve("broken"), dir.resolve("t")));
            tx.commit();
        }
        assertFalse(Files.isSymbolicLink(dir.resolve("copy")));
        assertEquals("precious", Files.readString(dir.resolve("copy")));
        assertEquals(Path.of("a"), Files.readSymbolicLink(dir.resolve("link-copy")));
    }

    // Deleting a link deletes the link, never what it names, whatever that holds.
    @Test
    void deletingALinkLeavesWhatItNames() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.delete(tx, dir.resolve("dlnk"));
            assertTrue(TxFiles.deleteIfExists(tx, dir.resolve("broken")));
            TxFiles.deleteTree(tx, dir.resolve("lnk"));
            tx.commit();
        }
        assertFalse(Files.exists(dir.resolve("dlnk"), LinkOption.NOFOLLOW_LINKS));
        assertFalse(Files.exists(dir.resolve("broken"), LinkOption.NOFOLLOW_LINKS));
        assertFalse(Files.exists(dir.resolve("lnk"), LinkOption.NOFOLLOW_LINKS));
        assertEquals("inner", Files.readString(dir.resolve("sub/inner")));
        assertEquals("precious", Files.readString(dir.resolve("a")));
    }

    // Below a linked folder everything can be made, as in the folder it names.
    @Test
    void entriesAreMadeBelowALinkedFolder() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.createFile(tx, dir.resolve("dlnk/empty"));
            TxFiles.createDirectories(tx, dir.resolve("dlnk/x/y"));
            TxFiles.writeString(tx, dir.resolve("dlnk/x/y/z"), "deep");
            TxFiles.copy(tx, dir.resolve("a"), dir.resolve("dlnk/copied"));
            TxFiles.move(tx, dir.resolve("dlnk/copied"), dir.resolve("dlnk/moved"));
            assertEquals("deep", TxFiles.readString(tx, dir.resolve("sub/x/y/z")));
            tx.commit();
        }
        assertTrue(Files.isRegularFile(dir.resolve("sub/empty")));
        assertEquals("deep", Files.readString(dir.resolve("sub/x/y/z")));
        assertEquals("precious", Files.readString(dir.resolve("sub/moved")));
    }

    // A dangling link is a taken name to an exclusive create; an open that may create makes
    // what it names; one that must find the file fails; NOFOLLOW_LINKS fails on any link.
    @Test
    void opensTreatLinksAsTheirOptionsSay() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertThrows(FileAlreadyExistsException.class, () -> TxFiles.createFile(tx, dir.resolve("broken")));
            assertThrows(FileAlreadyExistsException.class, () -> TxFiles.writeString(tx, dir.resolve("broken"), "x",
                    StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE));
            assertThrows(NoSuchFileException.class, () -> TxFiles.writeString(tx, dir.resolve("broken"), "x",
                    StandardOpenOption.TRUNCATE_EXISTING, StandardOpenOption.WRITE));
            for (OpenOption[] options : List.of(new OpenOption[] {LinkOption.NOFOLLOW_LINKS},
                    new OpenOption[] {StandardOpenOption.APPEND, LinkOption.NOFOLLOW_LINKS})) {
                assertThrows(FileSystemException.class,
                        () -> TxFiles.writeString(tx, dir.resolve("lnk"), "x", options));
            }
            assertThrows(FileSystemException.class,
                    () -> TxFiles.newInputStream(tx, dir.resolve("lnk"), LinkOption.NOFOLLOW_LINKS));
            TxFiles.writeString(tx, dir.resolve("broken"), "made", StandardOpenOption.APPEND,
                    StandardOpenOption.CREATE);
            tx.commit();
        }
        assertEquals("precious", Files.readString(dir.resolve("a")));
        assertEquals("made", Files.readString(dir.resolve("gone")));
        assertTrue(Files.isSymbolicLink(dir.resolve("broken")));
    }

    // ATOMIC_MOVE as rename(2) on Linux: it replaces a file or an empty directory of its kind and
    // refuses the rest; COPY_ATTRIBUTES gives a directory's copy the source's time.
    @Test
    void atomicMoveAndCopyAttributesAreWhatTheJdkMakesOfThem() throws IOException {
        Files.writeString(dir.resolve("b"), "bee");
        Files.createDirectory(dir.resolve("empty"));
        FileTime old = FileTime.fromMillis(1_000_000_000_000L);
        Files.setLastModifiedTime(dir.resolve("sub"), old);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.move(tx, dir.resolve("b"), dir.resolve("a"), StandardCopyOption.ATOMIC_MOVE);
            assertEquals("bee", TxFiles.readString(tx, dir.resolve("a")));
            FileSystemException e = assertThrows(FileSystemException.class,
                    () -> TxFiles.move(tx, dir.resolve("a"), dir.resolve("empty"), StandardCopyOption.ATOMIC_MOVE));
            assertEquals(dir.resolve("empty").toString(), e.getOtherFile());
            assertThrows(FileSystemException.class,
                    () -> TxFiles.move(tx, dir.resolve("empty"), dir.resolve("a"), StandardCopyOption.ATOMIC_MOVE));
            TxFiles.copy(tx, dir.resolve("sub"), dir.resolve("sub-copy"), StandardCopyOption.COPY_ATTRIBUTES);
            assertEquals(old, TxFiles.getLastModifiedTime(tx, dir.resolve("sub-copy")));
            tx.commit();
        }
        assertEquals("bee", Files.readString(dir.resolve("a")));
        assertFalse(Files.exists(dir.resolve("b")));
        assertEquals(old, Files.getLastModifiedTime(dir.resolve("sub-copy")));
    }

    // Nulls and text that cannot be encoded fail as Files fails them.
    @Test
    void nullsAndUnencodableTextFailAsFilesFailsThem() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertThrows(NullPointerException.class,
                    () -> TxFiles.copy(tx, dir.resolve("a"), dir.resolve("c"), (CopyOption) null));
            assertThrows(NullPointerException.class,
                    () -> TxFiles.newOutputStream(tx, dir.resolve("c"), (OpenOption) null));
            assertThrows(NullPointerException.class,
                    () -> TxFiles.newInputStream(tx, dir.resolve("a"), (OpenOption) null));
            assertThrows(UnmappableCharacterException.class, () -> Files.writeString(dir.resolve("c"), "\ud800"));
            assertThrows(UnmappableCharacterException.class,
                    () -> TxFiles.writeString(tx, dir.resolve("c"), "\ud800"));
        }
    }

    // The kinds Files reads through the transaction's paths, links followed or not, are those it
    // reads on the same tree outside, entry by entry.
    @Test
    void attributesThroughTheTransactionsPathsAreThoseOfFiles() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path root = tx.fileSystem().wrap(dir);
            for (String name : List.of("a", "sub", "lnk", "dlnk", "broken", "gone", "a/x")) {
                for (LinkOption[] options : List.of(new LinkOption[0], new LinkOption[] {LinkOption.NOFOLLOW_LINKS})) {
                    String asked = name + " " + List.of(options);
                    assertEquals(kinds(dir.resolve(name), options), kinds(root.resolve(name), options), asked);
                    // What Files asks of a provider from Java 20 on, in place of the exceptions.
                    TxFileSystemProvider provider = (TxFileSystemProvider) root.getFileSystem().provider();
                    assertEquals(Files.exists(dir.resolve(name), options), provider.exists(root.resolve(name), options),
                            asked);
                    assertEquals(Files.isDirectory(dir.resolve(name), options),
                            isDirectoryAsJava20Asks(provider, root.resolve(name), options), asked);
                }
            }
        }
    }

    private static boolean isDirectoryAsJava20Asks(TxFileSystemProvider provider, Path p, LinkOption... options) {
        try {
            BasicFileAttributes a = provider.readAttributesIfExists(p, BasicFileAttributes.class, options);
            return a != null && a.isDirectory();
        } catch (IOException e) {
            return false;
        }
    }

    private static String kinds(Path p, LinkOption... options) {
        try {
            BasicFileAttributes a = Files.readAttributes(p, BasicFileAttributes.class, options);
            return "dir " + a.isDirectory() + ", file " + a.isRegularFile() + ", link " + a.isSymbolicLink()
                    + (a.isRegularFile() ? ", size " + a.size() : "") + "; exists " + Files.exists(p, options)
                    + ", isDirectory " + Files.isDirectory(p, options) + ", isRegularFile "
                    + Files.isRegularFile(p, options);
        } catch (IOException e) {
            return e.getClass().getSimpleName() + " " + e.getMessage().replace(p.toString(), "<path>");
        }
    }

    // A query reads the transaction's view: where the transaction put a file in place of a
    // committed link, its queries see that file, and nothing of the link.
    @Test
    void aFileThatReplacedALinkIsNoLinkToTheQueries() throws IOException {
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.delete(tx, dir.resolve("dlnk"));
            TxFiles.writeString(tx, dir.resolve("dlnk"), "file now");
            TxFiles.delete(tx, dir.resolve("lnk"));
            TxFiles.writeString(tx, dir.resolve("lnk"), "mine");
            TxFiles.setLastModifiedTime(tx, dir.resolve("lnk"), TxFiles.getLastModifiedTime(tx, dir.resolve("a")));
            assertTrue(TxFiles.isRegularFile(tx, dir.resolve("dlnk")));
            assertFalse(TxFiles.isDirectory(tx, dir.resolve("dlnk")));
            assertEquals(8, TxFiles.size(tx, dir.resolve("dlnk")));
            assertEquals(4, TxFiles.size(tx, dir.resolve("lnk")));
            assertEquals("mine", TxFiles.readString(tx, dir.resolve("lnk")));
            Path lnk = tx.fileSystem().wrap(dir.resolve("lnk"));
            BasicFileAttributes a = Files.readAttributes(lnk, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            assertFalse(a.isSymbolicLink());
            assertEquals(4, a.size());
        }
    }
}
