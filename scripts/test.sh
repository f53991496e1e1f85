#!/usr/bin/env bash
# Builds everything and runs every test; $VELLIS_JOBS sets the parallelism (one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
ctest --test-dir "$build" --output-on-failure -j"${VELLIS_JOBS:-$(nproc)}" "$@"
bash scripts/sanitize.sh && bash scripts/fuzz.sh  # the tests under ASan/UBSan, then each fuzz target for a bounded time
