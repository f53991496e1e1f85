// The library's log: what it does on its own, at DEBUG, so nothing shows unless asked for; and at
// WARNING what may lose the user's data.
package org.corvane.txf;

import java.util.function.Supplier;

final class Log {
    private static final System.Logger LOGGER = System.getLogger("org.corvane.txf");

    private Log() {}

    static void debug(Supplier<String> message) {
        LOGGER.log(System.Logger.Level.DEBUG, message);
    }

    static void warning(Supplier<String> message) {
        LOGGER.log(System.Logger.Level.WARNING, message);
    }
}
