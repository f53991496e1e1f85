// Why a native answered false, 0 or null: the thread's last-error value where it survives the
// native's return (our own Win32 layer), else what the transaction itself shows; and the NIO
// exception, naming the path, that the reason calls for.
package org.corvane.txf;

import java.io.File;
import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryIteratorException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.util.Locale;
import java.util.Objects;
import java.util.Set;
import java.util.function.IntSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

final class Failures {
    private Failures() {}

    private static final Vellis FS = Vellis.INSTANCE;
    private static final Pattern LIBRARY_MESSAGE = Pattern.compile("system error\\( (-?\\d+) : ");

    // Whether Vellis.lastError() gives the reason (false once it has answered -1), and a switch
    // for tests that exercise the other way of learning it, as on Windows.
    private static volatile boolean lastErrorKept = true;
    static volatile boolean ignoreLastError;

    /** Forgets any reason left by an earlier call, so that the next one read is fresh. */
    static void clearLastError() {
        if (lastErrorKept && Vellis.lastError() == -1) {
            lastErrorKept = false;
        }
    }

    /** The reason the last native call on this thread failed; 0 when it is not known. */
    static int takeLastError() {
        if (!lastErrorKept) {
            return 0;
        }
        int code = Vellis.lastError();
        if (code == -1) {
            lastErrorKept = false;
            return 0;
        }
        return ignoreLastError ? 0 : code;
    }

    /**
     * The path the last native call on this thread failed on, where the library's own Win32 layer
     * names one (which of two paths, which entry changed outside before a commit); null when it is
     * not known, always on Windows. Read before {@link #takeLastError}, which clears it.
     */
    static String lastFailurePath() {
        return lastErrorKept && !ignoreLastError ? Vellis.lastFailurePath() : null;
    }

    /** The code in a message the library composed ("system error( N : text )"), or 0. */
    static int codeOfLibraryMessage(Throwable t) {
        Matcher m = LIBRARY_MESSAGE.matcher(String.valueOf(t.getMessage()));
        return m.find() ? Integer.parseInt(m.group(1)) : 0;
    }

    static void require(TxFileTransaction tx, Object file) {
        Objects.requireNonNull(tx, "transaction");
        Objects.requireNonNull(file, "file");
    }

    // ---- Learning the reason in the transaction itself ----

    /**
     * 6701 when the transaction no longer works, which a query of the path's root tells: the root
     * exists in every active transaction. 0 otherwise.
     */
    static int probeTransaction(TxFileTransaction tx, File file) {
        File root = rootOf(file);
        return root != null && FS.getBooleanAttributes(tx, root) == 0 ? WindowsErrors.ERROR_TRANSACTION_NOT_ACTIVE : 0;
    }

    private static File rootOf(File file) {
        Path root = file.getAbsoluteFile().toPath().getRoot();
        return root == null ? null : root.toFile();
    }

    /** Why an entry that should exist could not be used: 2 or 3 when it is missing, else 0. */
    static int missing(TxFileTransaction tx, File file) {
        if (FS.getBooleanAttributes(tx, file) != 0) {
            return 0;
        }
        File parent = file.getAbsoluteFile().getParentFile();
        return parent == null || (FS.getBooleanAttributes(tx, parent) & Vellis.BA_DIRECTORY) != 0
                ? WindowsErrors.ERROR_FILE_NOT_FOUND : WindowsErrors.ERROR_PATH_NOT_FOUND;
    }

    /** Why a new entry could not be made at `target`: 3 for no folder to hold it, 183 for taken. */
    static int taken(TxFileTransaction tx, File target) {
        File parent = target.getAbsoluteFile().getParentFile();
        if (parent != null && (FS.getBooleanAttributes(tx, parent) & Vellis.BA_DIRECTORY) == 0) {
            return WindowsErrors.ERROR_PATH_NOT_FOUND;
        }
        return FS.getBooleanAttributes(tx, target) != 0 ? WindowsErrors.ERROR_ALREADY_EXISTS : 0;
    }

    // ---- Attribute queries, with the transaction's end told apart from a missing entry ----

    /**
     * The entry's attribute bits (0 for none), after checking the arguments and that the
     * transaction is active.
     *
     * @throws TxFileException when the transaction has ended
     */
    static int attributes(TxFileTransaction tx, File file) throws TxFileException {
        require(tx, file);
        tx.checkActive(file.getPath());
        // 0 has always failed, and a failure always sets the code: no clearing before.
        int attributes = FS.getBooleanAttributes(tx, file);
        if (attributes == 0) {
            throwIfEnded(tx, file, takeLastError());
        }
        return attributes;
    }

    /** After a native answered false: throws when the reason is that the transaction has ended. */
    static void throwIfEnded(TxFileTransaction tx, File file, int code) throws TxFileException {
        if (code == 0) {
            code = probeTransaction(tx, file);
        }
        if (WindowsErrors.endsTransaction(code)) {
            throw TxFileException.about(file.getPath(), code, null, null);
        }
    }

    /**
     * The exception for a native that answered false: its reason from the last-error value, else
     * from the transaction's end, else from `diagnosis`; said plainly when none of them tells.
     */
    static IOException failure(TxFileTransaction tx, String what, File file, File other, IntSupplier diagnosis) {
        int code = takeLastError();
        if (code == 0) {
            code = probeTransaction(tx, file);
        }
        if (code == 0) {
            code = diagnosis.getAsInt();
        }
        if (code == 0) {
            return TxFileException.unexplained(file.getPath() + (other != null ? " -> " + other.getPath() : ""), what);
        }
        return exceptionFor(code, file.getPath(), other != null ? other.getPath() : null, null);
    }

    /** The NIO exception for a Windows code about a path, carrying the code in its cause. */
    static IOException exceptionFor(int code, String path, String other, Throwable libraryException) {
        if (code == 0) {
            return TxFileException.unexplained(path + (other != null ? " -> " + other : ""), "the operation");
        }
        if (WindowsErrors.endsTransaction(code)) {
            return TxFileException.about(path, code, null, libraryException);
        }
        String journal = journalProblem(code);
        if (journal != null) {
            return TxFileException.about(path, code, journal, libraryException);
        }
        String reason = WindowsErrors.explain(code);
        FileSystemException e;
        switch (code) {
            case WindowsErrors.ERROR_FILE_NOT_FOUND:
            case WindowsErrors.ERROR_PATH_NOT_FOUND:
                e = new NoSuchFileException(path, other, reason);
                break;
            case WindowsErrors.ERROR_FILE_EXISTS:
            case WindowsErrors.ERROR_ALREADY_EXISTS:
                e = new FileAlreadyExistsException(path, other, reason);
                break;
            case WindowsErrors.ERROR_ACCESS_DENIED:
                e = new AccessDeniedException(path, other, reason);
                break;
            case WindowsErrors.ERROR_DIR_NOT_EMPTY:
                e = new DirectoryNotEmptyException(path);
                break;
            case WindowsErrors.ERROR_DIRECTORY:
                e = new NotDirectoryException(path);
                break;
            default:
                return TxFileException.about(path, code, other != null ? "-> " + other : null, libraryException);
        }
        e.initCause(TxFileException.about(path, code, null, libraryException));
        return e;
    }

    /** A stream's failed open, as the stream constructors throw it. */
    static IOException streamFailure(File file, IOException libraryException) {
        int code = codeOfLibraryMessage(libraryException);
        String path = file.getPath();
        if (WindowsErrors.endsTransaction(code)) {
            return TxFileException.about(path, code, null, libraryException);
        }
        return new TxFileNotFoundException(path, code, journalProblem(code), libraryException);
    }

    /** Why a transaction could not begin; on POSIX systems, what is wrong with the journal folder. */
    static TxFileException cannotBegin() {
        int code = takeLastError();
        Path folder = onWindows() ? null : journalFolder();
        String trouble = folder == null ? null : folderTrouble(folder);
        String what = "cannot begin a kernel transaction" + (trouble != null ? ": " + journalText(folder, trouble) : "");
        if (trouble == null) {
            return code != 0 ? new TxFileException(what, code) : new TxFileException(what);
        }
        return TxFileException.withPath(what + (code != 0 ? ": " + WindowsErrors.explain(code) : ""), folder.toString(),
                code);
    }

    // ---- The journal (our own engine's, on POSIX systems) ----

    /**
     * For a code that an unusable journal folder also gives (missing path, access denied), what is
     * wrong with that folder; null when it is fine, or the system keeps no journal of ours.
     */
    static String journalProblem(int code) {
        if (code != WindowsErrors.ERROR_FILE_NOT_FOUND && code != WindowsErrors.ERROR_PATH_NOT_FOUND
                && code != WindowsErrors.ERROR_ACCESS_DENIED) {
            return null;
        }
        if (onWindows()) {
            return null;
        }
        Path folder = journalFolder();
        String trouble = folderTrouble(folder);
        return trouble == null ? null : journalText(folder, trouble);
    }

    private static boolean onWindows() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    }

    // Which folder, what is wrong with it, and what to do.
    private static String journalText(Path folder, String trouble) {
        return "the journal folder " + folder + " cannot be used (" + trouble + "); "
                + (trouble.contains("written by its group or others") ? "make it private (chmod go-w), or " : "")
                + "set XDG_STATE_HOME to a folder of your own";
    }

    /** Where the engine keeps its journal: $XDG_STATE_HOME/vellis, or ~/.local/state/vellis. */
    static Path journalFolder() {
        String state = System.getenv("XDG_STATE_HOME");
        if (state != null && state.startsWith("/")) {
            return Path.of(state, "vellis");
        }
        String home = System.getenv("HOME");
        if (home == null || !home.startsWith("/")) {
            home = System.getProperty("user.home");
        }
        return Path.of(home, ".local", "state", "vellis");
    }

    // What the engine would find wrong with the folder, as it checks it: a folder of the user's
    // own, and everything in it, that nobody else may write. Null when it would use it.
    static String folderTrouble(Path folder) {
        if (Files.exists(folder)) {
            if (!Files.isDirectory(folder)) {
                return "it is not a folder";
            }
            String distrust = distrust(folder, "it");
            if (distrust != null) {
                return distrust;
            }
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(folder)) {
                for (Path entry : entries) {
                    distrust = distrust(entry, "its entry " + entry.getFileName(), LinkOption.NOFOLLOW_LINKS);
                    if (distrust != null) {
                        return distrust;
                    }
                }
            } catch (IOException | DirectoryIteratorException e) {
                return "it cannot be read";
            }
            return Files.isWritable(folder) ? null : "it cannot be written";
        }
        // The engine makes it: the nearest existing folder on the way must let it.
        for (Path p = folder.getParent(); p != null; p = p.getParent()) {
            if (Files.exists(p)) {
                if (!Files.isDirectory(p)) {
                    return p + " is not a folder";
                }
                return Files.isWritable(p) ? null : p + " cannot be written";
            }
        }
        return "no part of its path exists";
    }

    // Why an entry may not be trusted: someone else owns it, or may write it. Null when neither.
    private static String distrust(Path p, String what, LinkOption... options) {
        try {
            int me = ownUid();
            int owner = (Integer) Files.getAttribute(p, "unix:uid", options);
            if (me >= 0 && owner != me) {
                return what + " belongs to uid " + owner + ", not to you (uid " + me + ")";
            }
            if (Files.isSymbolicLink(p) && options.length > 0) {
                return null;
            }
            Set<PosixFilePermission> perms = Files.getPosixFilePermissions(p, options);
            if (perms.contains(PosixFilePermission.GROUP_WRITE) || perms.contains(PosixFilePermission.OTHERS_WRITE)) {
                int mode = 0;
                for (PosixFilePermission bit : perms) {
                    mode |= 0400 >> bit.ordinal();
                }
                return what + " can be written by its group or others (mode 0" + Integer.toOctalString(mode) + ")";
            }
            return null;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | ClassCastException e) {
            return null;
        }
    }

    // The process's user id: the owner of its own /proc entry; -1 where that cannot be read.
    private static int ownUid() {
        try {
            return (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | ClassCastException e) {
            return -1;
        }
    }
}
