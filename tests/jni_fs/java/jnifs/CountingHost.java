// A host for the path callbacks that counts their calls and refuses names beginning with
// "unresolvable", so tests see which files a native asked for.
package jnifs;

import java.io.File;

public final class CountingHost {
    public static int calls;

    public static String getAbsolutePathAsPlatformForm(File file) {
        calls++;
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
