// The steps FsBench and QueryListBench share: a check that stops a run whose figures would time
// the wrong thing, and the removal of the temporary tree a run works in.
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.stream.Stream;

final class BenchFiles {
    private BenchFiles() {}

    static void check(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException("benchmark step failed: " + what);
        }
    }

    static void removeTree(Path top) throws IOException {
        try (Stream<Path> all = Files.walk(top)) {
            all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }
}
