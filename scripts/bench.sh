#!/usr/bin/env bash
# Builds everything and runs every benchmark; figures go to stdout. Not part of the tests. Expects
# the packages of .ci/packages (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
cmake --build "$build" -j"${VELLIS_JOBS:-$(nproc)}" --target bench
