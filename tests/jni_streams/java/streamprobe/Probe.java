// Java stand-ins for the stream natives' tests: receivers with and without a descriptor field,
// path hosts that count, refuse or throw, a carrier that throws, and I/O through a descriptor.
package streamprobe;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

public final class Probe {
    private Probe() {}

    /** A receiver shaped like a JDK file stream: the natives fill its "fd". */
    public static final class Stream {
        public FileDescriptor fd = new FileDescriptor();
    }

    /** A receiver whose descriptor field is empty. */
    public static final class EmptyStream {
        public FileDescriptor fd = null;
    }

    /** A receiver without a descriptor field. */
    public static final class NoDescriptor {
        public int fd = 0;
    }

    /** Resolves paths as the library's own host does on POSIX, and counts the calls. */
    public static final class CountingHost {
        public static int calls;

        public static String getAbsolutePathAsPlatformForm(File file) {
            calls++;
            return file == null ? null : file.getAbsolutePath();
        }
    }

    /** A host whose callback throws. */
    public static final class ThrowingHost {
        public static String getAbsolutePathAsPlatformForm(File file) {
            throw new IllegalStateException("host refused " + file);
        }
    }

    /** A carrier whose handle getter throws. */
    public static final class ThrowingCarrier {
        public byte[] getTransactionHandle() {
            throw new IllegalStateException("carrier refused");
        }

        public int getLengthOfTransactionHandle() {
            return 4;
        }
    }

    /** Reads what is left through the descriptor, as the JDK's own input stream does. */
    public static String read(FileDescriptor fd) throws IOException {
        return new String(new FileInputStream(fd).readAllBytes(), StandardCharsets.UTF_8);
    }

    /** Writes through the descriptor, as the JDK's own output stream does. */
    public static void write(FileDescriptor fd, String text) throws IOException {
        new FileOutputStream(fd).write(text.getBytes(StandardCharsets.UTF_8));
    }

    /** Moves the descriptor's file position to the start, then writes. */
    public static void writeAtStart(FileDescriptor fd, String text) throws IOException {
        FileOutputStream out = new FileOutputStream(fd);
        out.getChannel().position(0);
        out.write(text.getBytes(StandardCharsets.UTF_8));
    }

    /** Closes the descriptor the way the JDK's streams close one they own. */
    public static void close(FileDescriptor fd) throws IOException {
        new FileInputStream(fd).close();
    }
}
