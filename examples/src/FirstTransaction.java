// Two files written in one transaction: they appear together when it commits, or not at all.
import java.nio.file.Files;
import java.nio.file.Path;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.TxFiles;

public class FirstTransaction {
    public static void main(String[] args) throws Exception {
        Path dir = Path.of(args.length > 0 ? args[0] : "out");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            TxFiles.createDirectories(tx, dir);
            TxFiles.writeString(tx, dir.resolve("report.txt"), "new figures\n");
            TxFiles.writeString(tx, dir.resolve("summary.txt"), "all is well\n");
            tx.commit();   // both files appear together; without commit(), close() keeps neither
        }
        System.out.println("committed: " + Files.readString(dir.resolve("report.txt")).strip());
    }
}
