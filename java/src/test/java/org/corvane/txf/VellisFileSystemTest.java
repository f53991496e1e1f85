// What a user of Vellis sees: files and directories changed inside a transaction, checked through
// Vellis in the transaction and through plain java.io outside it, before and after its end.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.attribute.PosixFilePermission;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class VellisFileSystemTest {
    @TempDir
    File dir;

    private final Vellis fs = new Vellis();
    private TxFileTransaction tx;

    @BeforeEach
    void begin() throws IOException {
        tx = TxFileTransaction.begin();
    }

    @AfterEach
    void end() throws IOException {
        tx.close();
    }

    private File file(String name) {
        return new File(dir, name);
    }

    private static void write(File f, String text) throws IOException {
        Files.write(f.toPath(), text.getBytes(StandardCharsets.UTF_8));
    }

    private static String read(File f) throws IOException {
        return new String(Files.readAllBytes(f.toPath()), StandardCharsets.UTF_8);
    }

    // File.canWrite asks access(2), which lets root write anything; the mode bit is what changed.
    private static boolean ownerWritable(File f) throws IOException {
        return Files.getPosixFilePermissions(f.toPath()).contains(PosixFilePermission.OWNER_WRITE);
    }

    private static String[] sorted(String[] names) {
        if (names != null) {
            Arrays.sort(names);
        }
        return names;
    }

    @Test
    void platformFormIsTheAbsolutePathAndNullStaysNull() {
        assertNull(Vellis.getAbsolutePathAsPlatformForm((File) null));
        assertNull(Vellis.getAbsolutePathAsPlatformForm((String) null));
        assertEquals(new File("rel/x").getAbsolutePath(), Vellis.getAbsolutePathAsPlatformForm(new File("rel/x")));
        assertEquals(new File("rel/x").getAbsolutePath(), Vellis.getAbsolutePathAsPlatformForm("rel/x"));
        assertEquals(file("a").getPath(), Vellis.getAbsolutePathAsPlatformForm(file("a")));
    }

    @Test
    void aTreeBuiltInTheTransactionAppearsOutsideOnlyAtCommit() throws IOException {
        File leaf = new File(file("a/b/c"), "leaf.txt");
        assertTrue(fs.mkdirs(tx, file("a/b/c")));
        assertFalse(fs.mkdirs(tx, file("a/b")), "exists already");
        assertTrue(fs.createNewFile(tx, leaf));
        assertFalse(fs.createNewFile(tx, leaf), "taken");

        assertTrue(fs.isDirectory(tx, file("a/b")));
        assertTrue(fs.isFile(tx, leaf));
        assertEquals(0, fs.length(tx, leaf));
        assertArrayEquals(new String[] {"b"}, fs.list(tx, file("a")));
        assertArrayEquals(new File[] {leaf}, fs.listFiles(tx, file("a/b/c")));
        assertFalse(file("a").exists(), "invisible outside before commit");
        assertFalse(Arrays.asList(dir.list()).contains("a"));

        tx.commit();
        assertTrue(leaf.isFile());
        assertArrayEquals(new String[] {"leaf.txt"}, file("a/b/c").list());
    }

    @Test
    void rollbackUndoesDeleteRenameCopyAndAttributeChanges() throws IOException {
        write(file("keep"), "kept");
        write(file("moving"), "moved");
        write(file("locked"), "x");
        assertTrue(fs.delete(tx, file("keep")));
        assertTrue(fs.renameTo(tx, file("moving"), file("moved")));
        assertTrue(fs.copy(tx, file("moved"), file("copied")));
        assertTrue(fs.setReadOnly(tx, file("locked")));
        assertTrue(fs.setLastModified(tx, file("locked"), 946684800000L));

        assertFalse(fs.exists(tx, file("keep")));
        assertArrayEquals(new String[] {"copied", "locked", "moved"}, sorted(fs.list(tx, dir)));
        assertFalse(fs.canWrite(tx, file("locked")));
        assertEquals(946684800000L, fs.lastModified(tx, file("locked")));
        long before = file("locked").lastModified();

        tx.rollback();
        assertEquals("kept", read(file("keep")));
        assertEquals("moved", read(file("moving")));
        assertArrayEquals(new String[] {"keep", "locked", "moving"}, sorted(dir.list()));
        assertTrue(ownerWritable(file("locked")));
        assertEquals(before, file("locked").lastModified());
    }

    @Test
    void committedChangesReachJavaIo() throws IOException {
        write(file("source"), "content");
        write(file("old"), "renamed");
        assertTrue(fs.copy(tx, file("source"), file("copy")));
        assertTrue(fs.renameTo(tx, file("old"), file("new")));
        assertTrue(fs.setLastModified(tx, file("source"), 1234567890123L));
        assertTrue(fs.setWritable(tx, file("source"), false));
        tx.commit();

        assertEquals("content", read(file("copy")));
        assertEquals("renamed", read(file("new")));
        assertFalse(file("old").exists());
        assertEquals(1234567890123L, file("source").lastModified());
        assertFalse(ownerWritable(file("source")));
    }

    @Test
    void existingTargetsAreNeverReplaced() throws IOException {
        write(file("from"), "from");
        write(file("to"), "to");
        assertFalse(fs.renameTo(tx, file("from"), file("to")));
        assertFalse(fs.copy(tx, file("from"), file("to")));
        tx.commit();
        assertEquals("from", read(file("from")));
        assertEquals("to", read(file("to")));
    }

    @Test
    void queriesAnswerAsJavaIoDoesForWhatTheTransactionLeftAlone() throws IOException {
        write(file("data"), "12345");
        write(file(".dot"), "");
        assertTrue(file("sub").mkdir());
        for (String name : new String[] {"data", ".dot", "sub", "missing"}) {
            File f = file(name);
            assertEquals(f.exists(), fs.exists(tx, f), name);
            assertEquals(f.isFile(), fs.isFile(tx, f), name);
            assertEquals(f.isDirectory(), fs.isDirectory(tx, f), name);
            assertEquals(f.isHidden(), fs.isHidden(tx, f), name);
            assertEquals(f.exists() && ownerWritable(f), fs.canWrite(tx, f), name);
            assertEquals(f.lastModified(), fs.lastModified(tx, f), name);
        }
        assertEquals(5, fs.length(tx, file("data")));
        assertNull(fs.list(tx, file("data")));
        assertNull(fs.list(tx, file("missing")));
        assertNull(fs.listFiles(tx, file("missing")));
    }

    @Test
    void creatingAFileInAMissingDirectoryThrowsWithTheWindowsCode() {
        IOException e = assertThrows(IOException.class, () -> fs.createNewFile(tx, file("missing/f")));
        assertNotNull(e.getMessage());
        assertTrue(e.getMessage().startsWith("system error( 3 : "), e.getMessage());
    }

    @Test
    void deleteRemovesReadOnlyEntriesButNotFullDirectories() throws IOException {
        write(file("ro"), "x");
        assertTrue(file("ro").setReadOnly());
        assertTrue(file("full").mkdir());
        write(file("full/child"), "x");
        assertTrue(fs.delete(tx, file("ro")));
        assertFalse(fs.delete(tx, file("full")));
        assertFalse(fs.delete(tx, file("missing")));
        tx.commit();
        assertFalse(file("ro").exists());
        assertTrue(file("full/child").exists());
    }

    @Test
    void anotherTransactionMeetsTheChangeAsAFalseResultUntilCommit() throws IOException {
        write(file("shared"), "x");
        assertTrue(fs.setReadOnly(tx, file("shared")));
        assertTrue(fs.createDirectory(tx, file("claimed")));
        try (TxFileTransaction other = TxFileTransaction.begin()) {
            assertFalse(fs.setWritable(other, file("shared"), false), "locked by the first");
            assertFalse(fs.delete(other, file("shared")));
            assertFalse(fs.createDirectory(other, file("claimed")), "name reserved by the first");
            assertTrue(fs.canWrite(other, file("shared")), "sees the committed state");
            assertFalse(fs.exists(other, file("claimed")));
        }
        tx.commit();
        try (TxFileTransaction after = TxFileTransaction.begin()) {
            assertFalse(fs.canWrite(after, file("shared")));
            assertTrue(fs.delete(after, file("shared")));
            assertTrue(fs.delete(after, file("claimed")));
            after.commit();
        }
        assertFalse(file("shared").exists());
        assertFalse(file("claimed").exists());
    }
}
