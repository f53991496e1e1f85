// A path of a transaction's file system: a path of the default file system, seen through the
// transaction. Its syntax and every conversion are the default file system's own.
package org.corvane.txf;

import java.io.File;
import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;
import java.nio.file.FileSystems;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.ProviderMismatchException;
import java.nio.file.WatchEvent;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.Iterator;
import java.util.Objects;

/**
 * A path of a {@link TxFileSystem}: what {@link java.nio.file.Files} does with it happens inside
 * that file system's transaction. It is a path of the default file system underneath, which
 * {@link #unwrap()} gives; names, roots, {@link #resolve}, {@link #relativize},
 * {@link #normalize} and {@link #toAbsolutePath} are the default file system's. {@link #toFile()}
 * is refused, as a {@link File} would leave the transaction.
 *
 * <p>Instances are immutable; any thread may use them.
 */
public final class TxPath implements Path {
    private final TxFileSystem fs;
    private final Path path;

    TxPath(TxFileSystem fs, Path path) {
        this.fs = fs;
        this.path = path;
    }

    /**
     * The same path on the default file system, outside the transaction.
     *
     * @return the path of the default file system
     */
    public Path unwrap() {
        return path;
    }

    // The default path under a path of this path's file system, for the methods that take one.
    private Path inner(Path other) {
        Objects.requireNonNull(other, "other");
        if (other instanceof TxPath p && p.fs == fs) {
            return p.path;
        }
        throw new ProviderMismatchException("not a path of " + fs + ": " + other);
    }

    private TxPath wrap(Path p) {
        return p == null ? null : p == path ? this : new TxPath(fs, p);
    }

    @Override
    public TxFileSystem getFileSystem() {
        return fs;
    }

    @Override
    public boolean isAbsolute() {
        return path.isAbsolute();
    }

    @Override
    public Path getRoot() {
        return wrap(path.getRoot());
    }

    @Override
    public Path getFileName() {
        return wrap(path.getFileName());
    }

    @Override
    public Path getParent() {
        return wrap(path.getParent());
    }

    @Override
    public int getNameCount() {
        return path.getNameCount();
    }

    @Override
    public Path getName(int index) {
        return wrap(path.getName(index));
    }

    @Override
    public Path subpath(int beginIndex, int endIndex) {
        return wrap(path.subpath(beginIndex, endIndex));
    }

    @Override
    public boolean startsWith(Path other) {
        return other instanceof TxPath p && p.fs == fs && path.startsWith(p.path);
    }

    @Override
    public boolean endsWith(Path other) {
        return other instanceof TxPath p && p.fs == fs && path.endsWith(p.path);
    }

    @Override
    public Path normalize() {
        return wrap(path.normalize());
    }

    @Override
    public Path resolve(Path other) {
        return wrap(path.resolve(inner(other)));
    }

    @Override
    public Path relativize(Path other) {
        return wrap(path.relativize(inner(other)));
    }

    /**
     * The path as a URI of the scheme {@code vellis}, naming the transaction: {@code
     * vellis://<transaction id>/<absolute path>}. {@link Path#of(URI)} gives the path back while
     * the transaction is active.
     */
    @Override
    public URI toUri() {
        URI file = path.toAbsolutePath().toUri();
        try {
            return new URI(TxFileSystemProvider.SCHEME, fs.key(), file.getPath(), null, null);
        } catch (URISyntaxException e) {
            throw new IllegalStateException("no URI for " + path, e);
        }
    }

    @Override
    public Path toAbsolutePath() {
        return wrap(path.toAbsolutePath());
    }

    /**
     * The absolute, normalised path of the entry, which must exist in the transaction. Symbolic
     * links are resolved only where the path exists outside the transaction as well.
     */
    @Override
    public Path toRealPath(LinkOption... options) throws IOException {
        Path absolute = path.toAbsolutePath().normalize();
        if (!TxFiles.exists(fs.transaction(), absolute)) {
            throw new NoSuchFileException(path.toString());
        }
        Path parent = absolute.getParent();
        if (options.length == 0 && parent != null && java.nio.file.Files.isDirectory(parent)) {
            // Links are resolved where the committed tree has them; the last name is the
            // transaction's own.
            return wrap(parent.toRealPath().resolve(absolute.getFileName()));
        }
        return wrap(absolute);
    }

    /** Refused: a {@link File} cannot carry the transaction. */
    @Override
    public File toFile() {
        throw new UnsupportedOperationException("a path of a transaction has no java.io.File; unwrap() it to "
                + "leave the transaction");
    }

    /** Refused: changes inside a transaction cannot be watched. */
    @Override
    public WatchKey register(WatchService watcher, WatchEvent.Kind<?>[] events, WatchEvent.Modifier... modifiers) {
        throw new UnsupportedOperationException("watching a path inside a transaction");
    }

    @Override
    public Iterator<Path> iterator() {
        Iterator<Path> names = path.iterator();
        return new Iterator<>() {
            @Override
            public boolean hasNext() {
                return names.hasNext();
            }

            @Override
            public Path next() {
                return wrap(names.next());
            }
        };
    }

    @Override
    public int compareTo(Path other) {
        if (other instanceof TxPath p && p.fs == fs) {
            return path.compareTo(p.path);
        }
        throw new ClassCastException("not a path of " + fs + ": " + other);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof TxPath p && p.fs == fs && p.path.equals(path);
    }

    @Override
    public int hashCode() {
        return path.hashCode() ^ System.identityHashCode(fs);
    }

    @Override
    public String toString() {
        return path.toString();
    }

    // A path of the default file system, from a URI's path.
    static Path defaultPathOf(String uriPath) {
        try {
            return FileSystems.getDefault().provider().getPath(new URI("file", null, uriPath, null));
        } catch (URISyntaxException e) {
            throw new IllegalArgumentException("not a path: " + uriPath, e);
        }
    }
}
