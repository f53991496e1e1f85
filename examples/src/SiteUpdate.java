import java.net.URI;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import org.corvane.txf.TxFileTransaction;

public class SiteUpdate {
    public static void main(String[] args) throws Exception {
        Path site = Files.createDirectories(Path.of(args.length > 0 ? args[0] : "site"));
        Files.writeString(site.resolve("index.html"), "<h1>old</h1>\n");
        String html = "<h1>new</h1>\n";

        // Plain Files calls on the transaction's paths: both changes appear together at the commit.
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            Path page = tx.fileSystem().getPath(site.toString(), "index.html");
            Files.move(page, page.resolveSibling("index.old.html"), StandardCopyOption.REPLACE_EXISTING);
            Files.writeString(page, html);
            if (!Files.readString(site.resolve("index.html")).equals("<h1>old</h1>\n")) {
                throw new AssertionError("seen before the commit");
            }
            URI uri = page.toUri();   // vellis://<transaction>/...: Path.of finds the path again
            if (!Path.of(uri).equals(page)) {
                throw new AssertionError("no way back from " + uri);
            }
            tx.commit();
        }
        if (!Files.readString(site.resolve("index.html")).equals(html)
                || !Files.readString(site.resolve("index.old.html")).equals("<h1>old</h1>\n")) {
            throw new AssertionError("the commit did not apply both changes");
        }
        System.out.println("committed: " + site.resolve("index.html"));
    }
}
