// Loading the library: a JVM that finds it nowhere is told every place looked at and why, and a
// later call loads it once it can be found.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Enumeration;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class NativeLibraryTest {
    /** Run in a child JVM: the first use fails, then the library is named and the next use works. */
    public static final class Probe {
        public static void main(String[] args) throws Exception {
            try {
                TxFileTransaction.begin().close();
                System.out.println("loaded at once");
            } catch (UnsatisfiedLinkError e) {
                System.out.println(e.getMessage());
            }
            System.setProperty(NativeLibrary.PATH_PROPERTY, args[0]);
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                tx.commit();
            }
            System.out.println("loaded after retry");
        }
    }

    @Test
    void aMissingLibraryNamesEveryPlaceAndALaterCallLoadsIt(@TempDir Path empty) throws Exception {
        // The package's classes without the libraries the jar carries.
        Path classes = empty.resolve("classes");
        try (JarFile jar = new JarFile(where(KTM32.class))) {
            for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements();) {
                JarEntry entry = e.nextElement();
                if (entry.isDirectory() || entry.getName().startsWith("org/corvane/txf/native/")) {
                    continue;
                }
                Path to = classes.resolve(entry.getName());
                Files.createDirectories(to.getParent());
                try (InputStream in = jar.getInputStream(entry)) {
                    Files.copy(in, to);
                }
            }
        }
        Path out = empty.resolve("out.txt");
        ProcessBuilder pb = new ProcessBuilder(
                        Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                        "-cp", where(Probe.class) + File.pathSeparator + classes,
                        "-Djava.library.path=" + empty,
                        Probe.class.getName(), System.getProperty("vellis.library.file"))
                .redirectErrorStream(true)
                .redirectOutput(out.toFile());
        pb.environment().put("XDG_STATE_HOME", empty.resolve("state").toString());
        Process p = pb.start();
        assertEquals(0, p.waitFor());
        String message = Files.readString(out, StandardCharsets.UTF_8);
        assertTrue(message.contains(System.mapLibraryName("Vellis")), message);
        assertTrue(message.contains("vellis.library.path is not set"), message);
        assertTrue(message.contains("java.library.path=" + empty + ": "), message);
        assertTrue(message.contains("the copy in the jar (native/" + NativeLibrary.platform() + "/"), message);
        assertTrue(message.contains("loaded after retry"), message);
    }

    // Gradle 4 calls a jar with a record class in it malformed, and warns on every build that
    // uses it; the other class files it reads, whatever their version.
    @Test
    void theJarHoldsNoRecordClass() throws Exception {
        try (JarFile jar = new JarFile(where(KTM32.class))) {
            for (Enumeration<JarEntry> e = jar.entries(); e.hasMoreElements();) {
                String name = e.nextElement().getName();
                if (name.endsWith(".class") && !name.endsWith("module-info.class")) {
                    Class<?> c = Class.forName(name.substring(0, name.length() - 6).replace('/', '.'), false,
                            KTM32.class.getClassLoader());
                    assertFalse(c.isRecord(), name);
                }
            }
        }
    }

    static String where(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @Test
    void theLibraryPathOfThisRunLoadsIt() {
        String path = System.getProperty("java.library.path");
        assertTrue(new File(path.split(File.pathSeparator)[0], System.mapLibraryName("Vellis")).isFile(), path);
        assertTrue(KTM32.canTransaction());
    }
}
