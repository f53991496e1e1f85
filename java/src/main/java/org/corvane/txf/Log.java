// The library's log: what it does on its own, at DEBUG, so nothing shows unless asked for; and at
// WARNING what may lose the user's data; the engine's own reports at their levels.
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

    /** A report of the engine, at its level as {@link EngineLog} has it (1 to 3). */
    static void engine(int level, String message) {
        LOGGER.log(level == 1 ? System.Logger.Level.INFO
                : level == 2 ? System.Logger.Level.WARNING : System.Logger.Level.ERROR, message);
    }
}
