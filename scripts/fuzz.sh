#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (the tree configured with -DVELLIS_FUZZ=ON, into
# build-fuzz/, or $VELLIS_FUZZ_BUILD_DIR) and
# runs each from its corpus fuzz/corpus/<target>/ for $VELLIS_FUZZ_SECONDS seconds (30 by default).
# A crash or a sanitizer report fails the run and leaves the input beside the build. New inputs go
# to a scratch folder; VELLIS_FUZZ_KEEP=1 merges the ones that add coverage into the kept corpus.
# Expects clang and its runtimes (.ci/packages, scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELLIS_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${VELLIS_FUZZ_SECONDS:-30}
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLIS_FUZZ=ON -DVELLIS_TESTS=OFF -DVELLIS_WINDOWS=OFF >/dev/null
cmake --build "$build" -j"${VELLIS_JOBS:-$(nproc)}" --target fuzz

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for binary in "$build"/fuzz/*_fuzz; do
  target=$(basename "$binary" _fuzz)
  corpus=fuzz/corpus/$target
  mkdir -p "$corpus" "$scratch/$target"
  case "$target" in
    record) max_len=4096 ;;
    *) max_len=1024 ;;
  esac
  echo "== fuzzing $target for ${seconds}s"
  # Under set -e and pipefail a failing pipeline would end the script before its status is read,
  # so the fuzzer's own status is taken on the spot; the filter finding no line is no failure.
  status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$build/$target-" "$scratch/$target" "$corpus" 2>&1 |
    grep -v -e '^#[0-9]*.*\(NEW\|REDUCE\|pulse\)' -e 'NEW_FUNC' -e '^vellis: damaged commit record kept as' -e '# Uses:' -e '^\s*$' || status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "fuzzing $target failed (status $status); the input is in $build/$target-*" >&2
    exit "$status"
  fi
  if [ "${VELLIS_FUZZ_KEEP:-0}" = 1 ]; then
    "$binary" -merge=1 -max_len="$max_len" "$corpus" "$scratch/$target" >/dev/null 2>&1
  fi
done
