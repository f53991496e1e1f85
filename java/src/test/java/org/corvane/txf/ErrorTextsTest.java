// One table of error texts: the Java side's texts are the library's own, word for word.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

class ErrorTextsTest {
    @Test
    void javaTextsAreTheLayersTexts() throws Exception {
        String source = System.getProperty("vellis.source.dir");
        assumeTrue(source != null, "no source tree given");
        String table = Files.readString(Path.of(source, "winapi", "src", "messages.cpp"));
        Map<Integer, String> layer = new HashMap<>();
        Matcher m = Pattern.compile("\\{(\\d+), \"((?:[^\"\\\\]|\\\\.)*)\"\\}").matcher(table);
        while (m.find()) {
            if (!m.group(2).contains("%")) {
                layer.put(Integer.parseInt(m.group(1)), m.group(2));
            }
        }
        assertEquals(layer, WindowsErrors.TEXTS);
        assertEquals("The path cannot be found. (Windows error 3)", WindowsErrors.describe(3));
        assertEquals("Windows error 99999", WindowsErrors.describe(99999));
    }
}
