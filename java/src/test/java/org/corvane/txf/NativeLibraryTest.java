// Loading the library: a JVM that cannot find it is told the file name and the path it searched.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class NativeLibraryTest {
    /** Run in a child JVM: the first native call loads the library. */
    public static final class Probe {
        public static void main(String[] args) {
            try {
                KTM32.canTransaction();
                System.out.print("loaded");
            } catch (UnsatisfiedLinkError e) {
                System.out.print(e.getMessage());
            }
        }
    }

    @Test
    void aMissingLibraryNamesTheFileAndThePathSearched(@TempDir Path empty) throws Exception {
        Path out = empty.resolve("out.txt");
        Process p = new ProcessBuilder(
                        Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                        "-cp", where(Probe.class) + File.pathSeparator + where(KTM32.class),
                        "-Djava.library.path=" + empty,
                        Probe.class.getName())
                .redirectErrorStream(true)
                .redirectOutput(out.toFile())
                .start();
        assertEquals(0, p.waitFor());
        String message = Files.readString(out, StandardCharsets.UTF_8);
        assertTrue(message.contains(System.mapLibraryName("Vellis")), message);
        assertTrue(message.contains("java.library.path=" + empty), message);
    }

    private static String where(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @Test
    void theLibraryPathOfThisRunLoadsIt() {
        String path = System.getProperty("java.library.path");
        assertTrue(new File(path.split(File.pathSeparator)[0], System.mapLibraryName("Vellis")).isFile(), path);
        assertTrue(KTM32.canTransaction());
    }
}
