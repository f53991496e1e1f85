// A transaction as a java.nio.file.FileSystem: the default file system's paths, each seen through
// the transaction, so that plain Files calls and any library taking a Path work inside it.
package org.corvane.txf;

import java.io.Closeable;
import java.nio.file.ClosedFileSystemException;
import java.nio.file.FileStore;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Path;
import java.nio.file.PathMatcher;
import java.nio.file.ProviderMismatchException;
import java.nio.file.WatchService;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Set;

/**
 * The file system of one {@link TxFileTransaction}: {@link java.nio.file.Files} on its paths reads
 * and changes what the transaction sees, and all of it is committed or rolled back with the
 * transaction.
 *
 * <pre>{@code
 * try (TxFileTransaction tx = TxFileTransaction.begin()) {
 *     Path page = tx.fileSystem().getPath("/srv/site/index.html");
 *     Files.writeString(page, html);
 *     Files.move(page.resolveSibling("new.css"), page.resolveSibling("site.css"), REPLACE_EXISTING);
 *     tx.commit();
 * }
 * }</pre>
 *
 * <p>Paths are written as on the default file system ({@link #getPath}, {@link #wrap}), and
 * {@link TxPath#unwrap()} leaves the transaction. Closing this file system does not end the
 * transaction; once the transaction has ended or this file system is closed, every use of its
 * paths throws {@link ClosedFileSystemException}. The operations have the semantics of
 * {@link TxFiles}; what a transaction cannot do (links, owners, POSIX permissions, watching) throws
 * {@link UnsupportedOperationException} naming it.
 *
 * <p>Thread safety: any thread may use it and its paths.
 */
public final class TxFileSystem extends FileSystem {
    private final TxFileSystemProvider provider;
    private final TxFileTransaction tx;
    private final String key;
    private final FileSystem platform = FileSystems.getDefault();
    private volatile boolean open = true;
    // Told by the transaction when it ends, so that the file system forgets it.
    private final Closeable ending = this::close;

    TxFileSystem(TxFileSystemProvider provider, TxFileTransaction tx) throws TxFileException {
        this.provider = provider;
        this.tx = tx;
        this.key = tx.uuid().toString();
        tx.track(ending);
    }

    /**
     * The transaction whose view this file system shows.
     *
     * @return the transaction
     */
    public TxFileTransaction transaction() {
        return tx;
    }

    /**
     * The path of this file system that names the same entry as a path of the default file system.
     *
     * @param path a path of the default file system, or of this one
     * @return the path inside the transaction
     * @throws ProviderMismatchException when the path belongs to another file system
     */
    public TxPath wrap(Path path) {
        Objects.requireNonNull(path, "path");
        if (path instanceof TxPath p) {
            if (p.getFileSystem() == this) {
                return p;
            }
        } else if (path.getFileSystem() == platform) {
            return new TxPath(this, path);
        }
        throw new ProviderMismatchException("not a path of the default file system: " + path);
    }

    @Override
    public TxFileSystemProvider provider() {
        return provider;
    }

    /** Forgets this file system; the transaction goes on, and {@link TxFileTransaction#fileSystem()} makes a new one. */
    @Override
    public void close() {
        if (open) {
            open = false;
            tx.untrack(ending);
            provider.forget(this);
        }
    }

    /** Whether its paths may be used: it is not closed, and the transaction is active. */
    @Override
    public boolean isOpen() {
        if (!open) {
            return false;
        }
        try {
            tx.checkActive("");
            return true;
        } catch (TxFileException e) {
            return false;
        }
    }

    @Override
    public boolean isReadOnly() {
        return false;
    }

    @Override
    public String getSeparator() {
        return platform.getSeparator();
    }

    @Override
    public Iterable<Path> getRootDirectories() {
        List<Path> roots = new ArrayList<>();
        for (Path root : platform.getRootDirectories()) {
            roots.add(wrap(root));
        }
        return roots;
    }

    @Override
    public Iterable<FileStore> getFileStores() {
        return platform.getFileStores();
    }

    @Override
    public Set<String> supportedFileAttributeViews() {
        return Set.of("basic", "dos");
    }

    @Override
    public TxPath getPath(String first, String... more) {
        return new TxPath(this, platform.getPath(first, more));
    }

    @Override
    public PathMatcher getPathMatcher(String syntaxAndPattern) {
        PathMatcher matcher = platform.getPathMatcher(syntaxAndPattern);
        return p -> matcher.matches(p instanceof TxPath t ? t.unwrap() : p);
    }

    /** Refused: principals are not looked up inside a transaction. */
    @Override
    public UserPrincipalLookupService getUserPrincipalLookupService() {
        throw new UnsupportedOperationException("looking up owners inside a transaction");
    }

    /** Refused: changes inside a transaction cannot be watched. */
    @Override
    public WatchService newWatchService() {
        throw new UnsupportedOperationException("watching paths inside a transaction");
    }

    @Override
    public String toString() {
        return "TxFileSystem[" + key + (isOpen() ? "]" : ", closed]");
    }

    // The transaction, for work on one of its paths; the file system must be usable.
    TxFileTransaction active() {
        if (!isOpen()) {
            throw new ClosedFileSystemException();
        }
        return tx;
    }

    // The name of this file system in its paths' URIs.
    String key() {
        return key;
    }

    // Whether the tx's file system may be handed out again.
    boolean isOpenFor(TxFileTransaction t) {
        return t == tx && isOpen();
    }
}
