// What a user of the library on a machine shared with others relies on: names mean on Linux what
// java.io.File makes of them, and a journal someone else prepared is refused, not used.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class MultiUserTest {
    private static final Vellis FS = Vellis.INSTANCE;

    @TempDir
    Path dir;

    private List<String> listed(TxFileTransaction tx, File d) {
        String[] names = FS.list(tx, d);
        assertNotNull(names, "listing " + d);
        Arrays.sort(names);
        return Arrays.asList(names);
    }

    /** On Linux a backslash is a character of a name: "a\b" and "a/b" are two entries. */
    @Test
    void aBackslashIsPartOfAName() throws Exception {
        Files.createDirectory(dir.resolve("a"));
        Files.writeString(dir.resolve("a/b"), "inside a");
        Files.writeString(dir.resolve("a\\b"), "beside a");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertEquals(List.of("a", "a\\b"), listed(tx, dir.toFile()));
            assertTrue(FS.delete(tx, new File(dir.toFile(), "a\\b")));
            assertTrue(FS.exists(tx, new File(dir.toFile(), "a/b")));
            tx.commit();
        }
        assertEquals("inside a", Files.readString(dir.resolve("a/b")));
        assertFalse(Files.exists(dir.resolve("a\\b")));
    }

    /**
     * A name whose bytes are not UTF-8 is listed with each such byte as a lone surrogate
     * (U+DC80 to U+DCFF), and that name opens, renames and deletes the file.
     */
    @Test
    void aNameThatIsNotUtf8IsUsedAsListed() throws Exception {
        // Made by the shell: java.io cannot spell such a name.
        assertEquals(0, BadInputTest.run("sh", "-c", "printf latin > \"$1/caf$(printf '\\351').txt\" && : > \"$1/odd$(printf '\\377')\"",
                "sh", dir.toString()));
        String latin = "caf\uDCE9.txt";
        String odd = "odd\uDCFF";
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertEquals(List.of(latin, odd), listed(tx, dir.toFile()));
            try (TxFileInputStream in = new TxFileInputStream(tx, new File(dir.toFile(), latin))) {
                assertEquals("latin", new String(in.readAllBytes(), StandardCharsets.US_ASCII));
            }
            assertTrue(FS.rename(tx, new File(dir.toFile(), latin), new File(dir.toFile(), "renamed.txt")));
            assertTrue(FS.delete(tx, new File(dir.toFile(), odd)));
            tx.commit();
        }
        assertEquals("latin", Files.readString(dir.resolve("renamed.txt")));
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            assertEquals(List.of("renamed.txt"), listed(tx, dir.toFile()));
        }
    }

    /** The child of aJournalAnotherUserMadeIsRefused: begins a transaction and says what came of it. */
    public static void main(String[] args) throws Exception {
        try {
            TxFileTransaction.begin().close();
            System.out.println("began");
        } catch (TxFileException e) {
            System.out.println("refused: " + e.getMessage());
        }
    }

    /**
     * A journal folder that another user made first in a shared state folder: no transaction
     * begins, and standard error names the folder and what is wrong with it.
     */
    @Test
    void aJournalAnotherUserMadeIsRefused() throws Exception {
        assumeTrue(BadInputTest.isRoot(), "not root: no folder can be given to another user here");
        Path state = dir.resolve("state");
        Path journal = state.resolve("vellis");
        Files.createDirectories(journal);
        Files.setPosixFilePermissions(state, PosixFilePermissions.fromString("rwxrwxrwx"));
        Files.setAttribute(journal, "unix:uid", 65534);
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        ProcessBuilder pb = new ProcessBuilder(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                String.join(File.pathSeparator, BadInputTest.codeOf(MultiUserTest.class),
                        BadInputTest.codeOf(Vellis.class)),
                MultiUserTest.class.getName());
        pb.environment().put("XDG_STATE_HOME", state.toString());
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "the child ends");
        assertEquals(0, p.exitValue(), output);
        assertTrue(output.contains("vellis: the journal folder " + journal + " is not used: it belongs to uid 65534"),
                output);
        assertTrue(output.contains("refused: "), output);
        try (var names = Files.list(journal)) {
            assertEquals(0, names.count(), "nothing was written into the other user's folder");
        }
    }
}
