#!/usr/bin/env bash
# Builds the library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
cmake --build "$build" --target demo-run
