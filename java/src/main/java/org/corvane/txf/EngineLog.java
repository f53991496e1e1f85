// What the engine under the native library reports on its own (a journal it refuses, a commit
// record it sets aside), carried into the library's System.Logger by a thread of its own.
// SPDX-License-Identifier: Apache-2.0
package org.corvane.txf;

final class EngineLog {
    private EngineLog() {}

    /**
     * From the library's load on: the engine may report from any thread, under its own locks or
     * with no JVM attached, so it only queues, and this daemon thread takes each report out and
     * logs it. Where the platform has no engine (Windows), nothing starts.
     */
    static void start() {
        try {
            if (!listen()) {
                return;
            }
        } catch (UnsatisfiedLinkError e) {
            // A native library of a build before this class: its engine writes to standard error.
            return;
        }
        Thread carrier = new Thread(EngineLog::carry, "vellis-engine-log");
        carrier.setDaemon(true);
        carrier.start();
    }

    private static void carry() {
        String[] text = new String[1];
        while (true) {
            int level;
            try {
                level = next(text);
            } catch (OutOfMemoryError e) {
                level = 0;
            }
            if (level == 0) {
                // No memory for its text just now; a moment later there may be.
                try {
                    Thread.sleep(10);
                } catch (InterruptedException e) {
                    return;
                }
                continue;
            }
            try {
                // Worded as standard error had it, so a line a user looks for reads the same.
                Log.engine(level, "vellis: " + text[0]);
            } catch (RuntimeException e) {
                // A logger that throws loses this report, not the ones after it.
            }
        }
    }

    /** Whether the platform has an engine whose reports are now held for {@link #next}. */
    private static native boolean listen();

    /**
     * Waits for the engine's next report.
     *
     * @param text receives its text in text[0]
     * @return its level, 1 information, 2 warning, 3 error; 0 when none could be handed over
     */
    private static native int next(String[] text);
}
