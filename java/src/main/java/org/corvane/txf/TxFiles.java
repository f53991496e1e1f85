// File work inside a kernel transaction with the habits of java.nio.file.Files: Path arguments,
// and an exception naming the path and the reason for every failure.
package org.corvane.txf;

import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.MalformedInputException;
import java.nio.charset.StandardCharsets;
import java.nio.charset.UnmappableCharacterException;
import java.nio.file.CopyOption;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Objects;
import java.util.Set;
import java.util.stream.Stream;

/**
 * Reads and changes files and directories inside a {@link TxFileTransaction}, as
 * {@link java.nio.file.Files} does outside one. Every method takes the transaction first; what it
 * changes is seen by nobody else until the transaction commits, and is discarded if it rolls back.
 *
 * <pre>{@code
 * try (TxFileTransaction tx = TxFileTransaction.begin()) {
 *     TxFiles.writeString(tx, Path.of("out/report.txt"), "new figures\n");
 *     TxFiles.move(tx, Path.of("out/current"), Path.of("out/previous"),
 *             StandardCopyOption.REPLACE_EXISTING);
 *     tx.commit();   // both changes appear together
 * }
 * }</pre>
 *
 * <p>Failures throw the exceptions {@code Files} throws, naming the path:
 * {@link NoSuchFileException}, {@link FileAlreadyExistsException},
 * {@link DirectoryNotEmptyException}, {@link java.nio.file.AccessDeniedException},
 * {@link NotDirectoryException}; their cause is a {@link TxFileException} with the Windows error
 * code. Failures that no such exception describes throw a {@link TxFileException} naming the path:
 * a conflict with another transaction (32, 6800, 6824), a transaction that has ended (6701), and
 * any other code. A null transaction or path throws {@link NullPointerException}. The queries
 * {@link #exists}, {@link #isDirectory} and {@link #isRegularFile} throw no checked exception, as
 * {@code Files}' own do, so that they fit a lambda ({@code stream.filter(p -> TxFiles.isRegularFile(tx, p))});
 * in a transaction that has ended they throw an {@link IllegalStateException} whose cause is the
 * {@link TxFileException}.
 *
 * <p>Paths must belong to the default file system. Symbolic links are followed as {@code Files}
 * follows them: in every folder of a path, and at its end by the queries, {@link #list}, the
 * streams and a copy's source; {@link #move} and the deletions act on a link itself, and
 * {@link #deleteTree} and {@link #copyTree} never descend into one. A link that the transaction
 * itself made or moved is seen by the queries as the link itself (docs/paths.md lists this and
 * every other difference from {@code Files}).
 *
 * <p>Thread safety: the class holds no state; any thread may call it, in any transaction.
 */
public final class TxFiles {
    private static final Vellis FS = Vellis.INSTANCE;
    private static final SecureRandom RANDOM = new SecureRandom();

    private TxFiles() {}

    // ---- Queries ----

    /**
     * Whether the entry exists in the transaction.
     *
     * @param tx the transaction to look in
     * @param path the entry
     * @return whether it exists
     * @throws IllegalStateException when the transaction has ended; its cause is the
     *     {@link TxFileException} with the code
     */
    public static boolean exists(TxFileTransaction tx, Path path) {
        return queryAttributes(tx, path) != 0;
    }

    /**
     * Whether the entry is a directory.
     *
     * @param tx the transaction to look in
     * @param path the entry
     * @return whether it exists and is a directory
     * @throws IllegalStateException when the transaction has ended; its cause is the
     *     {@link TxFileException} with the code
     */
    public static boolean isDirectory(TxFileTransaction tx, Path path) {
        return (queryAttributes(tx, path) & Vellis.BA_DIRECTORY) != 0;
    }

    /**
     * Whether the entry is a regular file.
     *
     * @param tx the transaction to look in
     * @param path the entry
     * @return whether it exists and is a file
     * @throws IllegalStateException when the transaction has ended; its cause is the
     *     {@link TxFileException} with the code
     */
    public static boolean isRegularFile(TxFileTransaction tx, Path path) {
        return (queryAttributes(tx, path) & Vellis.BA_REGULAR) != 0;
    }

    /**
     * The size of a file.
     *
     * @param tx the transaction to look in
     * @param path the file
     * @return its size in bytes
     * @throws NoSuchFileException when it does not exist
     * @throws IOException for any other failure
     */
    public static long size(TxFileTransaction tx, Path path) throws IOException {
        byte[] record = recordOfNoLink(tx, path);
        if (record != null) {
            return TxFileAttributes.sizeOf(record);
        }
        return asFiles(tx, path, null, () -> queried(tx, path, FS::getLength));
    }

    /**
     * The time of the last write.
     *
     * @param tx the transaction to look in
     * @param path the entry
     * @return the time
     * @throws NoSuchFileException when it does not exist
     * @throws IOException for any other failure
     */
    public static FileTime getLastModifiedTime(TxFileTransaction tx, Path path) throws IOException {
        byte[] record = recordOfNoLink(tx, path);
        if (record != null) {
            return FileTime.fromMillis(TxFileAttributes.writtenMillisOf(record));
        }
        return FileTime.fromMillis(queried(tx, path, FS::getLastModified));
    }

    /**
     * Sets the time of the last write.
     *
     * @param tx the transaction to work in
     * @param path the entry
     * @param time the new time (kept to the millisecond)
     * @return the path
     * @throws NoSuchFileException when it does not exist
     * @throws IOException for any other failure, for instance a time the file system cannot keep
     */
    public static Path setLastModifiedTime(TxFileTransaction tx, Path path, FileTime time) throws IOException {
        Objects.requireNonNull(time, "time");
        File file = file(tx, followed(tx, path));
        Failures.clearLastError();
        if (!FS.setLastModified(tx, file, time.toMillis())) {
            throw Failures.failure(tx, "setting the time", file, null, () -> Failures.missing(tx, file));
        }
        return path;
    }

    // ---- Creation ----

    /**
     * Creates a new, empty file.
     *
     * @param tx the transaction to work in
     * @param path the file
     * @return the path
     * @throws FileAlreadyExistsException when an entry of that name exists
     * @throws NoSuchFileException when its directory does not exist
     * @throws IOException for any other failure
     */
    public static Path createFile(TxFileTransaction tx, Path path) throws IOException {
        return asFiles(tx, path, null, () -> createFileAsLibrary(tx, path));
    }

    private static Path createFileAsLibrary(TxFileTransaction tx, Path path) throws IOException {
        File file = file(tx, path);
        Failures.clearLastError();
        boolean made;
        try {
            made = Vellis.createFileExclusively(tx, file.getPath());
        } catch (IOException e) {
            throw Failures.exceptionFor(Failures.codeOfLibraryMessage(e), file.getPath(), null, e);
        }
        if (!made) {
            int code = Failures.takeLastError();
            // False is the library's answer for a taken name, a folder's included.
            if (FS.getBooleanAttributes(tx, file) != 0) {
                code = WindowsErrors.ERROR_FILE_EXISTS;
            }
            if (code == 0) {
                code = Failures.probeTransaction(tx, file);
            }
            throw code == 0 ? TxFileException.unexplained(file.getPath(), "creating the file")
                    : Failures.exceptionFor(code, file.getPath(), null, null);
        }
        return path;
    }

    /**
     * Creates a new directory.
     *
     * @param tx the transaction to work in
     * @param dir the directory
     * @return the path
     * @throws FileAlreadyExistsException when an entry of that name exists
     * @throws NoSuchFileException when its parent does not exist
     * @throws IOException for any other failure
     */
    public static Path createDirectory(TxFileTransaction tx, Path dir) throws IOException {
        File file = file(tx, dir);
        Failures.clearLastError();
        if (!FS.createDirectory(tx, file)) {
            IOException e = Failures.failure(tx, "creating the directory", file, null, () -> Failures.taken(tx, file));
            throw folderIsFile(tx, dir, null, e);
        }
        return dir;
    }

    /**
     * Creates a directory and every missing parent; an existing directory is no failure.
     *
     * @param tx the transaction to work in
     * @param dir the directory
     * @return the path
     * @throws FileAlreadyExistsException when it, or a parent, exists but is no directory
     * @throws IOException for any other failure
     */
    public static Path createDirectories(TxFileTransaction tx, Path dir) throws IOException {
        Path absolute = file(tx, dir).getAbsoluteFile().toPath();
        int attributes = followedAttributes(tx, absolute);
        if ((attributes & Vellis.BA_DIRECTORY) != 0) {
            return dir;
        }
        if (attributes != 0) {
            throw Failures.exceptionFor(WindowsErrors.ERROR_ALREADY_EXISTS, dir.toString(), null, null);
        }
        IOException aboveIsFile = folderIsFile(tx, dir, null, null);
        if (aboveIsFile != null) {
            throw aboveIsFile;
        }
        Path parent = absolute.getParent();
        if (parent != null) {
            createDirectories(tx, parent);
        }
        try {
            createDirectory(tx, absolute);
        } catch (FileAlreadyExistsException e) {
            // Made meanwhile by another thread of this transaction: fine if it is a directory.
            if ((attributes(tx, absolute) & Vellis.BA_DIRECTORY) == 0) {
                throw e;
            }
        }
        return dir;
    }

    // ---- Deletion ----

    /**
     * Deletes a file or an empty directory, read-only or not.
     *
     * @param tx the transaction to work in
     * @param path the entry
     * @throws NoSuchFileException when it does not exist
     * @throws DirectoryNotEmptyException when it is a directory with entries
     * @throws IOException for any other failure
     */
    public static void delete(TxFileTransaction tx, Path path) throws IOException {
        if (!deleteEntry(tx, path)) {
            File file = file(tx, path);
            throw folderIsFile(tx, path, null,
                    Failures.exceptionFor(Failures.missing(tx, file), file.getPath(), null, null));
        }
    }

    /**
     * Deletes a file or an empty directory if it exists.
     *
     * @param tx the transaction to work in
     * @param path the entry
     * @return whether it existed and was deleted
     * @throws DirectoryNotEmptyException when it is a directory with entries
     * @throws IOException for any other failure
     */
    public static boolean deleteIfExists(TxFileTransaction tx, Path path) throws IOException {
        if (deleteEntry(tx, path)) {
            return true;
        }
        IOException aboveIsFile = folderIsFile(tx, path, null, null);
        if (aboveIsFile != null) {
            throw aboveIsFile;
        }
        return false;
    }

    // False when there is no such entry; throws for every other failure.
    private static boolean deleteEntry(TxFileTransaction tx, Path path) throws IOException {
        File file = file(tx, path);
        int attributes = attributes(tx, path);
        if (attributes == 0) {
            return false;
        }
        // The library clears a directory's attributes before it tries to remove it: a directory
        // that cannot go is told apart first, so that a failure changes nothing.
        // A link to a directory (a directory to Windows' attributes) goes itself, whatever it holds.
        if ((attributes & Vellis.BA_DIRECTORY) != 0 && !Files.isSymbolicLink(path)) {
            String[] names = FS.list(tx, file);
            if (names != null && names.length > 0) {
                throw Failures.exceptionFor(WindowsErrors.ERROR_DIR_NOT_EMPTY, file.getPath(), null, null);
            }
        }
        Failures.clearLastError();
        if (!FS.delete(tx, file)) {
            throw Failures.failure(tx, "deleting", file, null, () -> Failures.missing(tx, file));
        }
        return true;
    }

    /**
     * Deletes an entry and, if it is a directory, everything below it. A symbolic link is deleted
     * itself, never what it points to.
     *
     * @param tx the transaction to work in
     * @param path the entry
     * @throws NoSuchFileException when it does not exist
     * @throws IOException for any other failure; what was deleted before it stays deleted in the
     *     transaction, which the caller may roll back
     */
    public static void deleteTree(TxFileTransaction tx, Path path) throws IOException {
        File file = file(tx, path);
        int attributes = attributes(tx, path);
        if (attributes == 0) {
            throw Failures.exceptionFor(Failures.missing(tx, file), file.getPath(), null, null);
        }
        if ((attributes & Vellis.BA_DIRECTORY) != 0 && !Files.isSymbolicLink(path)) {
            for (String name : names(tx, path)) {
                deleteTree(tx, path.resolve(name));
            }
        }
        delete(tx, path);
    }

    // ---- Moving and copying ----

    /**
     * Moves or renames an entry. With {@link StandardCopyOption#REPLACE_EXISTING} an existing
     * target (a file, or an empty directory) is replaced: in the transaction, at once, so that
     * when it commits others see the old target or the new one and nothing in between; should
     * the move fail, the target stays as it was. {@link StandardCopyOption#ATOMIC_MOVE} has its
     * meaning on Linux, that of {@code rename(2)}: it replaces an existing file, or an empty
     * directory, by one of its kind, with or without REPLACE_EXISTING (every move in a transaction
     * is atomic at commit anyway). A symbolic link is moved itself; moving an entry onto itself,
     * by any name, changes nothing.
     *
     * @param tx the transaction to work in
     * @param source the entry
     * @param target its new path
     * @param options {@link StandardCopyOption#REPLACE_EXISTING}, {@link StandardCopyOption#ATOMIC_MOVE}
     * @return the target
     * @throws NoSuchFileException when the source, or the target's directory, does not exist
     * @throws FileAlreadyExistsException when the target exists and is not to be replaced
     * @throws DirectoryNotEmptyException when the target to replace is a directory with entries
     * @throws IOException for any other failure
     */
    public static Path move(TxFileTransaction tx, Path source, Path target, CopyOption... options)
            throws IOException {
        return moveOrCopy(tx, source, target, options, true);
    }

    /**
     * Copies a file; a directory is copied as a new empty directory, as
     * {@link Files#copy(Path, Path, CopyOption...)} does. With
     * {@link StandardCopyOption#REPLACE_EXISTING} an existing target is replaced, as
     * {@link #move} replaces one. The copy keeps what the system's copy keeps (on Windows the
     * attributes and the time of the last write; on Linux also the mode, and for a file made in this
     * transaction the mode it commits with); {@link StandardCopyOption#COPY_ATTRIBUTES} also
     * gives a directory's copy the source's time. A symbolic link as the source is followed, as
     * {@code Files} follows it, unless {@link LinkOption#NOFOLLOW_LINKS} asks for the link itself to
     * be copied; copying a file onto itself, by any name, changes nothing.
     *
     * @param tx the transaction to work in
     * @param source the file
     * @param target the copy's path
     * @param options {@link StandardCopyOption#REPLACE_EXISTING}, {@link StandardCopyOption#COPY_ATTRIBUTES},
     *     {@link LinkOption#NOFOLLOW_LINKS}
     * @return the target
     * @throws NoSuchFileException when the source, or the target's directory, does not exist
     * @throws FileAlreadyExistsException when the target exists and is not to be replaced
     * @throws IOException for any other failure
     */
    public static Path copy(TxFileTransaction tx, Path source, Path target, CopyOption... options)
            throws IOException {
        return moveOrCopy(tx, source, target, options, false);
    }

    private static Path moveOrCopy(TxFileTransaction tx, Path source, Path target, CopyOption[] options,
            boolean move) throws IOException {
        return asFiles(tx, source, null, () -> {
            try {
                return moveOrCopyAsLibrary(tx, source, target, options, move);
            } catch (NoSuchFileException e) {
                if (source.toString().equals(e.getFile())) {
                    throw e;  // the source's own failure comes first, as Files looks at it first
                }
                IOException aboveIsFile = folderIsFile(tx, target, move ? source : null, null);
                if (aboveIsFile != null) {
                    throw aboveIsFile;
                }
                // rename(2) names both paths when the target's folder is missing.
                if (move && target.toString().equals(e.getFile())) {
                    NoSuchFileException both = new NoSuchFileException(source.toString(), target.toString(), null);
                    both.initCause(e.getCause());
                    throw both;
                }
                throw e;
            }
        });
    }

    private static Path moveOrCopyAsLibrary(TxFileTransaction tx, Path source, Path target, CopyOption[] options,
            boolean move) throws IOException {
        Set<CopyOption> asked = options(options, move);
        file(tx, target);
        if (move || asked.contains(LinkOption.NOFOLLOW_LINKS)) {
            tx.mayHoldOwnLinks = true;
        }
        // A copy copies what a link names, unless told not to; a move moves the link itself.
        Path from = move || asked.contains(LinkOption.NOFOLLOW_LINKS) ? source : followed(tx, source);
        if (from != source && attributes(tx, from) == 0) {
            throw Failures.exceptionFor(Failures.missing(tx, from.toFile()), source.toString(), null, null);
        }
        if (attributes(tx, target) != 0 && sameEntry(tx, from, target)) {
            return target;  // as Files does: the same file is left alone
        }
        // A link moved over the file it names would name itself, and the file would be gone, as
        // Files has it; it is the same file, and left alone.
        if (move && asked.contains(StandardCopyOption.REPLACE_EXISTING) && attributes(tx, target) != 0
                && Files.isSymbolicLink(source) && sameEntry(tx, followed(tx, source), target)) {
            return target;
        }
        if (move && target.toAbsolutePath().normalize().startsWith(source.toAbsolutePath().normalize())
                && attributes(tx, source) != 0) {
            throw asTheJdkSays(source, target, "Invalid argument", WindowsErrors.ERROR_ACCESS_DENIED);
        }
        if (asked.contains(StandardCopyOption.ATOMIC_MOVE)) {
            atomicRenameAllowed(tx, source, target);
        }
        boolean replace = asked.contains(StandardCopyOption.REPLACE_EXISTING)
                || asked.contains(StandardCopyOption.ATOMIC_MOVE);
        Path done = replace ? replacing(tx, from, target, move)
                : change(tx, from.toFile(), file(tx, target), move, target);
        if (!move && asked.contains(StandardCopyOption.COPY_ATTRIBUTES)
                && (attributes(tx, target) & Vellis.BA_DIRECTORY) != 0) {
            // The library's copy of a file keeps its time; a directory's copy is made new.
            setLastModifiedTime(tx, target, getLastModifiedTime(tx, from));
        }
        return done;
    }

    // What rename(2) refuses, refused before anything changes: a directory onto a file, a file
    // onto a directory, and a directory onto one that has entries.
    private static void atomicRenameAllowed(TxFileTransaction tx, Path source, Path target) throws IOException {
        int existing = attributes(tx, target);
        int moving = attributes(tx, source);
        if (existing == 0 || moving == 0) {
            return;
        }
        boolean sourceIsDirectory = (moving & Vellis.BA_DIRECTORY) != 0;
        boolean targetIsDirectory = (existing & Vellis.BA_DIRECTORY) != 0;
        if (sourceIsDirectory && !targetIsDirectory) {
            throw asTheJdkSays(source, target, "Not a directory", WindowsErrors.ERROR_ALREADY_EXISTS);
        }
        if (!sourceIsDirectory && targetIsDirectory) {
            throw asTheJdkSays(source, target, "Is a directory", WindowsErrors.ERROR_ALREADY_EXISTS);
        }
        if (targetIsDirectory && names(tx, target).length > 0) {
            throw asTheJdkSays(source, target, "Directory not empty", WindowsErrors.ERROR_DIR_NOT_EMPTY);
        }
    }

    /**
     * Copies an entry and, if it is a directory, everything below it, to a target that must not
     * exist. A symbolic link to a directory that exists outside the transaction is copied as the
     * system's copy copies a link, not descended into.
     *
     * @param tx the transaction to work in
     * @param source the entry
     * @param target the copy's path, which must not exist and must not lie inside the source
     * @throws NoSuchFileException when the source does not exist
     * @throws FileAlreadyExistsException when the target exists
     * @throws IOException for any other failure
     */
    public static void copyTree(TxFileTransaction tx, Path source, Path target) throws IOException {
        File from = file(tx, source);
        file(tx, target);
        int attributes = attributes(tx, source);
        if (attributes == 0) {
            throw Failures.exceptionFor(Failures.missing(tx, from), from.getPath(), null, null);
        }
        boolean descend = (attributes & Vellis.BA_DIRECTORY) != 0 && !Files.isSymbolicLink(source);
        if (descend && target.toAbsolutePath().normalize().startsWith(source.toAbsolutePath().normalize())) {
            throw new FileSystemException(source.toString(), target.toString(), "the target lies inside the source");
        }
        if (!descend) {
            copy(tx, source, target, LinkOption.NOFOLLOW_LINKS);
            return;
        }
        String[] names = names(tx, source);
        createDirectory(tx, target);
        for (String name : names) {
            copyTree(tx, source.resolve(name), target.resolve(name));
        }
    }

    // A plain rename or copy, failing on an existing target.
    private static Path change(TxFileTransaction tx, File from, File to, boolean move, Path target)
            throws IOException {
        if (!move && (attributes(tx, from.toPath()) & Vellis.BA_DIRECTORY) != 0) {
            // A directory's copy is a new empty directory.
            if (attributes(tx, to.toPath()) != 0) {
                throw Failures.exceptionFor(WindowsErrors.ERROR_ALREADY_EXISTS, to.getPath(), null, null);
            }
            createDirectory(tx, target);
            return target;
        }
        Failures.clearLastError();
        boolean done = move ? FS.rename(tx, from, to) : FS.copy(tx, from, to);
        if (!done) {
            throw twoPathFailure(tx, move ? "moving" : "copying", from, to);
        }
        return target;
    }

    // Replaces an existing target in three steps that can each be undone: the target is renamed
    // aside, the source moved or copied in, and only then is the old target deleted.
    private static Path replacing(TxFileTransaction tx, Path source, Path target, boolean move) throws IOException {
        File from = file(tx, source);
        File to = file(tx, target);
        int existing = attributes(tx, target);
        if (existing == 0) {
            return change(tx, from, to, move, target);
        }
        if (attributes(tx, source) == 0) {
            throw Failures.exceptionFor(Failures.missing(tx, from), from.getPath(), null, null);
        }
        if (from.getAbsoluteFile().toPath().normalize().equals(to.getAbsoluteFile().toPath().normalize())) {
            return target;
        }
        if ((existing & Vellis.BA_DIRECTORY) != 0) {
            String[] names = FS.list(tx, to);
            if (names != null && names.length > 0) {
                throw Failures.exceptionFor(WindowsErrors.ERROR_DIR_NOT_EMPTY, to.getPath(), null, null);
            }
        }
        File aside = new File(to.getAbsoluteFile().getParentFile(),
                "." + to.getName() + ".vellis-replaced-" + Long.toUnsignedString(RANDOM.nextLong(), 36));
        Failures.clearLastError();
        if (!FS.rename(tx, to, aside)) {
            throw Failures.failure(tx, "replacing", to, null, () -> 0);
        }
        try {
            change(tx, from, to, move, target);
        } catch (IOException | RuntimeException e) {
            putBack(tx, aside, to, e);
            throw e;
        }
        Failures.clearLastError();
        if (!FS.delete(tx, aside)) {
            IOException e = Failures.failure(tx, "deleting the replaced target", aside, null, () -> 0);
            // Undone in the order done, so that the transaction holds what it held before.
            Failures.clearLastError();
            boolean back = move ? FS.rename(tx, to, from) : FS.delete(tx, to);
            if (back) {
                putBack(tx, aside, to, e);
            } else {
                e.addSuppressed(new TxFileException(to + " now holds " + from + "; the replaced entry is at " + aside));
            }
            throw e;
        }
        return target;
    }

    private static void putBack(TxFileTransaction tx, File aside, File to, Exception failure) {
        Failures.clearLastError();
        if (!FS.rename(tx, aside, to)) {
            failure.addSuppressed(new TxFileException(
                    "the replaced target could not be put back; it is at " + aside + " in this transaction"));
        }
    }

    // A query of an existing entry whose answer 0 may also mean a failure: the last-error value
    // tells the two apart.
    private interface LongQuery {
        long ask(TxFileTransaction tx, File file);
    }

    private static long queried(TxFileTransaction tx, Path path, LongQuery query) throws IOException {
        Followed followed = follow(tx, path);
        Path at = followed.path();
        int attributes = followed.attributes();
        if (attributes == 0) {
            // A dangling link is missing as the path asked for.
            throw Failures.exceptionFor(Failures.missing(tx, at.toFile()), path.toString(), null, null);
        }
        if (dangles(tx, at, attributes)) {
            // Why following it failed: nothing there, or a loop.
            Failures.clearLastError();
            FS.getLastModified(tx, at.toFile());
            int code = Failures.takeLastError();
            throw Failures.exceptionFor(code != 0 ? code : WindowsErrors.ERROR_FILE_NOT_FOUND, path.toString(), null,
                    null);
        }
        File file = at.toFile();
        Failures.clearLastError();
        long n = query.ask(tx, file);
        if (n == 0) {
            int code = Failures.takeLastError();
            if (code != 0) {
                throw Failures.exceptionFor(code, file.getPath(), null, null);
            }
        }
        return n;
    }

    // Which of the two paths a failed rename or copy is about: the one the library named, where it
    // did; else the source when it is missing, else the target.
    private static IOException twoPathFailure(TxFileTransaction tx, String what, File from, File to) {
        String failed = Failures.lastFailurePath();
        int code = Failures.takeLastError();
        File named = code != 0 ? sideOf(failed, from, to) : null;
        if (named == to || (named == from && isMissing(code))) {
            return Failures.exceptionFor(code, named.getPath(), null, null);
        }
        if (named == from) {
            return Failures.exceptionFor(code, from.getPath(), to.getPath(), null);
        }
        int sourceMissing = Failures.missing(tx, from);
        if (sourceMissing != 0 && (code == 0 || code == WindowsErrors.ERROR_FILE_NOT_FOUND
                || code == WindowsErrors.ERROR_PATH_NOT_FOUND)) {
            return Failures.exceptionFor(sourceMissing, from.getPath(), null, null);
        }
        if (code == 0) {
            code = Failures.probeTransaction(tx, from);
        }
        if (code == 0) {
            code = Failures.taken(tx, to);
        }
        if (code == 0) {
            return TxFileException.unexplained(from.getPath() + " -> " + to.getPath(), what);
        }
        if (isMissing(code) || code == WindowsErrors.ERROR_FILE_EXISTS || code == WindowsErrors.ERROR_ALREADY_EXISTS) {
            return Failures.exceptionFor(code, to.getPath(), null, null);
        }
        return Failures.exceptionFor(code, from.getPath(), to.getPath(), null);
    }

    private static boolean isMissing(int code) {
        return code == WindowsErrors.ERROR_FILE_NOT_FOUND || code == WindowsErrors.ERROR_PATH_NOT_FOUND;
    }

    // Which of the two paths the entry the library named belongs to: that path itself, or a folder
    // above only one of them. Null when nothing was named, or what was fits both.
    private static File sideOf(String failed, File from, File to) {
        if (failed == null) {
            return null;
        }
        Path named;
        try {
            named = Path.of(failed);
        } catch (InvalidPathException e) {
            return null;
        }
        Path source = from.getAbsoluteFile().toPath().normalize();
        Path target = to.getAbsoluteFile().toPath().normalize();
        if (named.equals(source)) {
            return from;
        }
        if (named.equals(target)) {
            return to;
        }
        boolean aboveSource = source.startsWith(named);
        return aboveSource == target.startsWith(named) ? null : aboveSource ? from : to;
    }

    // The options asked; refuses what neither move nor copy offers.
    private static Set<CopyOption> options(CopyOption[] options, boolean move) {
        Set<CopyOption> asked = new HashSet<>();
        for (CopyOption o : options) {
            Objects.requireNonNull(o, "option");
            if (o == StandardCopyOption.REPLACE_EXISTING || o == LinkOption.NOFOLLOW_LINKS
                    || (move ? o == StandardCopyOption.ATOMIC_MOVE : o == StandardCopyOption.COPY_ATTRIBUTES)) {
                asked.add(o);
            } else {
                throw new UnsupportedOperationException("unsupported option: " + o);
            }
        }
        return asked;
    }

    // ---- Directories ----

    /**
     * The entries of a directory, as the transaction sees it.
     *
     * @param tx the transaction to look in
     * @param dir the directory
     * @return its entries, each as {@code dir.resolve(name)}
     * @throws NoSuchFileException when it does not exist
     * @throws NotDirectoryException when it is not a directory
     * @throws IOException for any other failure
     */
    public static Stream<Path> list(TxFileTransaction tx, Path dir) throws IOException {
        try {
            return Arrays.stream(names(tx, followed(tx, dir), dir)).map(dir::resolve);
        } catch (NoSuchFileException e) {
            if (folderIsFile(tx, dir, null, null) != null) {
                NotDirectoryException notDirectory = new NotDirectoryException(dir.toString());
                notDirectory.initCause(e.getCause());
                throw notDirectory;
            }
            throw e;
        }
    }

    private static String[] names(TxFileTransaction tx, Path dir) throws IOException {
        return names(tx, dir, dir);
    }

    // The names in the directory at `dir`, reached by the name `asked`, which a failure names.
    private static String[] names(TxFileTransaction tx, Path dir, Path asked) throws IOException {
        File file = file(tx, dir);
        Failures.clearLastError();
        String[] names = FS.list(tx, file);
        if (names == null) {
            throw Failures.failure(tx, "listing", asked.toFile(), null, () -> {
                int missing = Failures.missing(tx, file);
                return missing != 0 ? missing : WindowsErrors.ERROR_DIRECTORY;
            });
        }
        return names;
    }

    // ---- Streams ----

    /**
     * Opens a file for reading.
     *
     * @param tx the transaction to read in
     * @param path the file
     * @param options {@link StandardOpenOption#READ} or none
     * @return the stream, unbuffered
     * @throws NoSuchFileException when it does not exist
     * @throws java.nio.file.AccessDeniedException when it is a directory
     * @throws IOException for any other failure
     */
    public static InputStream newInputStream(TxFileTransaction tx, Path path, OpenOption... options)
            throws IOException {
        return asFiles(tx, path, null, () -> newInputStreamAsLibrary(tx, path, options));
    }

    private static InputStream newInputStreamAsLibrary(TxFileTransaction tx, Path path, OpenOption... options)
            throws IOException {
        File file = file(tx, path);
        for (OpenOption o : options) {
            Objects.requireNonNull(o, "option");
            if (o != StandardOpenOption.READ && o != LinkOption.NOFOLLOW_LINKS) {
                throw new UnsupportedOperationException("unsupported option for reading: " + o);
            }
        }
        refuseLinkIfAsked(tx, path, Arrays.asList(options));
        try {
            return new TxFileInputStream(tx, file);
        } catch (TxFileNotFoundException e) {
            throw Failures.exceptionFor(e.getErrorCode(), e.getPath(), null, e.getCause());
        }
    }

    /**
     * Opens a file for writing, by {@code Files.newOutputStream}'s rules: with no options, it is
     * created or truncated ({@link StandardOpenOption#CREATE}, {@link StandardOpenOption#TRUNCATE_EXISTING},
     * {@link StandardOpenOption#WRITE}); {@link StandardOpenOption#CREATE_NEW} requires a new file;
     * {@link StandardOpenOption#APPEND} writes at the end; without CREATE or CREATE_NEW the file must
     * exist. {@link StandardOpenOption#SYNC} and {@link StandardOpenOption#DSYNC} are accepted (a
     * commit is durable); {@link StandardOpenOption#DELETE_ON_CLOSE} is not.
     *
     * @param tx the transaction to write in
     * @param path the file
     * @param options how to open it
     * @return the stream, unbuffered
     * @throws NoSuchFileException when it must exist and does not, or its directory does not
     * @throws FileAlreadyExistsException when CREATE_NEW is given and it exists
     * @throws IllegalArgumentException for READ, or APPEND with TRUNCATE_EXISTING
     * @throws IOException for any other failure
     */
    public static OutputStream newOutputStream(TxFileTransaction tx, Path path, OpenOption... options)
            throws IOException {
        return asFiles(tx, path, null, () -> {
            try {
                return newOutputStreamAsLibrary(tx, path, options);
            } catch (java.nio.file.AccessDeniedException e) {
                if (isDirectory(tx, path)) {
                    FileSystemException isDirectory = new FileSystemException(path.toString(), null, "Is a directory");
                    isDirectory.initCause(e.getCause());
                    throw isDirectory;
                }
                throw e;
            }
        });
    }

    private static OutputStream newOutputStreamAsLibrary(TxFileTransaction tx, Path path, OpenOption... options)
            throws IOException {
        File file = file(tx, path);
        for (OpenOption o : options) {
            Objects.requireNonNull(o, "option");
        }
        Set<OpenOption> set = new HashSet<>(Arrays.asList(options));
        if (set.isEmpty()) {
            set.add(StandardOpenOption.CREATE);
            set.add(StandardOpenOption.TRUNCATE_EXISTING);
        }
        for (OpenOption o : set) {
            if (o == StandardOpenOption.READ) {
                throw new IllegalArgumentException("READ not allowed");
            }
            if (o == StandardOpenOption.DELETE_ON_CLOSE || !(o instanceof StandardOpenOption || o == LinkOption.NOFOLLOW_LINKS)) {
                throw new UnsupportedOperationException("unsupported option for writing: " + o);
            }
        }
        boolean append = set.contains(StandardOpenOption.APPEND);
        boolean truncate = set.contains(StandardOpenOption.TRUNCATE_EXISTING) && !append;
        if (append && set.contains(StandardOpenOption.TRUNCATE_EXISTING)) {
            throw new IllegalArgumentException("APPEND + TRUNCATE_EXISTING not allowed");
        }
        boolean createNew = set.contains(StandardOpenOption.CREATE_NEW);
        boolean create = set.contains(StandardOpenOption.CREATE);
        if (createNew) {
            createFile(tx, path);
        } else {
            refuseLinkIfAsked(tx, path, set);
            if (!create && followedAttributes(tx, path) == 0) {
                int missing = Failures.missing(tx, followed(tx, path).toFile());
                throw Failures.exceptionFor(missing, file.getPath(), null, null);
            }
        }
        if (create && !createNew && !truncate && followedAttributes(tx, path) == 0) {
            // O_CREAT through a dangling link makes what it names; an exclusive create would not.
            createFile(tx, followed(tx, path));
        }
        try {
            if (append) {
                return new TxFileOutputStream(tx, file, true);
            }
            if (truncate) {
                return new TxFileOutputStream(tx, file, false);
            }
            return TxFileOutputStream.forUpdate(tx, file);
        } catch (TxFileNotFoundException e) {
            throw Failures.exceptionFor(e.getErrorCode(), e.getPath(), null, e.getCause());
        }
    }

    /**
     * Opens a UTF-8 text file for reading; malformed input fails the read.
     *
     * @param tx the transaction to read in
     * @param path the file
     * @return the reader
     * @throws IOException as {@link #newInputStream}
     */
    public static BufferedReader newBufferedReader(TxFileTransaction tx, Path path) throws IOException {
        return newBufferedReader(tx, path, StandardCharsets.UTF_8);
    }

    /**
     * Opens a text file for reading; malformed input fails the read.
     *
     * @param tx the transaction to read in
     * @param path the file
     * @param charset its encoding
     * @return the reader
     * @throws IOException as {@link #newInputStream}
     */
    public static BufferedReader newBufferedReader(TxFileTransaction tx, Path path, Charset charset)
            throws IOException {
        Objects.requireNonNull(charset, "charset");
        return new BufferedReader(new InputStreamReader(newInputStream(tx, path), charset.newDecoder()));
    }

    /**
     * Opens a UTF-8 text file for writing; options as {@link #newOutputStream}. The transaction
     * flushes and closes the writer, if it is still open, before it commits.
     *
     * @param tx the transaction to write in
     * @param path the file
     * @param options how to open it
     * @return the writer
     * @throws IOException as {@link #newOutputStream}
     */
    public static BufferedWriter newBufferedWriter(TxFileTransaction tx, Path path, OpenOption... options)
            throws IOException {
        return newBufferedWriter(tx, path, StandardCharsets.UTF_8, options);
    }

    /**
     * Opens a text file for writing; options as {@link #newOutputStream}. The transaction flushes
     * and closes the writer, if it is still open, before it commits.
     *
     * @param tx the transaction to write in
     * @param path the file
     * @param charset its encoding
     * @param options how to open it
     * @return the writer
     * @throws IOException as {@link #newOutputStream}
     */
    public static BufferedWriter newBufferedWriter(TxFileTransaction tx, Path path, Charset charset,
            OpenOption... options) throws IOException {
        Objects.requireNonNull(charset, "charset");
        return new FlushedWriter(tx, path.toString(), newOutputStream(tx, path, options), charset);
    }

    // ---- Whole files ----

    /**
     * Reads a whole file.
     *
     * @param tx the transaction to read in
     * @param path the file
     * @return its bytes
     * @throws IOException as {@link #newInputStream}
     */
    public static byte[] readAllBytes(TxFileTransaction tx, Path path) throws IOException {
        try (InputStream in = newInputStream(tx, path)) {
            return in.readAllBytes();
        } catch (java.nio.file.AccessDeniedException e) {
            // Files opens a directory and fails the first read of it.
            if (isDirectory(tx, path)) {
                throw new IOException("Is a directory", e);
            }
            throw e;
        }
    }

    /**
     * Reads a whole UTF-8 text file.
     *
     * @param tx the transaction to read in
     * @param path the file
     * @return its text
     * @throws java.nio.charset.CharacterCodingException when it is not valid UTF-8
     * @throws IOException as {@link #newInputStream}
     */
    public static String readString(TxFileTransaction tx, Path path) throws IOException {
        return readString(tx, path, StandardCharsets.UTF_8);
    }

    /**
     * Reads a whole text file.
     *
     * @param tx the transaction to read in
     * @param path the file
     * @param charset its encoding
     * @return its text
     * @throws java.nio.charset.CharacterCodingException when it is not valid in that encoding
     * @throws IOException as {@link #newInputStream}
     */
    public static String readString(TxFileTransaction tx, Path path, Charset charset) throws IOException {
        Objects.requireNonNull(charset, "charset");
        byte[] bytes = readAllBytes(tx, path);
        return charset.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT).decode(ByteBuffer.wrap(bytes)).toString();
    }

    /**
     * Writes bytes to a file; options as {@link #newOutputStream}.
     *
     * @param tx the transaction to write in
     * @param path the file
     * @param bytes what to write
     * @param options how to open it
     * @return the path
     * @throws IOException as {@link #newOutputStream}
     */
    public static Path write(TxFileTransaction tx, Path path, byte[] bytes, OpenOption... options)
            throws IOException {
        Objects.requireNonNull(bytes, "bytes");
        try (OutputStream out = newOutputStream(tx, path, options)) {
            out.write(bytes);
        }
        return path;
    }

    /**
     * Writes text to a file in UTF-8; options as {@link #newOutputStream}.
     *
     * @param tx the transaction to write in
     * @param path the file
     * @param text what to write
     * @param options how to open it
     * @return the path
     * @throws IOException as {@link #newOutputStream}
     */
    public static Path writeString(TxFileTransaction tx, Path path, CharSequence text, OpenOption... options)
            throws IOException {
        return writeString(tx, path, text, StandardCharsets.UTF_8, options);
    }

    /**
     * Writes text to a file; options as {@link #newOutputStream}.
     *
     * @param tx the transaction to write in
     * @param path the file
     * @param text what to write
     * @param charset the encoding
     * @param options how to open it
     * @return the path
     * @throws java.nio.charset.CharacterCodingException when the text cannot be encoded
     * @throws IOException as {@link #newOutputStream}
     */
    public static Path writeString(TxFileTransaction tx, Path path, CharSequence text, Charset charset,
            OpenOption... options) throws IOException {
        Objects.requireNonNull(text, "text");
        Objects.requireNonNull(charset, "charset");
        ByteBuffer encoded;
        try {
            encoded = charset.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
                    .onUnmappableCharacter(CodingErrorAction.REPORT).encode(CharBuffer.wrap(text));
        } catch (MalformedInputException e) {
            // Files reports text it cannot encode (a lone surrogate among it) as unmappable.
            throw new UnmappableCharacterException(e.getInputLength());
        }
        byte[] bytes = new byte[encoded.remaining()];
        encoded.get(bytes);
        return write(tx, path, bytes, options);
    }

    // ---- Shared steps ----

    // The path as the library takes it, after the null checks and the transaction's.
    private static File file(TxFileTransaction tx, Path path) throws TxFileException {
        Objects.requireNonNull(tx, "transaction");
        Objects.requireNonNull(path, "path");
        NativeLibrary.load();
        tx.checkActive(path.toString());
        return path.toFile();
    }

    private static int attributes(TxFileTransaction tx, Path path) throws TxFileException {
        return Failures.attributes(tx, file(tx, path));
    }

    // The attributes for a query that, as Files' own, throws no checked exception (so that it
    // fits a lambda): a transaction that ended is a misuse, not a file system's answer.
    private static int queryAttributes(TxFileTransaction tx, Path path) {
        try {
            File file = file(tx, path);
            byte[] record = FS.getAttributeRecord(tx, file);
            if (record == null) {
                // No record has always failed, and every failure sets the code: nothing to clear
                // before. A plain "not there" needs no second look.
                if (isMissing(Failures.takeLastError())) {
                    return 0;
                }
            } else if ((TxFileAttributes.wordOf(record) & TxFileAttributes.REPARSE_POINT) == 0) {
                return TxFileAttributes.booleanAttributesOf(TxFileAttributes.wordOf(record));
            }
            return followedAttributes(tx, path);
        } catch (TxFileException e) {
            throw new IllegalStateException(e.getMessage(), e);
        }
    }

    // One look for a query that follows links: the record of what the path names where it is no
    // link, in the transaction's view (which also shows the links the transaction made itself);
    // null where the slower way must answer: a link to follow, or a failure to explain.
    static byte[] recordOfNoLink(TxFileTransaction tx, Path path) throws TxFileException {
        byte[] record = FS.getAttributeRecord(tx, file(tx, path));
        return record != null && (TxFileAttributes.wordOf(record) & TxFileAttributes.REPARSE_POINT) == 0 ? record
                : null;
    }

    // What a query of `path` reaches once links are followed, null for nothing there; the loop of
    // links that cannot be followed fails as Files fails it.
    static Path queriedPath(TxFileTransaction tx, Path path) throws IOException {
        Followed at = follow(tx, path);
        return at.attributes() == 0 || dangles(tx, at.path(), at.attributes()) ? null : at.path();
    }

    // The failure for a query of a missing entry, as Files names it: "Not a directory" where a
    // folder of it is a file.
    static IOException missingEntry(TxFileTransaction tx, Path path, IOException otherwise) throws TxFileException {
        return folderIsFile(tx, path, null, otherwise);
    }

    // ---- Symbolic links ----

    // The natives report a link's own attributes, as Windows does; what it names is found from the
    // link's text, read where the committed tree holds the link, while the transaction still has
    // an entry at that name. A link the transaction made or moved itself is seen as a file.
    private static final int MAX_LINKS = 40;

    // The path with a symbolic link at its end followed, as often as it takes; a dangling link
    // gives the path it names, a loop of links a FileSystemException.
    private static Path followed(TxFileTransaction tx, Path path) throws IOException {
        return follow(tx, path).path();
    }

    // A path once followed, with the attributes the transaction sees there. A plain class, not a
    // record: Gradle 4's jar reader calls a jar with a record class malformed.
    private static final class Followed {
        private final Path path;
        private final int attributes;

        Followed(Path path, int attributes) {
            this.path = path;
            this.attributes = attributes;
        }

        Path path() {
            return path;
        }

        int attributes() {
            return attributes;
        }
    }

    private static Followed follow(TxFileTransaction tx, Path path) throws IOException {
        Path at = path;
        int attributes = attributes(tx, at);
        for (int links = 0;; links++) {
            if ((attributes & Vellis.BA_DIRECTORY) != 0 || attributes == 0 || !Files.isSymbolicLink(at)) {
                return new Followed(at, attributes);
            }
            if (links == MAX_LINKS) {
                throw asTheJdkSays(path, null, "Too many levels of symbolic links",
                        WindowsErrors.ERROR_CANT_RESOLVE_FILENAME);
            }
            Path target = at.toAbsolutePath().getParent().resolve(Files.readSymbolicLink(at));
            int there = attributes(tx, target);
            // The library's time query follows links as the transaction sees them: where the name
            // and the link's target disagree, the transaction holds something else at the name.
            if (lastModified(tx, at) != (there == 0 ? -1 : lastModified(tx, target))) {
                return new Followed(at, attributes);
            }
            at = target;
            attributes = there;
        }
    }

    // The time of the last write of what the path names with links followed, -1 for nothing.
    private static long lastModified(TxFileTransaction tx, Path path) {
        Failures.clearLastError();
        long time = FS.getLastModified(tx, path.toFile());
        return time == 0 && Failures.takeLastError() != 0 ? -1 : time;
    }

    // The attributes of what the path names once links are followed; none when they cannot be.
    private static int followedAttributes(TxFileTransaction tx, Path path) throws TxFileException {
        Followed at;
        try {
            at = follow(tx, path);
        } catch (TxFileException e) {
            throw e;
        } catch (IOException e) {
            return 0;
        }
        return dangles(tx, at.path(), at.attributes()) ? 0 : at.attributes();
    }

    // Whether an entry is a link that names nothing in the transaction (one it made or moved
    // itself): an empty "file" whose time the library cannot find by following it.
    private static boolean dangles(TxFileTransaction tx, Path at, int attributes) {
        return tx.mayHoldOwnLinks && (attributes & Vellis.BA_REGULAR) != 0 && FS.getLength(tx, at.toFile()) == 0
                && lastModified(tx, at) == -1;
    }

    // Whether two paths that the transaction sees name one entry: the same name once their
    // folders are resolved as the kernel resolves them (hard links are told apart by name).
    private static boolean sameEntry(TxFileTransaction tx, Path a, Path b) throws IOException {
        return resolvedFolders(a).equals(resolvedFolders(b));
    }

    private static Path resolvedFolders(Path path) {
        Path absolute = path.toAbsolutePath().normalize();
        Path parent = absolute.getParent();
        if (parent == null) {
            return absolute;
        }
        try {
            return parent.toRealPath().resolve(absolute.getFileName());
        } catch (IOException e) {
            return absolute;  // a folder made in the transaction: no link in it was followed
        }
    }

    // NOFOLLOW_LINKS on a stream: a link fails the open, as O_NOFOLLOW fails it.
    private static void refuseLinkIfAsked(TxFileTransaction tx, Path path,
            java.util.Collection<? extends OpenOption> options) throws IOException {
        if (options.contains(LinkOption.NOFOLLOW_LINKS) && attributes(tx, path) != 0 && Files.isSymbolicLink(path)) {
            throw asTheJdkSays(path, null,
                    "Too many levels of symbolic links or unable to access attributes of symbolic link",
                    WindowsErrors.ERROR_CANT_RESOLVE_FILENAME);
        }
    }

    // ---- Folders that are files ----

    private interface Body<T> {
        T run() throws IOException;
    }

    // Runs a call that names `path`; where the library finds no such entry because a folder of it
    // is a file, fails as Files does, naming the path (and `other`) with ENOTDIR's text.
    private static <T> T asFiles(TxFileTransaction tx, Path path, Path other, Body<T> body) throws IOException {
        try {
            return body.run();
        } catch (NoSuchFileException e) {
            throw folderIsFile(tx, path, other, e);
        }
    }

    // The failure for a path whose nearest existing folder in the transaction is not a directory;
    // else `otherwise`.
    private static IOException folderIsFile(TxFileTransaction tx, Path path, Path other, IOException otherwise)
            throws TxFileException {
        for (Path above = path.toAbsolutePath().getParent(); above != null; above = above.getParent()) {
            int attributes = followedAttributes(tx, above);
            if (attributes != 0) {
                if ((attributes & Vellis.BA_DIRECTORY) != 0) {
                    return otherwise;
                }
                return asTheJdkSays(other != null ? other : path, other != null ? path : null, "Not a directory",
                        WindowsErrors.ERROR_PATH_NOT_FOUND);
            }
        }
        return otherwise;
    }

    // A failure that Files reports with errno's text where the library has a Windows code, which
    // the cause carries, as every failure's does.
    private static FileSystemException asTheJdkSays(Path file, Path other, String reason, int code) {
        String otherFile = other == null ? null : other.toString();
        FileSystemException e = new FileSystemException(file.toString(), otherFile, reason);
        e.initCause(TxFileException.about(file.toString(), code, null, null));
        return e;
    }
}
