// The engine's one voice: reports go to the sink the library set, or to standard error.
// SPDX-License-Identifier: Apache-2.0
#include "diagnostics.h"

#include <atomic>
#include <cstdio>

namespace txfs {

namespace {
// Atomic, not guarded: a report may come from a thread that holds any of the engine's locks, or
// during exit, so taking a lock here would add an edge to the lock order for nothing.
std::atomic<DiagnosticSink> sink{nullptr};
}  // namespace

void setDiagnosticSink(DiagnosticSink s) { sink.store(s, std::memory_order_release); }

void report(Level level, const std::string& message) {
    if (DiagnosticSink s = sink.load(std::memory_order_acquire)) {
        s(level, message.c_str());
        return;
    }
    fprintf(stderr, "vellis: %s\n", message.c_str());
}

}  // namespace txfs
