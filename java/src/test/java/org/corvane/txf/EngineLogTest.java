// The engine's own reports reach the library's System.Logger, at their level, and not standard
// error: played in a child JVM whose journal folder cannot be used, so that the engine says why.
// SPDX-License-Identifier: Apache-2.0
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class EngineLogTest {
    @TempDir
    Path dir;

    @Test
    void aJournalTheEngineRefusesIsSaidThroughTheLoggerNotOnStandardError() throws Exception {
        Path state = dir.resolve("state");
        Path journal = Files.createDirectories(state.resolve("vellis"));
        Files.setPosixFilePermissions(journal, PosixFilePermissions.fromString("rwxrwxrwx"));
        ProcessBuilder pb = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", NativeLibraryTest.where(Probe.class) + File.pathSeparator + NativeLibraryTest.where(KTM32.class),
                Probe.class.getName());
        pb.environment().put("XDG_STATE_HOME", state.toString());
        pb.redirectError(dir.resolve("stderr.txt").toFile());
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "the child ends");
        String err = Files.readString(dir.resolve("stderr.txt"));
        assertEquals(0, p.exitValue(), out + err);
        assertTrue(out.contains("\nlogged WARNING vellis: the journal folder " + journal
                + " is not used: it can be written by its group or others (mode 0777); no transaction can begin\n"),
                out);
        assertFalse(err.contains("vellis:"), err);
        // -Xcheck:jni: the one warning allowed is the descriptor form of FindClass.
        err.lines().forEach(line -> assertTrue(!line.contains("WARNING") || line.contains("bad class descriptor"),
                err));
    }

    /** The child: a handler of its own on the library's logger, then a begin the engine refuses. */
    public static final class Probe {
        private static final Logger LOGGER = Logger.getLogger("org.corvane.txf"); // held: loggers are weak

        public static void main(String[] args) throws Exception {
            CompletableFuture<LogRecord> said = new CompletableFuture<>();
            LOGGER.setUseParentHandlers(false);
            LOGGER.addHandler(new Handler() {
                @Override
                public void publish(LogRecord r) {
                    if (r.getMessage().startsWith("vellis: ")) {
                        said.complete(r);
                    }
                }

                @Override
                public void flush() {}

                @Override
                public void close() {}
            });
            try {
                TxFileTransaction.begin().close();
                System.out.println("began");
            } catch (TxFileException e) {
                System.out.println("refused");
            }
            LogRecord r = said.get(60, TimeUnit.SECONDS);
            System.out.println("logged " + r.getLevel() + " " + r.getMessage());
        }
    }
}
