#!/usr/bin/env bash
# Builds the library and the jar, and runs the demo programs with the jar alone on the class path.
# Needs only g++, CMake and a JDK (installed when missing); $VELLIS_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
VELLIS_DEMO_ONLY=1 bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
cmake --build "$build" --target demo-run
