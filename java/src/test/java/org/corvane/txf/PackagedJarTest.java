// The jar alone, with no library path: it loads the library it carries from a private cache
// folder, checked by content hash, and does a transaction.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;
import org.junit.jupiter.api.io.TempDir;

@EnabledIfSystemProperty(named = "vellis.test.packaged", matches = "true")
class PackagedJarTest {
    @TempDir
    Path dir;

    private static byte[] jarLibrary() throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(NativeLibrary.resourceName(NativeLibrary.platform()))) {
            return in.readAllBytes();
        }
    }

    @Test
    void loadsFromTheJarIntoAPrivateCacheAndRunsATransaction() throws Exception {
        for (String entry : System.getProperty("java.library.path").split(File.pathSeparator)) {
            assertFalse(new File(entry, System.mapLibraryName("Vellis")).exists(), entry);
        }
        Path file = dir.resolve("report.txt");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.writeString(tx, file, "new figures\n");
            assertFalse(Files.exists(file));
            tx.commit();
        }
        assertEquals("new figures\n", Files.readString(file));

        Path cache = NativeLibrary.cacheFolder();
        assertTrue(cache.startsWith(System.getenv("XDG_CACHE_HOME")), cache.toString());
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(cache, LinkOption.NOFOLLOW_LINKS)));
        String hash = NativeLibrary.sha256(jarLibrary());
        Path extracted = cache.resolve("libVellis-" + hash + ".so");
        assertArrayEquals(jarLibrary(), Files.readAllBytes(extracted));
    }

    @Test
    void extractionRefusesACacheFileWhoseHashDoesNotMatch() throws Exception {
        String resource = NativeLibrary.resourceName(NativeLibrary.platform());
        Path folder = dir.resolve("cache");
        Path file = NativeLibrary.extract(resource, folder);
        assertTrue(file.getFileName().toString().contains(NativeLibrary.sha256(jarLibrary())), file.toString());

        // Other content under the right name is never handed out: it is replaced by the jar's.
        Files.write(file, new byte[] {0x7f, 'E', 'L', 'F', 0});
        assertEquals(file, NativeLibrary.extract(resource, folder));
        assertArrayEquals(jarLibrary(), Files.readAllBytes(file));

        // A folder others could write to loses that access before anything is put in it.
        Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxrwxrwx"));
        NativeLibrary.extract(resource, folder);
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(folder)));

        // A link in the folder's place is not followed.
        Path elsewhere = Files.createDirectory(dir.resolve("elsewhere"));
        Path link = Files.createSymbolicLink(dir.resolve("link"), elsewhere);
        assertThrows(IOException.class, () -> NativeLibrary.extract(resource, link));
        try (var entries = Files.list(elsewhere)) {
            assertEquals(0, entries.count());
        }
    }
}
