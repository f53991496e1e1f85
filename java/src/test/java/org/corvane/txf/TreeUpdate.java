// A small versioned directory tree and its atomic update inside one transaction: build the new
// version beside the old, swap by renames, remove the old. Shared by the update and crash tests.
package org.corvane.txf;

import java.io.File;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Map;
import java.util.TreeMap;

final class TreeUpdate {
    static final String TREE = "tree";
    static final String NEW = "tree.new";
    static final String OLD = "tree.old";

    private TreeUpdate() {}

    /** What version n holds: relative path to content. Versions differ in names as well as text. */
    static Map<String, String> expected(int version) {
        Map<String, String> files = new TreeMap<>();
        String[] names = {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt", version % 2 == 0 ? "even.txt" : "odd.txt"};
        for (String name : names) {
            files.put(name, content(version, name));
        }
        return files;
    }

    private static String content(int version, String name) {
        StringBuilder text = new StringBuilder();
        // A few KiB each, so that commit has real data to make durable.
        for (int i = 0; i < 64; i++) {
            text.append("version ").append(version).append(" of ").append(name).append(" line ").append(i).append('\n');
        }
        return text.toString();
    }

    /**
     * The names plain java.io lists in a directory, hidden ones left out: the engine stages a
     * transaction's new content beside its entries under hidden reserved names, which a plain
     * listing shows as it shows any dot-file.
     */
    static String[] visibleNames(File dir) {
        String[] names = dir.list();
        if (names == null) {
            return null;
        }
        String[] visible = java.util.Arrays.stream(names).filter(n -> !n.startsWith(".")).sorted().toArray(String[]::new);
        return visible;
    }

    /** The tree as plain java.io sees it, or null when it is not there. */
    static Map<String, String> readPlain(File tree) throws IOException {
        if (!tree.isDirectory()) {
            return null;
        }
        Map<String, String> files = new TreeMap<>();
        collect(tree, "", files);
        return files;
    }

    private static void collect(File dir, String prefix, Map<String, String> into) throws IOException {
        String[] names = visibleNames(dir);
        if (names == null) {
            throw new IOException("cannot list " + dir);
        }
        for (String name : names) {
            File f = new File(dir, name);
            if (f.isDirectory()) {
                collect(f, prefix + name + "/", into);
            } else {
                into.put(prefix + name, Files.readString(f.toPath(), StandardCharsets.UTF_8));
            }
        }
    }

    /** The version the files wholly are, or -1 when they are a mix, incomplete or absent. */
    static int versionOf(Map<String, String> files) {
        if (files == null || !files.containsKey("a.txt")) {
            return -1;
        }
        String first = files.get("a.txt");
        if (!first.startsWith("version ")) {
            return -1;
        }
        int version;
        try {
            version = Integer.parseInt(first.substring(8, first.indexOf(' ', 8)));
        } catch (RuntimeException e) {
            return -1;
        }
        return files.equals(expected(version)) ? version : -1;
    }

    /** Writes version n at the given place with plain java.io, outside any transaction. */
    static void writePlain(File tree, int version) throws IOException {
        for (Map.Entry<String, String> e : expected(version).entrySet()) {
            File f = new File(tree, e.getKey());
            f.getParentFile().mkdirs();
            Files.writeString(f.toPath(), e.getValue(), StandardCharsets.UTF_8);
        }
    }

    /** Steps of the update, so a caller can look at the world between them. */
    interface Steps {
        void after(String step) throws Exception;
    }

    /**
     * In the transaction, replaces root/tree with version n: builds root/tree.new, renames
     * tree to tree.old and tree.new to tree, and removes tree.old. Does not commit.
     */
    static void update(TxFileTransaction tx, File root, int version, Steps steps) throws Exception {
        Vellis fs = Vellis.INSTANCE;
        File fresh = new File(root, NEW);
        File tree = new File(root, TREE);
        File old = new File(root, OLD);
        for (Map.Entry<String, String> e : expected(version).entrySet()) {
            File f = new File(fresh, e.getKey());
            mkdirs(tx, f.getParentFile());
            try (OutputStream out = new TxFileOutputStream(tx, f)) {
                out.write(e.getValue().getBytes(StandardCharsets.UTF_8));
            }
        }
        steps.after("built " + NEW);
        check(fs.rename(tx, tree, old), "rename " + TREE + " to " + OLD);
        steps.after("renamed " + TREE + " to " + OLD);
        check(fs.rename(tx, fresh, tree), "rename " + NEW + " to " + TREE);
        steps.after("renamed " + NEW + " to " + TREE);
        deleteTree(tx, old);
        steps.after("removed " + OLD);
    }

    static void mkdirs(TxFileTransaction tx, File dir) throws IOException {
        Vellis fs = Vellis.INSTANCE;
        if (fs.isDirectory(tx, dir)) {
            return;
        }
        mkdirs(tx, dir.getParentFile());
        check(fs.createDirectory(tx, dir), "create directory " + dir);
    }

    static void deleteTree(TxFileTransaction tx, File dir) throws IOException {
        Vellis fs = Vellis.INSTANCE;
        String[] names = fs.list(tx, dir);
        if (names == null) {
            throw new IOException("cannot list " + dir + " in the transaction");
        }
        for (String name : names) {
            File f = new File(dir, name);
            if (fs.isDirectory(tx, f)) {
                deleteTree(tx, f);
            } else {
                check(fs.delete(tx, f), "delete " + f);
            }
        }
        check(fs.delete(tx, dir), "delete " + dir);
    }

    private static void check(boolean done, String what) throws IOException {
        if (!done) {
            throw new IOException("cannot " + what + " in the transaction");
        }
    }
}
