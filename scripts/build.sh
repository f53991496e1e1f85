#!/usr/bin/env bash
# Configures and builds everything into build/ (or $VELLIS_BUILD_DIR), with $VELLIS_JOBS jobs (by
# default one per processor). VELLIS_DEMO_ONLY=1 builds the library, the jar and the demo alone,
# with nothing but g++, CMake and a JDK; arguments go to `cmake --build` (e.g. --target vellis).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VELLIS_DEMO_ONLY:-0}" = 1 ]; then
  bash scripts/setup.sh cmake g++ make openjdk-17-jdk-headless
  tests=OFF
else
  bash scripts/setup.sh
  tests=ON
fi
build=${VELLIS_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIS_TESTS=$tests >/dev/null
cmake --build "$build" -j"${VELLIS_JOBS:-$(nproc)}" "$@"
