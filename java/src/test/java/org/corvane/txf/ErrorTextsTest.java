// One table of error codes and texts (winapi/win32-codes.txt): the Java side's names, codes and
// texts are the library's own, word for word.
package org.corvane.txf;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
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
        Map<Integer, String> layer = new HashMap<>();
        Map<String, Integer> names = new HashMap<>();
        Pattern line = Pattern.compile("(\\d+) (ERROR_\\w+|-) (.+)");
        for (String l : Files.readAllLines(Path.of(source, "winapi", "win32-codes.txt"))) {
            if (l.isEmpty() || l.startsWith("#")) {
                continue;
            }
            Matcher m = line.matcher(l);
            assertTrue(m.matches(), l);
            int code = Integer.parseInt(m.group(1));
            names.put(m.group(2), code);
            if (!m.group(3).contains("%")) {
                layer.put(code, m.group(3));
            }
        }
        assertEquals(layer, WindowsErrors.TEXTS);
        // Every code the Java side names is the table's code of that name.
        for (Field f : WindowsErrors.class.getDeclaredFields()) {
            if (f.getType() == int.class && Modifier.isStatic(f.getModifiers()) && f.getName().startsWith("ERROR_")) {
                assertEquals(names.get(f.getName()), f.getInt(null), f.getName());
            }
        }
        assertEquals("The path cannot be found. (Windows error 3)", WindowsErrors.describe(3));
        assertEquals("Windows error 99999", WindowsErrors.describe(99999));
    }
}
