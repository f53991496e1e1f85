// Prints the JNI export name of every native method declared in the classes of the given jars,
// one a line, so the library checks follow the Java declarations as they grow.
import java.io.File;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

public final class ListNatives {
    public static void main(String[] args) throws Exception {
        URL[] urls = new URL[args.length];
        for (int i = 0; i < args.length; i++) urls[i] = new File(args[i]).toURI().toURL();
        List<String> names = new ArrayList<>();
        try (URLClassLoader loader = new URLClassLoader(urls, ListNatives.class.getClassLoader())) {
            for (String jar : args) {
                try (JarFile file = new JarFile(jar)) {
                    for (Enumeration<JarEntry> e = file.entries(); e.hasMoreElements();) {
                        String entry = e.nextElement().getName();
                        if (!entry.endsWith(".class")) continue;
                        String binary = entry.substring(0, entry.length() - 6).replace('/', '.');
                        // Not initialised: the library is not loaded to read declarations.
                        names.addAll(natives(Class.forName(binary, false, loader)));
                    }
                }
            }
        }
        Collections.sort(names);
        names.forEach(System.out::println);
    }

    private static List<String> natives(Class<?> c) {
        Map<String, Integer> count = new HashMap<>();
        for (Method m : c.getDeclaredMethods()) {
            if (Modifier.isNative(m.getModifiers())) count.merge(m.getName(), 1, Integer::sum);
        }
        List<String> out = new ArrayList<>();
        for (Method m : c.getDeclaredMethods()) {
            if (!Modifier.isNative(m.getModifiers())) continue;
            String name = "Java_" + mangle(c.getName().replace('.', '/')) + "_" + mangle(m.getName());
            // An overloaded native is found by its long name, which adds the argument types.
            if (count.get(m.getName()) > 1) {
                StringBuilder sig = new StringBuilder();
                for (Class<?> p : m.getParameterTypes()) sig.append(descriptor(p));
                name += "__" + mangle(sig.toString());
            }
            out.add(name);
        }
        return out;
    }

    private static String descriptor(Class<?> p) {
        if (p.isArray()) return p.getName().replace('.', '/');
        if (!p.isPrimitive()) return "L" + p.getName().replace('.', '/') + ";";
        return switch (p.getName()) {
            case "int" -> "I"; case "long" -> "J"; case "boolean" -> "Z"; case "byte" -> "B";
            case "char" -> "C"; case "short" -> "S"; case "float" -> "F"; case "double" -> "D";
            default -> "V";
        };
    }

    // The JNI name escapes: '/' becomes '_', and '_', ';', '[' and non-ASCII characters are escaped.
    private static String mangle(String s) {
        StringBuilder b = new StringBuilder();
        for (char ch : s.toCharArray()) {
            if (ch == '/') b.append('_');
            else if (ch == '_') b.append("_1");
            else if (ch == ';') b.append("_2");
            else if (ch == '[') b.append("_3");
            else if (ch < 128 && Character.isLetterOrDigit(ch)) b.append(ch);
            else b.append(String.format("_0%04x", (int) ch));
        }
        return b.toString();
    }
}
