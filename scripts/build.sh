#!/usr/bin/env bash
# Configures and builds everything into build/ (or $VELLIS_BUILD_DIR), with $VELLIS_JOBS jobs (by
# default one per processor). VELLIS_DEMO_ONLY=1 builds the library, the jar and the demo alone,
# with nothing but g++, CMake and a JDK; arguments go to `cmake --build` (e.g. --target vellis).
# Installs nothing: scripts/setup.sh does that, once, for the command that calls this.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VELLIS_DEMO_ONLY:-0}" = 1 ]; then
  # The jar carries the Windows libraries too where mingw-w64 is there to build them.
  windows=OFF
  command -v i686-w64-mingw32-g++ >/dev/null && command -v x86_64-w64-mingw32-g++ >/dev/null && windows=ON
  options=(-DVELLIS_TESTS=OFF -DVELLIS_WINDOWS=$windows)
else
  options=(-DVELLIS_TESTS=ON)
fi
build=${VELLIS_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j"${VELLIS_JOBS:-$(nproc)}" "$@"
