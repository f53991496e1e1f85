// File-system operations inside a kernel transaction: the natives, named as java.io.FileSystem
// names them, and the java.io.File-style methods built on them.
package org.corvane.txf;

import java.io.File;
import java.io.IOException;

/**
 * Queries and changes files and directories as a transaction sees them. Every method takes the
 * {@link TxFileTransaction} to work in and reports failure by its result (false, 0, null), as
 * {@link java.io.File} does; only {@link #createFileExclusively} and {@link #createNewFile} throw.
 *
 * <p>An instance holds no state: make one with {@code new Vellis()} or share {@link #INSTANCE}.
 * Any thread may use it.
 */
public class Vellis {
    // The attribute bits of getBooleanAttributes.
    public static final int BA_EXISTS = 0x01;
    public static final int BA_REGULAR = 0x02;
    public static final int BA_DIRECTORY = 0x04;
    public static final int BA_HIDDEN = 0x08;

    // The access codes of checkAccess and setPermission.
    public static final int ACCESS_EXECUTE = 0x01;
    public static final int ACCESS_WRITE = 0x02;
    public static final int ACCESS_READ = 0x04;

    /** A shared instance, for callers that do not want their own. */
    public static final Vellis INSTANCE = new Vellis();

    static {
        NativeLibrary.load();
    }

    public Vellis() {}

    // ---- Paths as the library hands them to the platform ----

    /**
     * The file's absolute path in the form the platform's file functions take (on Windows the
     * absolute Windows path, elsewhere the absolute POSIX path), or null for null.
     */
    public static String getAbsolutePathAsPlatformForm(File file) {
        return file == null ? null : file.getAbsolutePath();
    }

    /** As {@link #getAbsolutePathAsPlatformForm(File)}, for a path string. */
    public static String getAbsolutePathAsPlatformForm(String path) {
        return path == null ? null : new File(path).getAbsolutePath();
    }

    // ---- Attribute queries ----

    /** The BA_ bits of the entry; 0 when it is absent or cannot be asked. */
    public native int getBooleanAttributes(TxFileTransaction tx, File file);

    /** Whether the ACCESS_ code is granted; false for a missing entry and for unknown codes. */
    public native boolean checkAccess(TxFileTransaction tx, File file, int access);

    /** The time of the last write in milliseconds since 1970, or 0 when it cannot be read. */
    public native long getLastModified(TxFileTransaction tx, File file);

    /** The length in bytes, or 0 when it cannot be read. */
    public native long getLength(TxFileTransaction tx, File file);

    // ---- Attribute changes ----

    /** Sets the time of the last write (milliseconds since 1970). */
    public native boolean setLastModified(TxFileTransaction tx, File file, long time);

    /** Marks the entry read-only. */
    public native boolean setReadOnly(TxFileTransaction tx, File file);

    /**
     * Grants or revokes an ACCESS_ code. Only writing can be revoked (through the read-only
     * attribute); revoking reading or running fails and granting them succeeds, changing nothing.
     * {@code ownerOnly} has no meaning here and is ignored.
     */
    public native boolean setPermission(TxFileTransaction tx, File file, int access, boolean enable,
            boolean ownerOnly);

    // ---- Name-space changes ----

    /**
     * Creates an empty file when no entry of that name exists; false when one does.
     *
     * @throws IOException when the creation fails for another reason, for instance a missing
     *     directory; its message carries the Windows error code
     */
    public static native boolean createFileExclusively(TxFileTransaction tx, String path) throws IOException;

    /** Creates a directory; false when the name is taken or the parent is missing. */
    public native boolean createDirectory(TxFileTransaction tx, File dir);

    /** Deletes a file or an empty directory, read-only or not. */
    public native boolean delete(TxFileTransaction tx, File entry);

    /** Renames an entry; false when the target exists. */
    public native boolean rename(TxFileTransaction tx, File from, File to);

    /** Copies a file; false when the target exists. */
    public native boolean copy(TxFileTransaction tx, File from, File to);

    // ---- Directory listing ----

    /** The names in the directory, without "." and ".."; null when it is no readable directory. */
    public native String[] list(TxFileTransaction tx, File dir);

    // ---- The java.io.File habits ----

    public boolean exists(TxFileTransaction tx, File file) {
        return (getBooleanAttributes(tx, file) & BA_EXISTS) != 0;
    }

    public boolean isFile(TxFileTransaction tx, File file) {
        return (getBooleanAttributes(tx, file) & BA_REGULAR) != 0;
    }

    public boolean isDirectory(TxFileTransaction tx, File file) {
        return (getBooleanAttributes(tx, file) & BA_DIRECTORY) != 0;
    }

    public boolean isHidden(TxFileTransaction tx, File file) {
        return (getBooleanAttributes(tx, file) & BA_HIDDEN) != 0;
    }

    public boolean canRead(TxFileTransaction tx, File file) {
        return checkAccess(tx, file, ACCESS_READ);
    }

    public boolean canWrite(TxFileTransaction tx, File file) {
        return checkAccess(tx, file, ACCESS_WRITE);
    }

    public long length(TxFileTransaction tx, File file) {
        return getLength(tx, file);
    }

    public long lastModified(TxFileTransaction tx, File file) {
        return getLastModified(tx, file);
    }

    public boolean setWritable(TxFileTransaction tx, File file, boolean writable) {
        return setPermission(tx, file, ACCESS_WRITE, writable, true);
    }

    /** Creates the file if it does not exist; false if it does. */
    public boolean createNewFile(TxFileTransaction tx, File file) throws IOException {
        return createFileExclusively(tx, file.getPath());
    }

    public boolean mkdir(TxFileTransaction tx, File dir) {
        return createDirectory(tx, dir);
    }

    /** Creates the directory and every missing parent; false if it exists or a step fails. */
    public boolean mkdirs(TxFileTransaction tx, File dir) {
        if (exists(tx, dir)) {
            return false;
        }
        if (mkdir(tx, dir)) {
            return true;
        }
        File parent = dir.getAbsoluteFile().getParentFile();
        return parent != null && (mkdirs(tx, parent) || exists(tx, parent)) && mkdir(tx, dir);
    }

    public boolean renameTo(TxFileTransaction tx, File from, File to) {
        return rename(tx, from, to);
    }

    /** The entries of the directory as files under it, or null as {@link #list}. */
    public File[] listFiles(TxFileTransaction tx, File dir) {
        String[] names = list(tx, dir);
        if (names == null) {
            return null;
        }
        File[] files = new File[names.length];
        for (int i = 0; i < names.length; i++) {
            files[i] = new File(dir, names[i]);
        }
        return files;
    }
}
