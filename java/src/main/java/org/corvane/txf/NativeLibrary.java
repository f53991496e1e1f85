// Loads the native library: from the path the user names, from java.library.path, or from the
// copy inside the jar, extracted into a private per-user cache; says where it looked when it fails.
package org.corvane.txf;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Set;

final class NativeLibrary {
    static final String NAME = "Vellis";
    static final String PATH_PROPERTY = "vellis.library.path";

    private static final Object LOCK = new Object();
    private static volatile boolean loaded;

    private NativeLibrary() {}

    /**
     * Makes sure the library is loaded, trying again on every call until it is: a failure is
     * thrown to the caller of that moment and leaves no class unusable.
     *
     * @throws UnsatisfiedLinkError naming every place looked at and why each failed
     */
    static void load() {
        if (!loaded) {
            loadNow();
        }
    }

    /** For the initialisers of classes with natives: loads when it can, throws nothing. */
    static void tryLoad() {
        try {
            load();
        } catch (UnsatisfiedLinkError e) {
            Log.debug(e::getMessage);
        }
    }

    private static void loadNow() {
        synchronized (LOCK) {
            if (loaded) {
                return;
            }
            List<String> tried = new ArrayList<>();
            String given = System.getProperty(PATH_PROPERTY);
            if (given == null || given.isEmpty()) {
                tried.add(PATH_PROPERTY + " is not set");
            } else {
                try {
                    Path file = Path.of(given).toAbsolutePath();
                    if (Files.isDirectory(file)) {
                        file = file.resolve(System.mapLibraryName(NAME));
                    }
                    System.load(file.toString());
                    loadedFrom(PATH_PROPERTY, file.toString());
                    return;
                } catch (UnsatisfiedLinkError | RuntimeException e) {
                    tried.add(PATH_PROPERTY + "=" + given + ": " + e.getMessage());
                }
            }
            try {
                System.loadLibrary(NAME);
                loadedFrom("java.library.path", System.getProperty("java.library.path"));
                return;
            } catch (UnsatisfiedLinkError e) {
                tried.add("java.library.path=" + System.getProperty("java.library.path") + ": " + e.getMessage());
            }
            String resource = resourceName(platform());
            try {
                Path file = extract(resource, cacheFolder());
                System.load(file.toString());
                loadedFrom("the jar, extracted to", file.toString());
                return;
            } catch (IOException | UnsatisfiedLinkError | RuntimeException e) {
                tried.add("the copy in the jar (" + resource + "): " + e.getMessage());
            }
            throw new UnsatisfiedLinkError("cannot load the native library " + System.mapLibraryName(NAME)
                    + "; looked at: " + String.join("; ", tried));
        }
    }

    private static void loadedFrom(String where, String what) {
        loaded = true;
        Log.debug(() -> "native library loaded from " + where + " " + what);
        EngineLog.start();
    }

    // ---- The copy in the jar ----

    /** The folder of the jar's libraries for this system: os-arch, as "linux-x86_64". */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            os = "windows";
        } else if (os.startsWith("linux")) {
            os = "linux";
        } else if (os.startsWith("mac")) {
            os = "macos";
        } else {
            os = os.replaceAll("[^a-z0-9]", "");
        }
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64":
            case "x86_64":
                arch = "x86_64";
                break;
            case "x86":
            case "i386":
            case "i486":
            case "i586":
            case "i686":
                arch = "x86";
                break;
            case "arm64":
            case "aarch64":
                arch = "aarch64";
                break;
            default:
                arch = arch.replaceAll("[^a-z0-9_]", "");
        }
        return os + "-" + arch;
    }

    /** Where the jar holds the library for a platform, relative to this package. */
    static String resourceName(String platform) {
        return "native/" + platform + "/" + System.mapLibraryName(NAME);
    }

    /**
     * The user's own cache folder for extracted libraries: under %LOCALAPPDATA% on Windows, under
     * $XDG_CACHE_HOME (or ~/.cache) elsewhere. Never a folder others can write to.
     */
    static Path cacheFolder() throws IOException {
        boolean windows = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
        Path base;
        if (windows) {
            String local = System.getenv("LOCALAPPDATA");
            base = local != null && !local.isEmpty() ? Path.of(local)
                    : Path.of(System.getProperty("user.home"), "AppData", "Local");
        } else {
            String cache = System.getenv("XDG_CACHE_HOME");
            String home = System.getenv("HOME");
            if (cache != null && cache.startsWith("/")) {
                base = Path.of(cache);
            } else if (home != null && home.startsWith("/")) {
                base = Path.of(home, ".cache");
            } else {
                base = Path.of(System.getProperty("user.home"), ".cache");
            }
        }
        return base.resolve("vellis").resolve("natives");
    }

    /**
     * The library of the jar at `resource`, as a file in `folder` whose name carries its SHA-256,
     * extracted there unless a copy with that content is there already. The folder is made
     * private (owner only) and must belong to the user; the file is checked against the hash of
     * the jar's copy right before it is handed out, and a file of other content is replaced.
     */
    static Path extract(String resource, Path folder) throws IOException {
        byte[] library;
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) {
                throw new IOException("the jar has no library for this system (" + platform() + ")");
            }
            library = in.readAllBytes();
        }
        String hash = sha256(library);
        makePrivateFolder(folder);
        String name = System.mapLibraryName(NAME);
        int dot = name.lastIndexOf('.');
        Path file = folder.resolve(name.substring(0, dot) + "-" + hash + name.substring(dot));

        if (Files.exists(file, LinkOption.NOFOLLOW_LINKS)) {
            if (Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) && hash.equals(sha256(Files.readAllBytes(file)))) {
                return file;
            }
            Log.debug(() -> "replacing " + file + ": its content is not the jar's library");
            Files.delete(file);
        }
        Path temp = folder.resolve(file.getFileName() + "." + Long.toUnsignedString(new SecureRandom().nextLong(), 36)
                + ".tmp");
        try {
            try (FileChannel out = FileChannel.open(temp, EnumSet.of(StandardOpenOption.CREATE_NEW,
                    StandardOpenOption.WRITE), ownerOnly(temp, "rw-------"))) {
                ByteBuffer bytes = ByteBuffer.wrap(library);
                while (bytes.hasRemaining()) {
                    out.write(bytes);
                }
                out.force(true);
            }
            Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } finally {
            Files.deleteIfExists(temp);
        }
        // Checked once more as it lies where it is loaded from.
        if (!hash.equals(sha256(Files.readAllBytes(file)))) {
            throw new IOException(file + " does not hold the jar's library after extraction");
        }
        Log.debug(() -> "extracted the native library to " + file);
        return file;
    }

    private static java.nio.file.attribute.FileAttribute<?>[] ownerOnly(Path where, String permissions)
            throws IOException {
        if (!Files.getFileStore(where.getParent()).supportsFileAttributeView(PosixFileAttributeView.class)) {
            return new java.nio.file.attribute.FileAttribute<?>[0];
        }
        return new java.nio.file.attribute.FileAttribute<?>[] {
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(permissions))
        };
    }

    // Creates the folder (owner only) and its parents; an existing one must be a real folder of
    // the user's, and loses any access by others.
    static void makePrivateFolder(Path folder) throws IOException {
        Files.createDirectories(folder.getParent());
        try {
            Files.createDirectory(folder, ownerOnly(folder, "rwx------"));
        } catch (FileAlreadyExistsException e) {
            // Checked below.
        }
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            throw new IOException(folder + " is not a folder");
        }
        if (!Files.getFileStore(folder).supportsFileAttributeView(PosixFileAttributeView.class)) {
            return;
        }
        PosixFileAttributes attributes =
                Files.readAttributes(folder, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        UserPrincipal me = FileSystems.getDefault().getUserPrincipalLookupService()
                .lookupPrincipalByName(System.getProperty("user.name"));
        if (!attributes.owner().equals(me)) {
            throw new AccessDeniedException(folder.toString(), null,
                    "belongs to " + attributes.owner().getName() + ", not to " + me.getName());
        }
        Set<PosixFilePermission> owner = EnumSet.of(PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE,
                PosixFilePermission.OWNER_EXECUTE);
        if (!attributes.permissions().equals(owner)) {
            Files.setPosixFilePermissions(folder, owner);
        }
    }

    static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JDK has SHA-256", e);
        }
    }
}
