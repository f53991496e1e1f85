// The provider behind every transaction's file system (scheme "vellis"): each operation of Files,
// done by TxFiles and the natives inside the path's transaction.
package org.corvane.txf;

import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.ref.WeakReference;
import java.net.URI;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.FileChannel;
import java.nio.channels.NonWritableChannelException;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.AccessMode;
import java.nio.file.ClosedFileSystemException;
import java.nio.file.CopyOption;
import java.nio.file.DirectoryIteratorException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileStore;
import java.nio.file.FileSystem;
import java.nio.file.FileSystemNotFoundException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.ProviderMismatchException;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.DosFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileAttributeView;
import java.nio.file.attribute.FileTime;
import java.nio.file.spi.FileSystemProvider;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.NoSuchElementException;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The {@link FileSystemProvider} of the scheme {@code vellis}, whose file systems are
 * transactions ({@link TxFileSystem}). It is registered as a service, so that
 * {@link Path#of(URI)} finds the path of an active transaction's URI. The usual way in is
 * {@link TxFileTransaction#fileSystem()}; {@link #newFileSystem(URI, Map)} takes the transaction
 * as the entry {@code "transaction"} of its map.
 *
 * <p>Thread safety: any thread may use it.
 */
public final class TxFileSystemProvider extends FileSystemProvider {
    static final String SCHEME = "vellis";
    private static final Vellis FS = Vellis.INSTANCE;
    private static final TxFileSystemProvider OWN = new TxFileSystemProvider();
    // The open file systems by their URI name; shared by every instance, as the service loader
    // may make one beside ours. Weakly: an abandoned transaction must stay collectable, so that
    // its cleaner rolls it back.
    private static final Map<String, WeakReference<TxFileSystem>> OPEN = new ConcurrentHashMap<>();

    /** Made by the service loader; {@link TxFileTransaction#fileSystem()} is the way for users. */
    public TxFileSystemProvider() {}

    // The installed instance where there is one, so that Files finds one provider for all paths.
    static TxFileSystemProvider instance() {
        for (FileSystemProvider p : FileSystemProvider.installedProviders()) {
            if (p instanceof TxFileSystemProvider t) {
                return t;
            }
        }
        return OWN;
    }

    static TxFileSystem open(TxFileTransaction tx) throws TxFileException {
        TxFileSystem fs = new TxFileSystem(instance(), tx);
        OPEN.put(fs.key(), new WeakReference<>(fs));
        return fs;
    }

    void forget(TxFileSystem fs) {
        OPEN.computeIfPresent(fs.key(), (k, known) -> known.get() == fs || known.get() == null ? null : known);
    }

    @Override
    public String getScheme() {
        return SCHEME;
    }

    /**
     * The file system of the transaction given as {@code env.get("transaction")}; the URI is
     * {@code vellis:} with anything after it.
     */
    @Override
    public FileSystem newFileSystem(URI uri, Map<String, ?> env) throws IOException {
        checkScheme(uri);
        if (!(env.get("transaction") instanceof TxFileTransaction tx)) {
            throw new IllegalArgumentException("the map must give the TxFileTransaction as \"transaction\"");
        }
        return tx.fileSystem();
    }

    @Override
    public FileSystem getFileSystem(URI uri) {
        checkScheme(uri);
        WeakReference<TxFileSystem> known = uri.getAuthority() == null ? null : OPEN.get(uri.getAuthority());
        TxFileSystem fs = known == null ? null : known.get();
        if (fs == null || !fs.isOpen()) {
            throw new FileSystemNotFoundException("no active transaction " + uri.getAuthority());
        }
        return fs;
    }

    @Override
    public Path getPath(URI uri) {
        TxFileSystem fs = (TxFileSystem) getFileSystem(uri);
        if (uri.getPath() == null || uri.getPath().isEmpty()) {
            throw new IllegalArgumentException("no path in " + uri);
        }
        return fs.wrap(TxPath.defaultPathOf(uri.getPath()));
    }

    private static void checkScheme(URI uri) {
        if (!SCHEME.equalsIgnoreCase(uri.getScheme())) {
            throw new IllegalArgumentException("not a " + SCHEME + " URI: " + uri);
        }
    }

    // ---- Channels and streams ----

    @Override
    public InputStream newInputStream(Path path, OpenOption... options) throws IOException {
        TxPath p = of(path);
        try {
            return TxFiles.newInputStream(p.getFileSystem().active(), p.unwrap(), options);
        } catch (AccessDeniedException e) {
            return Channels.newInputStream(directoryOr(p, e));
        }
    }

    @Override
    public OutputStream newOutputStream(Path path, OpenOption... options) throws IOException {
        TxPath p = of(path);
        return TxFiles.newOutputStream(p.getFileSystem().active(), p.unwrap(), options);
    }

    @Override
    public SeekableByteChannel newByteChannel(Path path, Set<? extends OpenOption> options, FileAttribute<?>... attrs)
            throws IOException {
        try {
            return newFileChannel(path, options, attrs);
        } catch (AccessDeniedException e) {
            if (options.contains(StandardOpenOption.WRITE) || options.contains(StandardOpenOption.APPEND)) {
                throw e;
            }
            return directoryOr(of(path), e);
        }
    }

    // A directory opened for reading: the natives refuse it, as Windows does, where Files opens
    // it on POSIX and fails the first read; the same here, so that readAllBytes and its kin fail
    // as they do there. Any other refusal stands.
    private static SeekableByteChannel directoryOr(TxPath p, AccessDeniedException refusal)
            throws AccessDeniedException {
        if (!Files.isDirectory(p)) {
            throw refusal;
        }
        return new DirectoryChannel();
    }

    private static final class DirectoryChannel implements SeekableByteChannel {
        private volatile boolean open = true;

        private void check() throws IOException {
            if (!open) {
                throw new ClosedChannelException();
            }
        }

        @Override
        public int read(ByteBuffer dst) throws IOException {
            check();
            throw new IOException("Is a directory");
        }

        @Override
        public int write(ByteBuffer src) throws IOException {
            check();
            throw new NonWritableChannelException();
        }

        @Override
        public long position() throws IOException {
            check();
            return 0;
        }

        @Override
        public SeekableByteChannel position(long newPosition) throws IOException {
            check();
            return this;
        }

        @Override
        public long size() throws IOException {
            check();
            return 0;
        }

        @Override
        public SeekableByteChannel truncate(long size) throws IOException {
            check();
            throw new NonWritableChannelException();
        }

        @Override
        public boolean isOpen() {
            return open;
        }

        @Override
        public void close() {
            open = false;
        }
    }

    /**
     * A channel on the file as the transaction sees it: for reading only, the channel of a
     * {@link TxFileInputStream}; for writing only, that of a {@link TxFileOutputStream} on the
     * staged file; for both, one channel over the two. {@code DELETE_ON_CLOSE} and attributes at
     * creation are refused; {@code SPARSE}, {@code SYNC} and {@code DSYNC} are accepted (a commit
     * is durable). A channel that both reads and writes maps only for reading.
     */
    @Override
    public FileChannel newFileChannel(Path path, Set<? extends OpenOption> options, FileAttribute<?>... attrs)
            throws IOException {
        TxPath p = of(path);
        TxFileTransaction tx = p.getFileSystem().active();
        refuseAttributes(attrs, "creating a file");
        boolean read = options.contains(StandardOpenOption.READ);
        boolean write = options.contains(StandardOpenOption.WRITE) || options.contains(StandardOpenOption.APPEND);
        if (options.contains(StandardOpenOption.DELETE_ON_CLOSE)) {
            throw new UnsupportedOperationException("DELETE_ON_CLOSE inside a transaction");
        }
        if (!write) {
            List<OpenOption> reading = new ArrayList<>();
            for (OpenOption o : options) {
                if (o == LinkOption.NOFOLLOW_LINKS) {
                    reading.add(o);
                } else if (!(o instanceof StandardOpenOption)) {
                    throw new UnsupportedOperationException("unsupported option: " + o);
                }
            }
            FileInputStream in = (FileInputStream) TxFiles.newInputStream(tx, p.unwrap(),
                    reading.toArray(OpenOption[]::new));
            return in.getChannel();
        }
        if (read && options.contains(StandardOpenOption.APPEND)) {
            throw new IllegalArgumentException("READ + APPEND not allowed");
        }
        List<OpenOption> writing = new ArrayList<>();
        for (OpenOption o : options) {
            if (o != StandardOpenOption.READ && o != StandardOpenOption.SPARSE) {
                writing.add(o);
            }
        }
        FileOutputStream out = (FileOutputStream) TxFiles.newOutputStream(tx, p.unwrap(),
                writing.toArray(OpenOption[]::new));
        if (!read) {
            return out.getChannel();
        }
        FileInputStream in;
        try {
            in = (FileInputStream) TxFiles.newInputStream(tx, p.unwrap());
        } catch (IOException | RuntimeException e) {
            out.close();
            throw e;
        }
        return new TxFileChannel(tx, in, out, options.contains(StandardOpenOption.APPEND));
    }

    // ---- Directories ----

    @Override
    public DirectoryStream<Path> newDirectoryStream(Path dir, DirectoryStream.Filter<? super Path> filter)
            throws IOException {
        TxPath p = of(dir);
        List<Path> entries = new ArrayList<>();
        try (var names = TxFiles.list(p.getFileSystem().active(), p.unwrap())) {
            names.forEach(e -> entries.add(p.resolve(p.getFileSystem().wrap(e).getFileName())));
        }
        return new Listing(entries, filter);
    }

    // A listing of one moment of the transaction's view, filtered as it is read.
    private static final class Listing implements DirectoryStream<Path> {
        private final List<Path> entries;
        private final Filter<? super Path> filter;
        private boolean taken;
        private volatile boolean closed;

        Listing(List<Path> entries, Filter<? super Path> filter) {
            this.entries = entries;
            this.filter = filter;
        }

        @Override
        public synchronized Iterator<Path> iterator() {
            if (closed) {
                throw new IllegalStateException("the directory stream is closed");
            }
            if (taken) {
                throw new IllegalStateException("the directory stream's iterator was already taken");
            }
            taken = true;
            Iterator<Path> all = entries.iterator();
            return new Iterator<>() {
                private Path next;

                @Override
                public boolean hasNext() {
                    while (next == null && !closed && all.hasNext()) {
                        Path candidate = all.next();
                        try {
                            if (filter == null || filter.accept(candidate)) {
                                next = candidate;
                            }
                        } catch (IOException e) {
                            throw new DirectoryIteratorException(e);
                        }
                    }
                    return next != null;
                }

                @Override
                public Path next() {
                    if (!hasNext()) {
                        throw new NoSuchElementException();
                    }
                    Path p = next;
                    next = null;
                    return p;
                }
            };
        }

        @Override
        public void close() {
            closed = true;
        }
    }

    @Override
    public void createDirectory(Path dir, FileAttribute<?>... attrs) throws IOException {
        TxPath p = of(dir);
        refuseAttributes(attrs, "creating a directory");
        TxFiles.createDirectory(p.getFileSystem().active(), p.unwrap());
    }

    /** Refused: the engine cannot create a symbolic link inside a transaction. */
    @Override
    public void createSymbolicLink(Path link, Path target, FileAttribute<?>... attrs) {
        throw new UnsupportedOperationException("creating a symbolic link inside a transaction: " + link);
    }

    /** Refused: the engine cannot create a hard link inside a transaction. */
    @Override
    public void createLink(Path link, Path existing) {
        throw new UnsupportedOperationException("creating a hard link inside a transaction: " + link);
    }

    /** Refused: links are followed inside a transaction, but not read. */
    @Override
    public Path readSymbolicLink(Path link) {
        throw new UnsupportedOperationException("reading a symbolic link inside a transaction: " + link);
    }

    @Override
    public void delete(Path path) throws IOException {
        TxPath p = of(path);
        TxFiles.delete(p.getFileSystem().active(), p.unwrap());
    }

    @Override
    public boolean deleteIfExists(Path path) throws IOException {
        TxPath p = of(path);
        return TxFiles.deleteIfExists(p.getFileSystem().active(), p.unwrap());
    }

    @Override
    public void copy(Path source, Path target, CopyOption... options) throws IOException {
        TxPath from = of(source);
        TxPath to = of(target);
        if (from.getFileSystem() != to.getFileSystem()) {
            copyAcross(from, to, options);
            return;
        }
        TxFiles.copy(from.getFileSystem().active(), from.unwrap(), to.unwrap(), options);
    }

    // A file of one transaction copied into another, through streams, as Files copies between
    // two providers.
    private static void copyAcross(TxPath from, TxPath to, CopyOption[] options) throws IOException {
        boolean replace = false;
        for (CopyOption o : options) {
            if (o == StandardCopyOption.REPLACE_EXISTING) {
                replace = true;
            } else if (o != LinkOption.NOFOLLOW_LINKS && o != StandardCopyOption.COPY_ATTRIBUTES) {
                throw new UnsupportedOperationException("unsupported option: " + o);
            }
        }
        BasicFileAttributes attributes = Files.readAttributes(from, BasicFileAttributes.class);
        if (replace) {
            Files.deleteIfExists(to);
        } else if (Files.exists(to)) {
            throw new FileAlreadyExistsException(to.toString());
        }
        if (attributes.isDirectory()) {
            Files.createDirectory(to);
            return;
        }
        try (InputStream in = Files.newInputStream(from);
                OutputStream out = Files.newOutputStream(to, StandardOpenOption.CREATE_NEW,
                        StandardOpenOption.WRITE)) {
            in.transferTo(out);
        }
    }

    @Override
    public void move(Path source, Path target, CopyOption... options) throws IOException {
        TxPath from = of(source);
        TxPath to = of(target);
        if (from.getFileSystem() != to.getFileSystem()) {
            throw new UnsupportedOperationException("moving from one transaction into another: " + source);
        }
        TxFiles.move(from.getFileSystem().active(), from.unwrap(), to.unwrap(), options);
    }

    // ---- Queries ----

    @Override
    public boolean isSameFile(Path path, Path other) throws IOException {
        TxPath p = of(path);
        if (p.equals(other)) {
            return true;
        }
        if (!(other instanceof TxPath o) || o.getFileSystem() != p.getFileSystem()) {
            return false;
        }
        return p.toRealPath().equals(o.toRealPath());
    }

    @Override
    public boolean isHidden(Path path) throws IOException {
        return record(of(path), true).isHidden();
    }

    /** The default file system's store of the entry, or of the nearest folder above it that exists outside the transaction. */
    @Override
    public FileStore getFileStore(Path path) throws IOException {
        TxPath p = of(path);
        record(p, true);
        Path at = p.unwrap().toAbsolutePath();
        while (at != null && !Files.exists(at)) {
            at = at.getParent();
        }
        if (at == null) {
            throw new NoSuchFileException(path.toString());
        }
        return Files.getFileStore(at);
    }

    /**
     * As the library answers: an entry that exists may be read and run; it may be written unless
     * it is read-only.
     */
    @Override
    public void checkAccess(Path path, AccessMode... modes) throws IOException {
        TxPath p = of(path);
        TxFileTransaction tx = p.getFileSystem().active();
        if (modes.length == 0) {
            if (!TxFiles.exists(tx, p.unwrap())) {
                throw new Missing(p.toString());
            }
            return;
        }
        TxFileAttributes attributes = record(p, true);
        for (AccessMode m : modes) {
            if (m == AccessMode.WRITE && attributes.isReadOnly()) {
                throw new AccessDeniedException(p.toString(), null, "read-only");
            }
        }
    }

    @Override
    @SuppressWarnings("unchecked")
    public <V extends FileAttributeView> V getFileAttributeView(Path path, Class<V> type, LinkOption... options) {
        TxPath p = of(path);
        if (type == BasicFileAttributeView.class || type == DosFileAttributeView.class) {
            return (V) new TxFileAttributes.View(p, type == BasicFileAttributeView.class ? "basic" : "dos",
                    follows(options));
        }
        return null;
    }

    /**
     * Whether the entry exists in the transaction, as {@link Files#exists} asks from Java 20 on: an
     * answer without an exception for a missing entry.
     *
     * @param path the entry
     * @param options {@link LinkOption#NOFOLLOW_LINKS} for the link itself
     * @return whether it exists
     */
    // Not marked as an override: the library runs on Java 17 too, whose provider has no such method.
    public boolean exists(Path path, LinkOption... options) {
        TxPath p = of(path);
        if (follows(options)) {
            return TxFiles.exists(p.getFileSystem().active(), p.unwrap());
        }
        try {
            record(p, false);
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    /**
     * The attributes, or null for a missing entry, as {@link Files#isDirectory} and its kin ask
     * from Java 20 on.
     *
     * @param <A> the kind of attributes
     * @param path the entry
     * @param type {@link BasicFileAttributes} or {@link DosFileAttributes}
     * @param options {@link LinkOption#NOFOLLOW_LINKS} for the link itself
     * @return the attributes, or null
     * @throws IOException for a failure other than a missing entry
     */
    public <A extends BasicFileAttributes> A readAttributesIfExists(Path path, Class<A> type, LinkOption... options)
            throws IOException {
        try {
            return readAttributes(path, type, options);
        } catch (NoSuchFileException e) {
            return null;
        }
    }

    @Override
    @SuppressWarnings("unchecked")
    public <A extends BasicFileAttributes> A readAttributes(Path path, Class<A> type, LinkOption... options)
            throws IOException {
        TxPath p = of(path);
        if (type != BasicFileAttributes.class && type != DosFileAttributes.class) {
            throw new UnsupportedOperationException(type.getSimpleName() + " inside a transaction (basic and dos are "
                    + "there)");
        }
        return (A) record(p, follows(options));
    }

    @Override
    public Map<String, Object> readAttributes(Path path, String attributes, LinkOption... options)
            throws IOException {
        return TxFileAttributes.byName(record(of(path), follows(options)), attributes);
    }

    private static boolean follows(LinkOption[] options) {
        for (LinkOption o : options) {
            if (o == LinkOption.NOFOLLOW_LINKS) {
                return false;
            }
        }
        return true;
    }

    @Override
    public void setAttribute(Path path, String attribute, Object value, LinkOption... options) throws IOException {
        new TxFileAttributes.View(of(path), "dos", follows(options)).set(attribute, value);
    }

    // ---- Shared steps ----

    // The path as one of ours; its file system must be usable.
    static TxPath of(Path path) {
        if (path instanceof TxPath p) {
            p.getFileSystem().active();
            return p;
        }
        throw new ProviderMismatchException("not a path of a transaction: " + path);
    }

    // The attributes of one moment of the transaction's view: of the entry itself, or, following
    // links, of what it names, as Files has them.
    static TxFileAttributes record(TxPath p, boolean follow) throws IOException {
        TxFileTransaction tx = p.getFileSystem().active();
        byte[] record = follow ? TxFiles.recordOfNoLink(tx, p.unwrap()) : FS.getAttributeRecord(tx, p.unwrap().toFile());
        if (record != null) {
            return new TxFileAttributes(record);
        }
        Path at = p.unwrap();
        if (follow) {
            at = TxFiles.queriedPath(tx, at);
            if (at == null) {
                throw TxFiles.missingEntry(tx, p.unwrap(), new NoSuchFileException(p.toString()));
            }
        }
        File file = at.toFile();
        Failures.clearLastError();
        record = FS.getAttributeRecord(tx, file);
        if (record == null) {
            int code = Failures.takeLastError();
            if (code == 0) {
                code = Failures.probeTransaction(tx, file);
            }
            if (code == 0) {
                code = Failures.missing(tx, file);
            }
            if (code == WindowsErrors.ERROR_FILE_NOT_FOUND || code == WindowsErrors.ERROR_PATH_NOT_FOUND) {
                throw TxFiles.missingEntry(tx, p.unwrap(), new NoSuchFileException(p.toString()));
            }
            if (WindowsErrors.endsTransaction(code)) {
                throw new ClosedFileSystemException();
            }
            throw Failures.exceptionFor(code, p.toString(), null, null);
        }
        // Still a link once followed: one the transaction made, which its queries see as a file.
        return new TxFileAttributes(record, follow ? TxFileAttributes.REPARSE_POINT : 0);
    }

    private static void refuseAttributes(FileAttribute<?>[] attrs, String what) {
        if (attrs.length > 0) {
            throw new UnsupportedOperationException("attributes when " + what + " inside a transaction: "
                    + Arrays.toString(Arrays.stream(attrs).map(FileAttribute::name).toArray()));
        }
    }

    // An absent entry, cheap to throw: Files.exists and its kin ask by catching it.
    static final class Missing extends NoSuchFileException {
        private static final long serialVersionUID = 1L;

        Missing(String path) {
            super(path);
        }

        @Override
        public synchronized Throwable fillInStackTrace() {
            return this;
        }
    }
}
