// A host with the File callback alone: the String form that exclusive creation asks for is missing.
package jnifs;

import java.io.File;

public final class FileOnlyHost {
    public static String getAbsolutePathAsPlatformForm(File file) {
        return file == null ? null : file.getAbsolutePath();
    }
}
