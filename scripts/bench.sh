#!/usr/bin/env bash
# Builds everything and runs every benchmark; figures go to stdout. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
cmake --build "$build" --target bench
