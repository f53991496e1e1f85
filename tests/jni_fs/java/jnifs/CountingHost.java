// A host for the path callbacks that counts their calls, refuses names beginning with
// "unresolvable" and throws for names beginning with "throwing", so tests see what a native asked.
package jnifs;

import java.io.File;

public final class CountingHost {
    public static int calls;

    public static String getAbsolutePathAsPlatformForm(File file) {
        calls++;
        if (file != null && file.getName().startsWith("throwing")) {
            throw new IllegalStateException("no path for " + file.getName());
        }
        if (file == null || file.getName().startsWith("unresolvable")) {
            return null;
        }
        return file.getAbsolutePath();
    }

    public static String getAbsolutePathAsPlatformForm(String path) {
        calls++;
        return path == null ? null : getAbsolutePathAsPlatformForm(new File(path));
    }
}
