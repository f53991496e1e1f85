#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (the tree configured with -DVELLIS_FUZZ=ON, into
# build-fuzz/, or $VELLIS_FUZZ_BUILD_DIR) and runs each from its corpus fuzz/corpus/<target>/ for
# $VELLIS_FUZZ_SECONDS seconds (30 by default), $VELLIS_JOBS of them at a time.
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

max_len_of() {
  case "$1" in
    record) echo 4096 ;;
    *) echo 1024 ;;
  esac
}

# One target for the time given; its report goes to $scratch/<target>.log, its status to
# $scratch/<target>.status. Under set -e and pipefail a failing pipeline would end the script before
# its status is read, so the fuzzer's own status is taken on the spot; the filter finding no line is
# no failure.
fuzz_one() {
  local binary=$1 target=$2 status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_of "$target")" \
    -print_final_stats=1 -artifact_prefix="$build/$target-" "$scratch/$target" "fuzz/corpus/$target" 2>&1 |
    grep -v -e '^#[0-9]*.*\(NEW\|REDUCE\|pulse\)' -e 'NEW_FUNC' -e '^vellis: damaged commit record kept as' -e '# Uses:' -e '^\s*$' || status=${PIPESTATUS[0]}
  echo "$status" > "$scratch/$target.status"
}

# Each target is one process on one processor, so $VELLIS_JOBS of them run side by side, each for
# its full time; their reports are shown one after another, in name order, once all have ended.
parallel=${VELLIS_JOBS:-$(nproc)}
targets=()
for binary in "$build"/fuzz/*_fuzz; do
  target=$(basename "$binary" _fuzz)
  targets+=("$target")
  mkdir -p "fuzz/corpus/$target" "$scratch/$target"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$binary" "$target" > "$scratch/$target.log" 2>&1 &
done
wait
failed=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds}s"
  cat "$scratch/$target.log"
  status=$(cat "$scratch/$target.status" 2>/dev/null || echo 1)
  if [ "$status" -ne 0 ]; then
    echo "fuzzing $target failed (status $status); the input is in $build/$target-*" >&2
    [ "$failed" -ne 0 ] || failed=$status
  fi
done
[ "$failed" -eq 0 ] || exit "$failed"
if [ "${VELLIS_FUZZ_KEEP:-0}" = 1 ]; then
  for target in "${targets[@]}"; do
    "$build/fuzz/${target}_fuzz" -merge=1 -max_len="$(max_len_of "$target")" "fuzz/corpus/$target" "$scratch/$target" \
      >/dev/null 2>&1
  done
fi
