// The same random sequences of file operations, with fixed seeds, run through java.nio.file.Files on
// one tree, through TxFiles in a transaction on a twin, and through plain Files on the paths of a
// transaction's file system on a third; every step's outcome and every tree must agree.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.CopyOption;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class DifferentialTest {
    @TempDir
    Path scratch;

    /** The operations a sequence is made of, as each way of reaching the files does them. */
    interface FileOps {
        boolean exists(Path p) throws IOException;

        boolean isDirectory(Path p) throws IOException;

        boolean isRegularFile(Path p) throws IOException;

        long size(Path p) throws IOException;

        String readString(Path p) throws IOException;

        void createFile(Path p) throws IOException;

        void createDirectory(Path p) throws IOException;

        void createDirectories(Path p) throws IOException;

        void delete(Path p) throws IOException;

        boolean deleteIfExists(Path p) throws IOException;

        void write(Path p, String text, OpenOption... options) throws IOException;

        void copy(Path from, Path to, CopyOption... options) throws IOException;

        void move(Path from, Path to, CopyOption... options) throws IOException;

        List<String> list(Path dir) throws IOException;
    }

    /**
     * Plain Files: the reference on default paths, and the third way on paths of a transaction's
     * file system, where every call goes to its provider.
     */
    static final class PlainOps implements FileOps {
        public boolean exists(Path p) {
            return Files.exists(p);
        }

        public boolean isDirectory(Path p) {
            return Files.isDirectory(p);
        }

        public boolean isRegularFile(Path p) {
            return Files.isRegularFile(p);
        }

        public long size(Path p) throws IOException {
            return Files.size(p);
        }

        public String readString(Path p) throws IOException {
            return Files.readString(p);
        }

        public void createFile(Path p) throws IOException {
            Files.createFile(p);
        }

        public void createDirectory(Path p) throws IOException {
            Files.createDirectory(p);
        }

        public void createDirectories(Path p) throws IOException {
            Files.createDirectories(p);
        }

        public void delete(Path p) throws IOException {
            Files.delete(p);
        }

        public boolean deleteIfExists(Path p) throws IOException {
            return Files.deleteIfExists(p);
        }

        public void write(Path p, String text, OpenOption... options) throws IOException {
            Files.writeString(p, text, options);
        }

        public void copy(Path from, Path to, CopyOption... options) throws IOException {
            Files.copy(from, to, options);
        }

        public void move(Path from, Path to, CopyOption... options) throws IOException {
            Files.move(from, to, options);
        }

        public List<String> list(Path dir) throws IOException {
            try (Stream<Path> s = Files.list(dir)) {
                return s.map(e -> e.getFileName().toString()).sorted().collect(Collectors.toList());
            }
        }
    }

    /** TxFiles inside one transaction. */
    static final class TxOps implements FileOps {
        final TxFileTransaction tx;

        TxOps(TxFileTransaction tx) {
            this.tx = tx;
        }

        public boolean exists(Path p) throws IOException {
            return TxFiles.exists(tx, p);
        }

        public boolean isDirectory(Path p) throws IOException {
            return TxFiles.isDirectory(tx, p);
        }

        public boolean isRegularFile(Path p) throws IOException {
            return TxFiles.isRegularFile(tx, p);
        }

        public long size(Path p) throws IOException {
            return TxFiles.size(tx, p);
        }

        public String readString(Path p) throws IOException {
            return TxFiles.readString(tx, p);
        }

        public void createFile(Path p) throws IOException {
            TxFiles.createFile(tx, p);
        }

        public void createDirectory(Path p) throws IOException {
            TxFiles.createDirectory(tx, p);
        }

        public void createDirectories(Path p) throws IOException {
            TxFiles.createDirectories(tx, p);
        }

        public void delete(Path p) throws IOException {
            TxFiles.delete(tx, p);
        }

        public boolean deleteIfExists(Path p) throws IOException {
            return TxFiles.deleteIfExists(tx, p);
        }

        public void write(Path p, String text, OpenOption... options) throws IOException {
            TxFiles.writeString(tx, p, text, options);
        }

        public void copy(Path from, Path to, CopyOption... options) throws IOException {
            TxFiles.copy(tx, from, to, options);
        }

        public void move(Path from, Path to, CopyOption... options) throws IOException {
            TxFiles.move(tx, from, to, options);
        }

        public List<String> list(Path dir) throws IOException {
            try (Stream<Path> s = TxFiles.list(tx, dir)) {
                return s.map(e -> e.getFileName().toString()).sorted().collect(Collectors.toList());
            }
        }
    }

    /** One step of a sequence, run against a root. */
    interface Step {
        Object run(FileOps ops, Path root) throws IOException;
    }

    // Names a sequence draws from: files, directories, a link to each, a dangling link, a hard
    // link, a file used as a folder and a folder that is not there.
    static final String[] NAMES = {"a", "b", "c", "dir", "dir/x", "dir/y", "dlnk", "dlnk/x", "dlnk/y", "dlnk/sub",
        "lnk", "broken", "gone", "hard", "e", "e/z", "a/x", "nodir/q"};
    // Changes of content leave out the names of the hard-linked file: a transaction replaces a
    // file it rewrites, so the other name keeps the old content (a documented limit).
    static final String[] WRITABLE = {"a", "c", "dir/x", "dir/y", "dlnk/x", "dlnk/y", "lnk", "broken", "gone", "e/z",
        "a/x", "nodir/q"};

    // A move keeps the hard-linked names where they are, for the same reason.
    // Nor do links move or get copied as links: what a transaction made a link itself is a file to
    // TxFiles' queries (a documented limit).
    static final String[] MOVABLE = {"a", "c", "dir", "dir/x", "dir/y", "dlnk/x", "dlnk/y", "gone", "e", "e/z", "a/x",
        "nodir/q"};

    static void twin(Path root) throws IOException {
        Files.createDirectories(root);
        Files.writeString(root.resolve("a"), "precious");
        Files.writeString(root.resolve("b"), "bee");
        Files.createDirectory(root.resolve("dir"));
        Files.writeString(root.resolve("dir/x"), "ex");
        Files.createDirectory(root.resolve("e"));
        Files.createSymbolicLink(root.resolve("dlnk"), Path.of("dir"));
        Files.createSymbolicLink(root.resolve("lnk"), Path.of("a"));
        Files.createSymbolicLink(root.resolve("broken"), Path.of("gone"));
        Files.createLink(root.resolve("hard"), root.resolve("b"));
    }

    static String pick(Random r, String[] names) {
        return names[r.nextInt(names.length)];
    }

    static Step randomStep(Random r, StringBuilder said) {
        String p = pick(r, NAMES);
        String w = pick(r, WRITABLE);
        // Files deletes a link it is asked to replace by a copy of itself and then fails to find
        // the source; TxFiles replaces it (a documented difference): a copy's target is another name.
        String copied = !p.equals(w) ? w : p.equals("c") ? "dir/y" : "c";
        String q = pick(r, MOVABLE);
        String text = "t" + r.nextInt(100);
        CopyOption[] copyOptions = pickCopyOptions(r);
        OpenOption[] openOptions = pickOpenOptions(r);
        switch (r.nextInt(14)) {
            case 0:
                said.append("exists ").append(p);
                return (o, root) -> o.exists(root.resolve(p));
            case 1:
                said.append("isDirectory ").append(p);
                return (o, root) -> o.isDirectory(root.resolve(p));
            case 2:
                said.append("isRegularFile ").append(p);
                return (o, root) -> o.isRegularFile(root.resolve(p));
            case 3:
                said.append("size ").append(p);
                // A directory's size is the file system's, which the natives report as 0.
                return (o, root) -> o.isDirectory(root.resolve(p)) ? null : o.size(root.resolve(p));
            case 4:
                said.append("readString ").append(p);
                return (o, root) -> o.readString(root.resolve(p));
            case 5:
                said.append("createFile ").append(w);
                return (o, root) -> {
                    o.createFile(root.resolve(w));
                    return null;
                };
            case 6:
                said.append("createDirectory ").append(w);
                return (o, root) -> {
                    o.createDirectory(root.resolve(w));
                    return null;
                };
            case 7:
                said.append("createDirectories ").append(w);
                return (o, root) -> {
                    o.createDirectories(root.resolve(w));
                    return null;
                };
            case 8:
                said.append("delete ").append(p);
                return (o, root) -> {
                    o.delete(root.resolve(p));
                    return null;
                };
            case 9:
                said.append("deleteIfExists ").append(p);
                return (o, root) -> o.deleteIfExists(root.resolve(p));
            case 10:
                said.append("write ").append(w).append(' ').append(List.of(openOptions));
                return (o, root) -> {
                    o.write(root.resolve(w), text, openOptions);
                    return null;
                };
            case 11:
                said.append("copy ").append(p).append(' ').append(copied).append(' ').append(List.of(copyOptions));
                return (o, root) -> {
                    o.copy(root.resolve(p), root.resolve(copied), copyOptions);
                    return null;
                };
            case 12:
                CopyOption[] moveOptions = r.nextBoolean() ? new CopyOption[] {StandardCopyOption.REPLACE_EXISTING}
                        : new CopyOption[0];
                said.append("move ").append(q).append(' ').append(w).append(' ').append(List.of(moveOptions));
                return (o, root) -> {
                    o.move(root.resolve(q), root.resolve(w), moveOptions);
                    return null;
                };
            default:
                said.append("list ").append(p);
                return (o, root) -> o.list(root.resolve(p));
        }
    }

    static CopyOption[] pickCopyOptions(Random r) {
        List<CopyOption> o = new ArrayList<>();
        if (r.nextBoolean()) {
            o.add(StandardCopyOption.REPLACE_EXISTING);
        }
        return o.toArray(new CopyOption[0]);
    }

    static OpenOption[] pickOpenOptions(Random r) {
        switch (r.nextInt(5)) {
            case 0:
                return new OpenOption[] {StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE};
            case 1:
                return new OpenOption[] {StandardOpenOption.TRUNCATE_EXISTING, StandardOpenOption.WRITE};
            case 2:
                return new OpenOption[] {StandardOpenOption.APPEND, StandardOpenOption.CREATE};
            case 3:
                return new OpenOption[] {StandardOpenOption.APPEND};
            default:
                return new OpenOption[0];
        }
    }

    // What a step gave: its value, or its exception's class and the paths it names, relative.
    static String outcome(Step step, FileOps ops, Path root) {
        try {
            return "= " + step.run(ops, root);
        } catch (FileSystemException e) {
            return e.getClass().getSimpleName() + " " + relative(root, e.getFile()) + " "
                    + relative(root, e.getOtherFile());
        } catch (IOException | RuntimeException e) {
            return e.getClass().getSimpleName();
        }
    }

    static String relative(Path root, String named) {
        return named == null ? null : Path.of(root.toString()).relativize(Path.of(named)).toString();
    }

    // The tree as a set of ops sees it: each entry's kind and a file's content, walking through
    // links to directories as Files does (the tree holds no loop).
    static Map<String, String> seen(FileOps ops, Path root) throws IOException {
        Map<String, String> out = new TreeMap<>();
        walk(ops, root, "", out, 0);
        return out;
    }

    static void walk(FileOps ops, Path dir, String rel, Map<String, String> out, int depth) throws IOException {
        for (String name : ops.list(dir)) {
            Path p = dir.resolve(name);
            if (ops.isDirectory(p)) {
                out.put(rel + name, "dir");
                if (depth < 3) {
                    walk(ops, p, rel + name + "/", out, depth + 1);
                }
            } else if (ops.isRegularFile(p)) {
                out.put(rel + name, "file " + ops.readString(p));
            } else {
                out.put(rel + name, ops.exists(p) ? "other" : "dangling");
            }
        }
    }

    // The committed tree, every entry itself (links as their text), with times when asked.
    static Map<String, String> committed(Path root, boolean withTimes) throws IOException {
        Map<String, String> out = new TreeMap<>();
        try (Stream<Path> all = Files.walk(root)) {
            for (Path p : (Iterable<Path>) all::iterator) {
                BasicFileAttributes a = Files.readAttributes(p, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
                String what = a.isSymbolicLink() ? "link " + Files.readSymbolicLink(p)
                        : a.isDirectory() ? "dir" : "file " + Files.readString(p, StandardCharsets.ISO_8859_1);
                if (withTimes) {
                    what += " @" + a.lastModifiedTime().toMillis();
                }
                out.put(root.relativize(p).toString(), what);
            }
        }
        return out;
    }

    @ParameterizedTest
    @ValueSource(longs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24})
    void aTransactionDoesWhatFilesDoesStepByStep(long seed) throws IOException {
        Path plainRoot = scratch.resolve("plain");
        Path txRoot = scratch.resolve("tx");
        Path nioRoot = scratch.resolve("nio");
        twin(plainRoot);
        twin(txRoot);
        twin(nioRoot);
        Random random = new Random(seed);
        PlainOps plain = new PlainOps();
        try (TxFileTransaction tx = TxFileTransaction.begin(); TxFileTransaction nioTx = TxFileTransaction.begin()) {
            TxOps inTx = new TxOps(tx);
            Path inNio = nioTx.fileSystem().wrap(nioRoot);
            List<String> done = new ArrayList<>();
            for (int i = 0; i < 25; i++) {
                StringBuilder said = new StringBuilder();
                Step step = randomStep(random, said);
                done.add(said.toString());
                String expected = outcome(step, plain, plainRoot);
                assertEquals(expected, outcome(step, inTx, txRoot), "TxFiles, seed " + seed + " after " + done);
                assertEquals(expected, outcome(step, plain, inNio), "Files on the transaction's paths, seed " + seed
                        + " after " + done);
                Map<String, String> view = seen(plain, plainRoot);
                assertEquals(view, seen(inTx, txRoot), "the view of TxFiles, seed " + seed + " after " + done);
                assertEquals(view, seen(plain, inNio), "the view of Files, seed " + seed + " after " + done);
            }
            tx.commit();
            nioTx.commit();
            Map<String, String> committed = committed(plainRoot, false);
            assertEquals(committed, committed(txRoot, false), "committed by TxFiles, seed " + seed + " " + done);
            assertEquals(committed, committed(nioRoot, false), "committed by Files, seed " + seed + " " + done);
        }
    }

    @ParameterizedTest
    @ValueSource(longs = {101, 102, 103, 104})
    void aRollbackLeavesTheTreeAsItWasTimesIncluded(long seed) throws IOException {
        Path root = scratch.resolve("tree");
        twin(root);
        Map<String, String> before = committed(root, true);
        for (boolean throughFiles : new boolean[] {false, true}) {
            Random random = new Random(seed);
            try (TxFileTransaction tx = TxFileTransaction.begin()) {
                FileOps ops = throughFiles ? new PlainOps() : new TxOps(tx);
                Path at = throughFiles ? tx.fileSystem().wrap(root) : root;
                for (int i = 0; i < 25; i++) {
                    outcome(randomStep(random, new StringBuilder()), ops, at);
                }
                tx.rollback();
            }
            assertEquals(before, committed(root, true), throughFiles ? "Files on the transaction's paths" : "TxFiles");
        }
    }
}
