#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
bash scripts/sanitize.sh && bash scripts/fuzz.sh  # the tests under ASan/UBSan, then each fuzz target for a bounded time
