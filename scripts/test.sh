#!/usr/bin/env bash
# Installs what a fresh machine lacks, builds everything and runs every test; $VELLIS_JOBS sets
# the parallelism (one per processor). The crash and power-cut sweeps run quick (a sample of their
# points) unless VELLIS_SWEEP says otherwise; scripts/sweep.sh runs them in full.
set -euo pipefail
cd "$(dirname "$0")/.."
export VELLIS_SWEEP=${VELLIS_SWEEP:-quick}
bash scripts/setup.sh
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
ctest --test-dir "$build" --output-on-failure -j"${VELLIS_JOBS:-$(nproc)}" "$@"
bash scripts/sanitize.sh && bash scripts/fuzz.sh  # the tests under ASan/UBSan, then each fuzz target for a bounded time
