// The basic and DOS attributes of an entry inside a transaction, decoded from one attribute record,
// their views, and the "view:name" forms of Files.readAttributes and Files.setAttribute.
package org.corvane.txf;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.DosFileAttributes;
import java.nio.file.attribute.FileTime;
import java.time.Instant;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

// One moment of an entry: the record's word, times and length, never read one by one.
final class TxFileAttributes implements DosFileAttributes {
    private static final int READONLY = 0x1, HIDDEN = 0x2, SYSTEM = 0x4, DIRECTORY = 0x10, ARCHIVE = 0x20;
    static final int REPARSE_POINT = 0x400;
    // 1601-01-01 to 1970-01-01 in seconds and in milliseconds, and FILETIME ticks (100 ns) per second.
    private static final long EPOCH_OFFSET_S = 11644473600L, EPOCH_OFFSET_MS = 11644473600000L,
            TICKS_PER_S = 10_000_000L, TICKS_PER_MS = 10_000L;
    // Read in place, so that a query that needs one field of a record makes no object for it.
    private static final VarHandle INT = MethodHandles.byteArrayViewVarHandle(int[].class, ByteOrder.LITTLE_ENDIAN);
    private static final VarHandle LONG = MethodHandles.byteArrayViewVarHandle(long[].class, ByteOrder.LITTLE_ENDIAN);
    private static final List<String> BASIC = List.of("lastModifiedTime", "lastAccessTime", "creationTime", "size",
            "isRegularFile", "isDirectory", "isSymbolicLink", "isOther", "fileKey");
    private static final List<String> DOS = List.of("readonly", "hidden", "system", "archive");

    private final int word;
    // Times as the record's ticks, made FileTimes only when asked: most readers want a kind or a size.
    private final long created, accessed, written;
    private final long size;

    TxFileAttributes(byte[] record) {
        this(record, 0);
    }

    // With `dropped` bits of the word left out: a link that a query could not follow is shown as
    // the file TxFiles' queries see there.
    TxFileAttributes(byte[] record, int dropped) {
        word = wordOf(record) & ~dropped;
        created = (long) LONG.get(record, 4);
        accessed = (long) LONG.get(record, 12);
        written = (long) LONG.get(record, 20);
        size = sizeOf(record);
    }

    static int wordOf(byte[] record) {
        return (int) INT.get(record, 0);
    }

    static long sizeOf(byte[] record) {
        return (long) LONG.get(record, 28);
    }

    // The last write in milliseconds, dropped below the millisecond as the library's time query
    // drops it.
    static long writtenMillisOf(byte[] record) {
        return (long) LONG.get(record, 20) / TICKS_PER_MS - EPOCH_OFFSET_MS;
    }

    // The word as the library's boolean attributes (Vellis.BA_*), as the JDK's java.io has them.
    static int booleanAttributesOf(int word) {
        int set = Vellis.BA_EXISTS | ((word & DIRECTORY) != 0 ? Vellis.BA_DIRECTORY : Vellis.BA_REGULAR);
        return (word & HIDDEN) != 0 ? set | Vellis.BA_HIDDEN : set;
    }

    private static FileTime time(long ticks) {
        long seconds = Math.floorDiv(ticks, TICKS_PER_S) - EPOCH_OFFSET_S;
        return FileTime.from(Instant.ofEpochSecond(seconds, Math.floorMod(ticks, TICKS_PER_S) * 100));
    }

    @Override
    public FileTime lastModifiedTime() {
        return time(written);
    }

    @Override
    public FileTime lastAccessTime() {
        return time(accessed);
    }

    @Override
    public FileTime creationTime() {
        return time(created);
    }

    @Override
    public boolean isRegularFile() {
        return (word & (DIRECTORY | REPARSE_POINT)) == 0;
    }

    // A link to a directory is a link, as the JDK has it on Windows too.
    @Override
    public boolean isDirectory() {
        return (word & (DIRECTORY | REPARSE_POINT)) == DIRECTORY;
    }

    @Override
    public boolean isSymbolicLink() {
        return (word & REPARSE_POINT) != 0;
    }

    @Override
    public boolean isOther() {
        return false;
    }

    @Override
    public long size() {
        return size;
    }

    @Override
    public Object fileKey() {
        return null;
    }

    @Override
    public boolean isReadOnly() {
        return (word & READONLY) != 0;
    }

    @Override
    public boolean isHidden() {
        return (word & HIDDEN) != 0;
    }

    @Override
    public boolean isArchive() {
        return (word & ARCHIVE) != 0;
    }

    @Override
    public boolean isSystem() {
        return (word & SYSTEM) != 0;
    }

    // Files.readAttributes(path, "view:a,b" or "view:*"); the view is "basic" when not named.
    static Map<String, Object> byName(TxFileAttributes a, String attribute) {
        int colon = attribute.indexOf(':');
        String view = colon < 0 ? "basic" : attribute.substring(0, colon);
        String names = colon < 0 ? attribute : attribute.substring(colon + 1);
        if (!view.equals("basic") && !view.equals("dos")) {
            throw new UnsupportedOperationException("the attribute view \"" + view + "\" inside a transaction");
        }
        Map<String, Object> values = new LinkedHashMap<>();
        for (String name : names.split(",")) {
            if (name.equals("*")) {
                for (String n : BASIC) {
                    values.put(n, a.value(n));
                }
                if (view.equals("dos")) {
                    for (String n : DOS) {
                        values.put(n, a.value(n));
                    }
                }
            } else if (BASIC.contains(name) || (view.equals("dos") && DOS.contains(name))) {
                values.put(name, a.value(name));
            } else {
                throw new IllegalArgumentException("no attribute \"" + name + "\" in the view \"" + view + "\"");
            }
        }
        return values;
    }

    private Object value(String name) {
        return switch (name) {
            case "lastModifiedTime" -> time(written);
            case "lastAccessTime" -> time(accessed);
            case "creationTime" -> time(created);
            case "size" -> size;
            case "isRegularFile" -> isRegularFile();
            case "isDirectory" -> isDirectory();
            case "isSymbolicLink" -> isSymbolicLink();
            case "isOther" -> false;
            case "fileKey" -> null;
            case "readonly" -> isReadOnly();
            case "hidden" -> isHidden();
            case "system" -> isSystem();
            default -> isArchive();
        };
    }

    // The basic and DOS views of a path: reads take one record, each change is its own step in the
    // transaction. What the library cannot change inside a transaction is refused, never dropped.
    static final class View implements DosFileAttributeView {
        private final TxPath path;
        private final String name;
        private final boolean follow;

        View(TxPath path, String name, boolean follow) {
            this.path = path;
            this.name = name;
            this.follow = follow;
        }

        @Override
        public String name() {
            return name;
        }

        @Override
        public DosFileAttributes readAttributes() throws IOException {
            return TxFileSystemProvider.record(path, follow);
        }

        @Override
        public void setTimes(FileTime lastModifiedTime, FileTime lastAccessTime, FileTime createTime)
                throws IOException {
            if (lastAccessTime != null || createTime != null) {
                throw new UnsupportedOperationException("setting the time of the last access or of creation inside "
                        + "a transaction (the time of the last write can be set)");
            }
            if (lastModifiedTime != null) {
                TxFiles.setLastModifiedTime(path.getFileSystem().active(), path.unwrap(), lastModifiedTime);
            }
        }

        @Override
        public void setReadOnly(boolean value) throws IOException {
            TxFileTransaction tx = path.getFileSystem().active();
            java.io.File file = path.unwrap().toFile();
            Failures.clearLastError();
            if (!Vellis.INSTANCE.setPermission(tx, file, Vellis.ACCESS_WRITE, !value, true)) {
                throw Failures.failure(tx, "setting read-only", file, null, () -> Failures.missing(tx, file));
            }
        }

        @Override
        public void setHidden(boolean value) {
            throw refused("hidden");
        }

        @Override
        public void setSystem(boolean value) {
            throw refused("system");
        }

        @Override
        public void setArchive(boolean value) {
            throw refused("archive");
        }

        private static UnsupportedOperationException refused(String what) {
            return new UnsupportedOperationException("setting the " + what + " attribute inside a transaction");
        }

        // Files.setAttribute(path, "view:name", value).
        void set(String attribute, Object value) throws IOException {
            int colon = attribute.indexOf(':');
            String view = colon < 0 ? "basic" : attribute.substring(0, colon);
            String name = colon < 0 ? attribute : attribute.substring(colon + 1);
            if (!view.equals("basic") && !view.equals("dos")) {
                throw new UnsupportedOperationException("the attribute view \"" + view + "\" inside a transaction");
            }
            switch (name) {
                case "lastModifiedTime" -> setTimes((FileTime) value, null, null);
                case "lastAccessTime" -> setTimes(null, (FileTime) value, null);
                case "creationTime" -> setTimes(null, null, (FileTime) value);
                case "readonly" -> {
                    if (!view.equals("dos")) {
                        throw new IllegalArgumentException("no attribute \"" + name + "\" in the view \"basic\"");
                    }
                    setReadOnly((Boolean) value);
                }
                case "hidden", "system", "archive" -> throw refused(name);
                default -> throw new IllegalArgumentException("\"" + attribute + "\" cannot be set");
            }
        }
    }
}
