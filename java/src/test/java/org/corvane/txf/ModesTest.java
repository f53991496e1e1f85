// The modes committed entries get, made and copied every way the library offers, against what
// java.nio.file.Files and java.io.File give the same steps on a twin tree.
// SPDX-License-Identifier: Apache-2.0
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.File;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class ModesTest {
    @TempDir
    Path dir;

    // The same steps, once through the library in one transaction and once through the JDK.
    private interface Steps {
        void createFile(Path p) throws IOException;

        void write(Path p, String text) throws IOException;

        void createDirectory(Path p) throws IOException;

        void copy(Path from, Path to) throws IOException;

        void replace(Path from, Path to) throws IOException;

        void move(Path from, Path to) throws IOException;

        void setReadOnly(Path p) throws IOException;
    }

    private static void play(Steps s, Path root) throws IOException {
        // Made in the transaction, every way.
        s.createFile(root.resolve("created"));
        s.write(root.resolve("written"), "w");
        s.createDirectory(root.resolve("newdir"));
        s.write(root.resolve("newdir/inner"), "i");
        s.createDirectory(root.resolve("newdir/sub"));
        s.createFile(root.resolve("readonly-new"));
        s.setReadOnly(root.resolve("readonly-new"));
        // Copies of what the transaction made, to the top and into a new folder.
        s.copy(root.resolve("written"), root.resolve("copy-of-new"));
        s.copy(root.resolve("newdir/inner"), root.resolve("copy-of-inner"));
        s.copy(root.resolve("written"), root.resolve("newdir/copy-inside"));
        s.copy(root.resolve("readonly-new"), root.resolve("copy-of-readonly-new"));
        s.copy(root.resolve("newdir"), root.resolve("copy-of-newdir"));
        s.replace(root.resolve("written"), root.resolve("old-644"));
        // Copies of committed entries, of several modes.
        for (String mode : new String[] {"644", "755", "600", "444", "700"}) {
            s.copy(root.resolve("old-" + mode + "-src"), root.resolve("copy-of-old-" + mode));
            s.copy(root.resolve("old-" + mode + "-src"), root.resolve("newdir/copy-of-old-" + mode));
        }
        s.copy(root.resolve("olddir"), root.resolve("copy-of-olddir"));
        s.write(root.resolve("old-755"), "overwritten");
        s.move(root.resolve("created"), root.resolve("moved"));
        s.move(root.resolve("old-600"), root.resolve("moved-600"));
    }

    private static void committedBefore(Path root) throws IOException {
        Files.createDirectories(root.resolve("olddir"));
        for (String mode : new String[] {"644", "755", "600", "444", "700"}) {
            for (String name : new String[] {"old-" + mode, "old-" + mode + "-src"}) {
                Path p = Files.writeString(root.resolve(name), "committed " + mode);
                Files.setPosixFilePermissions(p, PosixFilePermissions.fromString(rwx(mode)));
            }
        }
    }

    private static String rwx(String octal) {
        StringBuilder b = new StringBuilder();
        for (char c : octal.toCharArray()) {
            int d = c - '0';
            b.append((d & 4) != 0 ? 'r' : '-').append((d & 2) != 0 ? 'w' : '-').append((d & 1) != 0 ? 'x' : '-');
        }
        return b.toString();
    }

    private static Map<String, String> modes(Path root) throws IOException {
        Map<String, String> modes = new TreeMap<>();
        try (Stream<Path> all = Files.walk(root)) {
            for (Path p : (Iterable<Path>) all::iterator) {
                modes.put(root.relativize(p).toString(),
                        PosixFilePermissions.toString(Files.getPosixFilePermissions(p, LinkOption.NOFOLLOW_LINKS)));
            }
        }
        return modes;
    }

    @Test
    void everyWayOfMakingAndCopyingCommitsTheModesTheJdkGives() throws Exception {
        Path viaLibrary = Files.createDirectories(dir.resolve("library"));
        Path viaJdk = Files.createDirectories(dir.resolve("jdk"));
        committedBefore(viaLibrary);
        committedBefore(viaJdk);
        try (TxFileTransaction tx = TxFileTransaction.begin()) {
            play(new Steps() {
                @Override
                public void createFile(Path p) throws IOException {
                    TxFiles.createFile(tx, p);
                }

                @Override
                public void write(Path p, String text) throws IOException {
                    try (OutputStream out = new TxFileOutputStream(tx, p.toFile())) {
                        out.write(text.getBytes());
                    }
                }

                @Override
                public void createDirectory(Path p) throws IOException {
                    TxFiles.createDirectory(tx, p);
                }

                @Override
                public void copy(Path from, Path to) throws IOException {
                    TxFiles.copy(tx, from, to);
                }

                @Override
                public void replace(Path from, Path to) throws IOException {
                    TxFiles.copy(tx, from, to, StandardCopyOption.REPLACE_EXISTING);
                }

                @Override
                public void move(Path from, Path to) throws IOException {
                    TxFiles.move(tx, from, to);
                }

                @Override
                public void setReadOnly(Path p) throws IOException {
                    Vellis.INSTANCE.setReadOnly(tx, p.toFile());
                }
            }, viaLibrary);
            TxFiles.copyTree(tx, viaLibrary.resolve("newdir"), viaLibrary.resolve("tree-of-new"));
            TxFiles.copyTree(tx, viaLibrary.resolve("olddir"), viaLibrary.resolve("tree-of-old"));
            tx.commit();
        }
        play(new Steps() {
            @Override
            public void createFile(Path p) throws IOException {
                Files.createFile(p);
            }

            @Override
            public void write(Path p, String text) throws IOException {
                Files.writeString(p, text);
            }

            @Override
            public void createDirectory(Path p) throws IOException {
                Files.createDirectory(p);
            }

            @Override
            public void copy(Path from, Path to) throws IOException {
                Files.copy(from, to, StandardCopyOption.COPY_ATTRIBUTES);
            }

            @Override
            public void replace(Path from, Path to) throws IOException {
                Files.copy(from, to, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.COPY_ATTRIBUTES);
            }

            @Override
            public void move(Path from, Path to) throws IOException {
                Files.move(from, to);
            }

            @Override
            public void setReadOnly(Path p) {
                new File(p.toString()).setReadOnly();
            }
        }, viaJdk);
        copyTree(viaJdk.resolve("newdir"), viaJdk.resolve("tree-of-new"));
        copyTree(viaJdk.resolve("olddir"), viaJdk.resolve("tree-of-old"));
        assertEquals(modes(viaJdk), modes(viaLibrary));
    }

    private static void copyTree(Path from, Path to) throws IOException {
        try (Stream<Path> all = Files.walk(from)) {
            for (Path p : (Iterable<Path>) all::iterator) {
                Files.copy(p, to.resolve(from.relativize(p).toString()), StandardCopyOption.COPY_ATTRIBUTES);
            }
        }
    }
}
