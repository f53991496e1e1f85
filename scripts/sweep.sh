#!/usr/bin/env bash
# Builds the engine's crash and power-cut tests and runs their sweeps in full: a crash, and a power
# cut, after every point of every scenario (VELLIS_SWEEP=full; scripts/test.sh runs them quick).
# Arguments go to ctest after the list of sweeps; a -R of one's own replaces it (e.g. -R Everything).
# Installs nothing (scripts/setup.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target engine_tests powercut_tests powercut_journal_tests
build=${VELLIS_BUILD_DIR:-build}
# The tests that sweep over a commit's points; scripts/sanitize.sh skips the power-cut ones.
sweeps='^(Scenarios/PowerCut(RecordFile)?\.|PowerCutJournal\.TheFirstCommit|Records/CrashEveryPoint\.|Crash\.RandomTransactions)'
VELLIS_SWEEP=full ctest --test-dir "$build" --output-on-failure -j"${VELLIS_JOBS:-$(nproc)}" -R "$sweeps" "$@"
