// A child JVM running a test class's main with the same jars and library, whose output a test reads
// line by line and which it may kill with SIGKILL at any moment.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

final class ChildJvm {
    final Process process;
    private final BufferedReader out;

    /**
     * Starts main of the class with the arguments; `env` adds to the environment. A child told to
     * die at a crash point of its commit (VELLIS_TXFS_CRASH_AT) loads the library's test twin: the
     * shipped library has no crash points.
     */
    ChildJvm(Class<?> main, Map<String, String> env, String... args) throws Exception {
        String libraryPath = System.getProperty("java.library.path");
        if (env.containsKey("VELLIS_TXFS_CRASH_AT")) {
            libraryPath = System.getProperty("vellis.testHooksLibraryPath");
            if (libraryPath == null) {
                fail("crash points need the test twin of the library: set -Dvellis.testHooksLibraryPath");
            }
        }
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.library.path=" + libraryPath,
                "-Xshare:auto", "-XX:TieredStopAtLevel=1",
                "-cp", jarOf(TxFileTransaction.class) + File.pathSeparator + jarOf(main),
                main.getName()));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().putAll(env);
        process = builder.start();
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
    }

    /** The next line the child printed that starts with the word, or fails with all it said. */
    String await(String word) throws IOException {
        StringBuilder said = new StringBuilder();
        for (String line; (line = out.readLine()) != null; ) {
            if (line.startsWith(word)) {
                return line;
            }
            said.append(line).append('\n');
        }
        fail("the child ended without saying " + word + ":\n" + said);
        return null;
    }

    /** Reads the rest of what the child says and returns its exit code. */
    int end() throws Exception {
        while (out.readLine() != null) {
            // drained
        }
        return waitForEnd();
    }

    /** Kills the child with SIGKILL, in whatever it is doing. */
    void kill() throws Exception {
        process.destroyForcibly();
        waitForEnd();
    }

    private int waitForEnd() throws Exception {
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            fail("the child did not end");
        }
        return process.exitValue();
    }

    private static String jarOf(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }
}
