// The engine's diagnostics held for the library to fetch (VellisListenDiagnostics,
// VellisNextDiagnostic), so that they reach Java's logger and not standard error.
// SPDX-License-Identifier: Apache-2.0
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "internal.h"
#include "txfs/txfs.h"

namespace {

struct Diagnostic {
    DWORD level;
    std::string text;
};

// A report comes from any thread, possibly one holding the engine's locks or one with no JVM, so
// the sink only queues; the library's own thread takes each one out and hands it to Java.
struct Queue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Diagnostic> held;
    bool closed = false;  // the process is exiting: nobody is left to fetch
};

Queue& queue() {
    static Queue* q = new Queue;  // never destroyed: the fetching thread waits on it through exit
    return *q;
}

// Past this many unfetched (a logger that stopped taking them), a report goes where it would
// with no sink, rather than growing without bound or being lost.
constexpr size_t kMostHeld = 1000;

void toStandardError(const std::string& text) { fprintf(stderr, "vellis: %s\n", text.c_str()); }

DWORD levelOf(txfs::Level level) {
    switch (level) {
        case txfs::Level::Info:
            return VELLIS_DIAGNOSTIC_INFO;
        case txfs::Level::Warning:
            return VELLIS_DIAGNOSTIC_WARNING;
        case txfs::Level::Error:
            return VELLIS_DIAGNOSTIC_ERROR;
    }
    return VELLIS_DIAGNOSTIC_ERROR;
}

void hold(txfs::Level level, const char* message) {
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!q.closed && q.held.size() < kMostHeld) {
            q.held.push_back({levelOf(level), message});
            q.arrived.notify_one();
            return;
        }
    }
    toStandardError(message);
}

// What nobody fetched before exit, and all that is said after, goes to standard error.
void flushAtExit() {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.closed = true;
    for (const Diagnostic& d : q.held) toStandardError(d.text);
    q.held.clear();
}

}  // namespace

extern "C" BOOL VellisListenDiagnostics(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(flushAtExit);
        txfs::setDiagnosticSink(hold);
    });
    return TRUE;
}

extern "C" DWORD VellisNextDiagnostic(LPWSTR buffer, DWORD size, LPDWORD length) {
    Queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.arrived.wait(lock, [&] { return !q.held.empty(); });
    std::u16string text = winapi::utf8ToUtf16(q.held.front().text);
    *length = static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr || size < *length) return 0;  // stays first in line for a larger buffer
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    DWORD level = q.held.front().level;
    q.held.pop_front();
    return level;
}
