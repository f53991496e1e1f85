// File-system operations inside a kernel transaction: the natives, named as java.io.FileSystem
// names them, and the java.io.File-style methods built on them.
package org.corvane.txf;

import java.io.File;
import java.io.IOException;

/**
 * Queries and changes files and directories as a transaction sees them, with the habits of
 * {@link java.io.File}. {@link TxFiles} offers the same work with the habits of
 * {@link java.nio.file.Files}, throwing an exception that names the path and the reason for every
 * failure; prefer it for new code.
 *
 * <p>Two kinds of method are here. The natives ({@link #getBooleanAttributes},
 * {@link #checkAccess}, {@link #getLength}, {@link #delete}, {@link #rename}, {@link #list}, ...)
 * are the library's own entry points, named as the JDK's {@code java.io.FileSystem} names them;
 * they report every failure by their result (false, 0, null), a null argument or an ended
 * transaction included, and only {@link #createFileExclusively} throws. The {@code java.io.File}
 * habits built on them ({@link #exists}, {@link #isDirectory}, {@link #mkdir},
 * {@link #renameTo}, ...) answer false as {@code java.io.File} does, but throw
 * {@link NullPointerException} for a null transaction or file and {@link TxFileException} (6701)
 * when the transaction has ended.
 *
 * <p>An instance holds no state: share {@link #INSTANCE}. Thread safety: any thread may use it,
 * in any transaction.
 */
public class Vellis {
    /** Bit of {@link #getBooleanAttributes}: the entry exists. */
    public static final int BA_EXISTS = 0x01;
    /** Bit of {@link #getBooleanAttributes}: the entry is a file. */
    public static final int BA_REGULAR = 0x02;
    /** Bit of {@link #getBooleanAttributes}: the entry is a directory. */
    public static final int BA_DIRECTORY = 0x04;
    /** Bit of {@link #getBooleanAttributes}: the entry is hidden. */
    public static final int BA_HIDDEN = 0x08;

    /** Access code of {@link #checkAccess} and {@link #setPermission}: running. */
    public static final int ACCESS_EXECUTE = 0x01;
    /** Access code of {@link #checkAccess} and {@link #setPermission}: writing. */
    public static final int ACCESS_WRITE = 0x02;
    /** Access code of {@link #checkAccess} and {@link #setPermission}: reading. */
    public static final int ACCESS_READ = 0x04;

    /** A shared instance, for callers that do not want their own. */
    public static final Vellis INSTANCE = new Vellis();

    static {
        NativeLibrary.tryLoad();
    }

    /** Makes an instance; {@link #INSTANCE} serves as well, as instances hold no state. */
    public Vellis() {}

    // ---- Paths as the library hands them to the platform ----

    /**
     * The file's absolute path in the form the platform's file functions take (on Windows the
     * absolute Windows path, elsewhere the absolute POSIX path). The library calls this for every
     * {@code File} it is given.
     *
     * @param file the file, or null
     * @return its absolute path, or null for null
     */
    public static String getAbsolutePathAsPlatformForm(File file) {
        return file == null ? null : file.getAbsolutePath();
    }

    /**
     * As {@link #getAbsolutePathAsPlatformForm(File)}, for a path string.
     *
     * @param path the path, or null
     * @return its absolute form, or null for null
     */
    public static String getAbsolutePathAsPlatformForm(String path) {
        return path == null ? null : new File(path).getAbsolutePath();
    }

    // ---- Attribute queries ----

    /**
     * The attribute bits of the entry.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return {@link #BA_EXISTS} with {@link #BA_REGULAR} or {@link #BA_DIRECTORY}, and
     *     {@link #BA_HIDDEN} when hidden; 0 when it is absent or cannot be asked
     */
    public native int getBooleanAttributes(TxFileTransaction tx, File file);

    /**
     * Whether an access is granted.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @param access one of the ACCESS_ codes
     * @return whether it is granted; false for a missing entry and for unknown codes
     */
    public native boolean checkAccess(TxFileTransaction tx, File file, int access);

    /**
     * The time of the last write.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return milliseconds since 1970-01-01 UTC, or 0 when it cannot be read
     */
    public native long getLastModified(TxFileTransaction tx, File file);

    /**
     * The length of a file.
     *
     * @param tx the transaction to look in
     * @param file the file
     * @return its length in bytes, or 0 when it cannot be read
     */
    public native long getLength(TxFileTransaction tx, File file);

    /**
     * The attribute word, the times and the length of the entry, all from one query, so that they
     * describe one moment of the transaction's view. Little-endian: the attribute word (4 bytes),
     * then the times of creation, last access and last write (8 bytes each, in 100 ns units since
     * 1601-01-01 UTC), then the length (8 bytes).
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return the 36 bytes of the record, or null when the entry is absent or cannot be asked
     */
    public native byte[] getAttributeRecord(TxFileTransaction tx, File file);

    // ---- Attribute changes ----

    /**
     * Sets the time of the last write.
     *
     * @param tx the transaction to work in
     * @param file the entry
     * @param time milliseconds since 1970-01-01 UTC
     * @return whether it was set
     */
    public native boolean setLastModified(TxFileTransaction tx, File file, long time);

    /**
     * Marks the entry read-only.
     *
     * @param tx the transaction to work in
     * @param file the entry
     * @return whether it was marked
     */
    public native boolean setReadOnly(TxFileTransaction tx, File file);

    /**
     * Grants or revokes an ACCESS_ code. Only writing can be revoked (through the read-only
     * attribute); revoking reading or running fails and granting them succeeds, changing nothing.
     * {@code ownerOnly} has no meaning here and is ignored.
     *
     * @param tx the transaction to work in
     * @param file the entry
     * @param access one of the ACCESS_ codes
     * @param enable true to grant, false to revoke
     * @param ownerOnly ignored
     * @return whether the access is now as asked
     */
    public native boolean setPermission(TxFileTransaction tx, File file, int access, boolean enable,
            boolean ownerOnly);

    // ---- Name-space changes ----

    /**
     * Creates an empty file when no entry of that name exists; false when one does.
     *
     * @param tx the transaction to work in
     * @param path the file's path
     * @return true when it was created, false when the name is taken (or an argument is null, or
     *     the transaction is closed)
     * @throws IOException when the creation fails for another reason, for instance a missing
     *     directory; its message carries the Windows error code
     */
    public static native boolean createFileExclusively(TxFileTransaction tx, String path) throws IOException;

    /**
     * Creates a directory.
     *
     * @param tx the transaction to work in
     * @param dir the new directory
     * @return whether it was created; false when the name is taken or the parent is missing
     */
    public native boolean createDirectory(TxFileTransaction tx, File dir);

    /**
     * Deletes a file or an empty directory, read-only or not.
     *
     * @param tx the transaction to work in
     * @param entry the entry
     * @return whether it was deleted
     */
    public native boolean delete(TxFileTransaction tx, File entry);

    /**
     * Renames an entry.
     *
     * @param tx the transaction to work in
     * @param from the entry
     * @param to its new name
     * @return whether it was renamed; false when the target exists
     */
    public native boolean rename(TxFileTransaction tx, File from, File to);

    /**
     * Copies a file.
     *
     * @param tx the transaction to work in
     * @param from the file
     * @param to the copy's name
     * @return whether it was copied; false when the target exists
     */
    public native boolean copy(TxFileTransaction tx, File from, File to);

    // ---- Directory listing ----

    /**
     * The names in a directory.
     *
     * @param tx the transaction to look in
     * @param dir the directory
     * @return its entries' names, without "." and ".."; null when it is no readable directory
     */
    public native String[] list(TxFileTransaction tx, File dir);

    // The calling thread's last-error value as the previous native call left it, cleared; -1 where
    // it does not outlive a native call (Windows).
    static native int lastError();

    // The path the calling thread's last failure is about, where the library's own Win32 layer
    // names one; null where it is not known (always on Windows). Read it before lastError(),
    // which clears it with the code.
    static native String lastFailurePath();

    // ---- The java.io.File habits ----

    /**
     * Whether the entry exists.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return whether it exists
     * @throws TxFileException when the transaction has ended
     */
    public boolean exists(TxFileTransaction tx, File file) throws TxFileException {
        return (Failures.attributes(tx, file) & BA_EXISTS) != 0;
    }

    /**
     * Whether the entry is a file.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return whether it exists and is a file
     * @throws TxFileException when the transaction has ended
     */
    public boolean isFile(TxFileTransaction tx, File file) throws TxFileException {
        return (Failures.attributes(tx, file) & BA_REGULAR) != 0;
    }

    /**
     * Whether the entry is a directory.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return whether it exists and is a directory
     * @throws TxFileException when the transaction has ended
     */
    public boolean isDirectory(TxFileTransaction tx, File file) throws TxFileException {
        return (Failures.attributes(tx, file) & BA_DIRECTORY) != 0;
    }

    /**
     * Whether the entry is hidden.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return whether it exists and is hidden
     * @throws TxFileException when the transaction has ended
     */
    public boolean isHidden(TxFileTransaction tx, File file) throws TxFileException {
        return (Failures.attributes(tx, file) & BA_HIDDEN) != 0;
    }

    /**
     * Whether the entry may be read.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return whether it exists and may be read
     * @throws TxFileException when the transaction has ended
     */
    public boolean canRead(TxFileTransaction tx, File file) throws TxFileException {
        // Only a failure answers false here, and it sets the code: nothing to clear first.
        Failures.require(tx, file);
        tx.checkActive(file.getPath());
        return answer(tx, file, checkAccess(tx, file, ACCESS_READ));
    }

    /**
     * Whether the entry may be written.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return whether it exists and is not read-only
     * @throws TxFileException when the transaction has ended
     */
    public boolean canWrite(TxFileTransaction tx, File file) throws TxFileException {
        return answer(tx, file, checkAccess(active(tx, file), file, ACCESS_WRITE));
    }

    /**
     * The length of a file.
     *
     * @param tx the transaction to look in
     * @param file the file
     * @return its length in bytes, 0 when it is missing
     * @throws TxFileException when the transaction has ended
     */
    public long length(TxFileTransaction tx, File file) throws TxFileException {
        long n = getLength(active(tx, file), file);
        if (n == 0) {
            Failures.throwIfEnded(tx, file, Failures.takeLastError());
        }
        return n;
    }

    /**
     * The time of the last write.
     *
     * @param tx the transaction to look in
     * @param file the entry
     * @return milliseconds since 1970-01-01 UTC, 0 when it is missing
     * @throws TxFileException when the transaction has ended
     */
    public long lastModified(TxFileTransaction tx, File file) throws TxFileException {
        long t = getLastModified(active(tx, file), file);
        if (t == 0) {
            Failures.throwIfEnded(tx, file, Failures.takeLastError());
        }
        return t;
    }

    /**
     * Makes the entry writable or read-only.
     *
     * @param tx the transaction to work in
     * @param file the entry
     * @param writable true to clear the read-only attribute, false to set it
     * @return whether it was changed
     * @throws TxFileException when the transaction has ended
     */
    public boolean setWritable(TxFileTransaction tx, File file, boolean writable) throws TxFileException {
        return answer(tx, file, setPermission(active(tx, file), file, ACCESS_WRITE, writable, true));
    }

    /**
     * Creates the file if it does not exist.
     *
     * @param tx the transaction to work in
     * @param file the file
     * @return true when it was created, false when the name is taken
     * @throws IOException when the creation fails for another reason; {@link TxFileException}
     *     when the transaction has ended
     */
    public boolean createNewFile(TxFileTransaction tx, File file) throws IOException {
        return createFileExclusively(active(tx, file), file.getPath());
    }

    /**
     * Creates a directory.
     *
     * @param tx the transaction to work in
     * @param dir the directory
     * @return whether it was created
     * @throws TxFileException when the transaction has ended
     */
    public boolean mkdir(TxFileTransaction tx, File dir) throws TxFileException {
        return answer(tx, dir, createDirectory(active(tx, dir), dir));
    }

    /**
     * Creates the directory and every missing parent.
     *
     * @param tx the transaction to work in
     * @param dir the directory
     * @return true when it was created, false when it exists or a step fails
     * @throws TxFileException when the transaction has ended
     */
    public boolean mkdirs(TxFileTransaction tx, File dir) throws TxFileException {
        if (exists(tx, dir)) {
            return false;
        }
        if (mkdir(tx, dir)) {
            return true;
        }
        File parent = dir.getAbsoluteFile().getParentFile();
        return parent != null && (mkdirs(tx, parent) || exists(tx, parent)) && mkdir(tx, dir);
    }

    /**
     * Renames an entry.
     *
     * @param tx the transaction to work in
     * @param from the entry
     * @param to its new name
     * @return whether it was renamed; false when the target exists
     * @throws TxFileException when the transaction has ended
     */
    public boolean renameTo(TxFileTransaction tx, File from, File to) throws TxFileException {
        java.util.Objects.requireNonNull(to, "file");
        return answer(tx, from, rename(active(tx, from), from, to));
    }

    /**
     * The entries of a directory.
     *
     * @param tx the transaction to look in
     * @param dir the directory
     * @return its entries as files under it, or null when it is no readable directory
     * @throws TxFileException when the transaction has ended
     */
    public File[] listFiles(TxFileTransaction tx, File dir) throws TxFileException {
        String[] names = list(active(tx, dir), dir);
        if (names == null) {
            answer(tx, dir, false);
            return null;
        }
        File[] files = new File[names.length];
        for (int i = 0; i < names.length; i++) {
            files[i] = new File(dir, names[i]);
        }
        return files;
    }

    // Checks the arguments and that the transaction is active, and forgets any earlier reason.
    private static TxFileTransaction active(TxFileTransaction tx, File file) throws TxFileException {
        Failures.require(tx, file);
        tx.checkActive(file.getPath());
        Failures.clearLastError();
        return tx;
    }

    // A false answer is passed on, unless its reason is that the transaction has ended.
    private static boolean answer(TxFileTransaction tx, File file, boolean done) throws TxFileException {
        if (!done) {
            Failures.throwIfEnded(tx, file, Failures.takeLastError());
        }
        return done;
    }
}
