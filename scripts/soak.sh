#!/usr/bin/env bash
# Builds everything and runs the full soak: 100,000 transactions (or the count given) in one JVM,
# printing the descriptors, resident memory and JNI references at its start, middle and end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
java=$(sed -n 's/^Java_JAVA_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
bash tests/soak/run.sh cmake/jni-clean.sh "$java" "$build/lib" "$build/tests/soak/soak.jar:$build/lib/vellis.jar" "${1:-100000}"
