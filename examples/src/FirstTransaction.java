import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import org.corvane.txf.TxFileOutputStream;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.TxFiles;
import org.corvane.txf.Vellis;

public class FirstTransaction {
    public static void main(String[] args) throws Exception {
        Path dir = Files.createDirectories(Path.of(args.length > 0 ? args[0] : "out"));
        Path report = dir.resolve("report.txt");
        Path current = dir.resolve("current.txt");
        Path previous = dir.resolve("previous.txt");
        Files.writeString(current, "old figures\n");
        Files.deleteIfExists(previous);

        // With the java.nio.file.Files habits: every failure throws, naming the path.
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.writeString(tx, report, "new figures\n");
            TxFiles.move(tx, current, previous, StandardCopyOption.REPLACE_EXISTING);
            if (Files.exists(previous)) {
                throw new AssertionError("seen before the commit");
            }
            tx.commit();   // both changes appear together; without it, close() rolls both back
        }
        if (!Files.readString(report).equals("new figures\n") || !Files.exists(previous) || Files.exists(current)) {
            throw new AssertionError("the commit did not apply both changes");
        }

        // With the java.io.File habits: methods answer false as File's do, so check them.
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            try (TxFileOutputStream out = new TxFileOutputStream(tx, new File(dir.toFile(), "notes.txt"))) {
                out.write("more\n".getBytes());
            }
            if (!Vellis.INSTANCE.renameTo(tx, previous.toFile(), current.toFile())) {
                throw new AssertionError("cannot rename " + previous);
            }
            tx.commit();
        }
        System.out.println("committed: " + report + " and " + current);
    }
}
