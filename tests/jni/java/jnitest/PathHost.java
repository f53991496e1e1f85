// A host whose platform-path callback answers what the test set, and notes the file it was given.
package jnitest;

import java.io.File;

public class PathHost {
    public static String answer;
    public static boolean throwing;
    public static File given;

    public static String getAbsolutePathAsPlatformForm(File file) {
        given = file;
        if (throwing) throw new IllegalArgumentException("callback refused");
        return answer;
    }
}
