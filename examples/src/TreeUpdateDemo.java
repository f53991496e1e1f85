// What a user runs transactions for: a file written and read inside a transaction, and a directory
// tree replaced atomically (and a half-done replacement rolled back), watched through plain java.io.
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

import org.corvane.txf.TxFileInputStream;
import org.corvane.txf.TxFileOutputStream;
import org.corvane.txf.TxFileTransaction;
import org.corvane.txf.Vellis;

public final class TreeUpdateDemo {
    private static final Vellis FS = Vellis.INSTANCE;

    public static void main(String[] args) throws Exception {
        File root = new File(args.length > 0 ? args[0] : "vellis-demo").getAbsoluteFile();
        deletePlain(root);
        root.mkdirs();
        System.out.println("working in " + root);

        fileInATransaction(root);

        File site = new File(root, "site");
        writeSitePlain(site, 1);
        System.out.println();
        for (int version = 1; version <= 3; version++) {
            System.out.println("site version " + version + ": " + siteVersion(version).keySet());
        }
        System.out.println();
        System.out.println("== Publishing version 2 of site/ in one transaction");
        System.out.println("outside, before:     " + absentIfNull(outside(site)));
        publish(root, 2, false);
        System.out.println("outside, after:      " + absentIfNull(outside(site)));

        System.out.println();
        System.out.println("== Publishing version 3, stopped half-way and rolled back on purpose");
        publish(root, 3, true);
        System.out.println("outside, after:      " + absentIfNull(outside(site)));
        System.out.println("visible in " + root.getName() + "/: " + Arrays.toString(visible(root)));
    }

    // ---- A file written and read inside a transaction ----

    private static void fileInATransaction(File root) throws IOException {
        System.out.println();
        System.out.println("== A file written and read inside a transaction");
        File notes = new File(root, "notes.txt");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            try (OutputStream out = new TxFileOutputStream(tx, notes)) {
                out.write("written inside a transaction\n".getBytes(StandardCharsets.UTF_8));
            }
            System.out.println("wrote notes.txt in transaction " + tx.id());
            try (InputStream in = new TxFileInputStream(tx, notes)) {
                System.out.print("inside, it reads:    " + new String(in.readAllBytes(), StandardCharsets.UTF_8));
            }
            System.out.println("outside, it exists:  " + notes.exists());
            tx.commit();
            System.out.println("committed");
        }
        System.out.print("outside, it reads:   " + Files.readString(notes.toPath(), StandardCharsets.UTF_8));
    }

    // ---- Replacing a tree atomically ----

    private static Map<String, String> siteVersion(int version) {
        Map<String, String> files = new TreeMap<>();
        files.put("index.html", "<h1>Home</h1> version " + version + "\n");
        files.put("about.html", "<h1>About</h1> version " + version + "\n");
        files.put("css/style.css", "/* version " + version + " */ body { margin: 0 }\n");
        if (version >= 2) {
            files.put("news.html", "<h1>News</h1> version " + version + "\n");
        }
        return files;
    }

    /**
     * Builds site.new/ beside site/, swaps them by renames, removes the old one, and commits; or,
     * when told to, stops after the first rename and rolls everything back.
     */
    private static void publish(File root, int version, boolean stopHalfWay) throws IOException {
        File site = new File(root, "site");
        File fresh = new File(root, "site.new");
        File old = new File(root, "site.old");
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            for (Map.Entry<String, String> e : siteVersion(version).entrySet()) {
                File f = new File(fresh, e.getKey());
                mkdirs(tx, f.getParentFile());
                try (OutputStream out = new TxFileOutputStream(tx, f)) {
                    out.write(e.getValue().getBytes(StandardCharsets.UTF_8));
                }
            }
            show("built site.new/", tx, root);
            check(FS.rename(tx, site, old), "rename site/ to site.old/");
            show("renamed site/ to site.old/", tx, root);
            if (stopHalfWay) {
                tx.rollback();
                System.out.println("rolled back");
                return;
            }
            check(FS.rename(tx, fresh, site), "rename site.new/ to site/");
            show("renamed site.new/ to site/", tx, root);
            deleteTree(tx, old);
            show("removed site.old/", tx, root);
            tx.commit();
            System.out.println("committed");
        }
    }

    private static void show(String step, TxFileTransaction tx, File root) throws IOException {
        System.out.println(step);
        for (String name : new String[] {"site", "site.new", "site.old"}) {
            File dir = new File(root, name);
            String in = inside(tx, dir);
            String out = outside(dir);
            if (in != null || out != null) {
                System.out.printf("  %-10s inside: %-20s outside: %s%n", name + "/", absentIfNull(in), absentIfNull(out));
            }
        }
    }

    private static String absentIfNull(String s) {
        return s == null ? "absent" : s;
    }

    /** The tree as plain java.io sees it: which version, wholly or not. */
    private static String outside(File dir) throws IOException {
        if (!dir.isDirectory()) {
            return null;
        }
        Map<String, String> files = new TreeMap<>();
        readPlain(dir, "", files);
        return describe(files);
    }

    /** The tree as the transaction sees it. */
    private static String inside(TxFileTransaction tx, File dir) throws IOException {
        if (!FS.isDirectory(tx, dir)) {
            return null;
        }
        Map<String, String> files = new TreeMap<>();
        readInTransaction(tx, dir, "", files);
        return describe(files);
    }

    private static String describe(Map<String, String> files) {
        for (int version = 1; version <= 3; version++) {
            if (files.equals(siteVersion(version))) {
                return "version " + version + " (" + files.size() + " files)";
            }
        }
        return "MIXED " + files;
    }

    private static void readPlain(File dir, String prefix, Map<String, String> into) throws IOException {
        for (String name : visible(dir)) {
            File f = new File(dir, name);
            if (f.isDirectory()) {
                readPlain(f, prefix + name + "/", into);
            } else {
                into.put(prefix + name, Files.readString(f.toPath(), StandardCharsets.UTF_8));
            }
        }
    }

    private static void readInTransaction(TxFileTransaction tx, File dir, String prefix, Map<String, String> into)
            throws IOException {
        for (String name : list(tx, dir)) {
            File f = new File(dir, name);
            if (FS.isDirectory(tx, f)) {
                readInTransaction(tx, f, prefix + name + "/", into);
            } else {
                try (InputStream in = new TxFileInputStream(tx, f)) {
                    into.put(prefix + name, new String(in.readAllBytes(), StandardCharsets.UTF_8));
                }
            }
        }
    }

    // While a transaction is open, the engine keeps its new content beside the entries under
    // hidden names; a plain listing shows them as it shows any dot-file.
    private static String[] visible(File dir) {
        String[] names = dir.list();
        List<String> shown = new ArrayList<>();
        for (String n : names == null ? new String[0] : names) {
            if (!n.startsWith(".")) {
                shown.add(n);
            }
        }
        String[] sorted = shown.toArray(new String[0]);
        Arrays.sort(sorted);
        return sorted;
    }

    private static void mkdirs(TxFileTransaction tx, File dir) throws IOException {
        if (!FS.isDirectory(tx, dir)) {
            mkdirs(tx, dir.getParentFile());
            check(FS.createDirectory(tx, dir), "create " + dir);
        }
    }

    private static void deleteTree(TxFileTransaction tx, File dir) throws IOException {
        for (String name : list(tx, dir)) {
            File f = new File(dir, name);
            if (FS.isDirectory(tx, f)) {
                deleteTree(tx, f);
            } else {
                check(FS.delete(tx, f), "delete " + f);
            }
        }
        check(FS.delete(tx, dir), "delete " + dir);
    }

    private static String[] list(TxFileTransaction tx, File dir) throws IOException {
        String[] names = FS.list(tx, dir);
        if (names == null) {
            throw new IOException("cannot list " + dir + " in the transaction");
        }
        return names;
    }

    private static void check(boolean done, String what) throws IOException {
        if (!done) {
            throw new IOException("cannot " + what + " in the transaction");
        }
    }

    // ---- Plain set-up ----

    private static void writeSitePlain(File site, int version) throws IOException {
        for (Map.Entry<String, String> e : siteVersion(version).entrySet()) {
            File f = new File(site, e.getKey());
            f.getParentFile().mkdirs();
            Files.writeString(f.toPath(), e.getValue(), StandardCharsets.UTF_8);
        }
    }

    private static void deletePlain(File f) {
        File[] children = f.listFiles();
        if (children != null) {
            for (File c : children) {
                deletePlain(c);
            }
        }
        f.delete();
    }
}
