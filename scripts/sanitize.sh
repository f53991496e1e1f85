#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer (into build-sanitize/, or
# $VELLIS_SANITIZE_BUILD_DIR) and runs the engine, Win32-layer and library tests there; the JUnit
# run's JVM gets the sanitizer runtime preloaded. Then the engine's concurrency and cross-process
# tests under ThreadSanitizer (build-tsan/, or $VELLIS_TSAN_BUILD_DIR). Any sanitizer report fails
# the run. Expects the packages of .ci/packages (scripts/setup.sh). The tests whose point is not
# memory safety, which the plain run (scripts/test.sh) has run, are left out: see docs/testing.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELLIS_SANITIZE_BUILD_DIR:-build-sanitize}
# The Windows DLLs and their Wine host carry no sanitizer, and no benchmark runs here.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIS_SANITIZE=address,undefined \
  -DVELLIS_WINDOWS=OFF -DVELLIS_BENCH=OFF >/dev/null
cmake --build "$build" -j"${VELLIS_JOBS:-$(nproc)}"

# The JVM catches SIGSEGV on purpose (null checks, safepoints), so the sanitizer must leave that
# signal alone; a crash still fails the test. The JVM's own allocations, freed by exit, are
# suppressed by module name. A small quarantine of freed blocks keeps the tests that watch the
# process's size for leaks meaningful.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitize/lsan.supp:print_suppressions=0"
asan="handle_segv=0:allow_user_segv_handler=1:detect_stack_use_after_return=0:strict_string_checks=1:quarantine_size_mb=16"

# The soak measures the process's size, which the sanitizers' own bookkeeping would swamp. The
# power-cut sweeps check what recovery leaves at hundreds of cuts, the plain run's work: one of
# them, the fullest scenario in quick mode, runs here for the recovery code's memory safety, and
# the crash sweeps (recovery in the test's own process) run whole. The crash-switch check reads
# the binaries, which the plain run has read.
sweeps='Scenarios/PowerCut(RecordFile)?\..*|PowerCutJournal\.TheFirstCommit.*'
ASAN_OPTIONS="$asan:detect_leaks=1" \
  ctest --test-dir "$build" --output-on-failure -j"${VELLIS_JOBS:-$(nproc)}" \
  -E "^(junit|junit-packaged|readme-example|nio-example|maven-consumer|soak|shipped-without-crash-switch|$sweeps)\$"
ASAN_OPTIONS="$asan:detect_leaks=1" VELLIS_SWEEP=quick \
  ctest --test-dir "$build" --output-on-failure -R '^Scenarios/PowerCut\.EveryCallOfTheCommitsLeavesAllOrNothing/Everything( |$)'

# A plain java process: the runtime must be loaded before anything else. The leak checker is off
# here: its tracer cannot walk every JVM (the child JVMs some tests start crash it), and this
# process's leaks are measured by the soak instead.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
runtime=$("$compiler" -print-file-name=libasan.so)
LD_PRELOAD="$runtime" ASAN_OPTIONS="$asan:detect_leaks=0" \
  ctest --test-dir "$build" --output-on-failure -j"${VELLIS_JOBS:-$(nproc)}" -R '^junit$'

# ThreadSanitizer, for what runs at once: group commit, the lock-free flag cache, the words of the
# shared page, the handle table, the diagnostics queue; and, in the processes of the cross-process
# tests, what each process does while the others run. Only the C++ test programs and their child
# processes run under it, never a JVM; its build has only them. Nothing is suppressed.
tsan=${VELLIS_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIS_SANITIZE=thread \
  -DVELLIS_WINDOWS=OFF -DVELLIS_BENCH=OFF >/dev/null
cmake --build "$tsan" -j"${VELLIS_JOBS:-$(nproc)}" --target engine_tests fault_tests winapi_tests
concurrent='Concurrency|Processes|LockTableTest|LockTableProcesses|FlagCache|StoppedCommitter|StatePage|ConflictsEnd|Lifecycle'
concurrent+='|Crash\.Recovery.*|Faults\.RecordsThatFindTheLogFull.*|HandleTable\..*|Diagnostics\..*'
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$tsan" --output-on-failure -j"${VELLIS_JOBS:-$(nproc)}" -R "^($concurrent)(\.| |$)"
