#!/usr/bin/env bash
# Builds everything and runs every benchmark; figures go to stdout and, with the machine and the
# revision they were measured on, to docs/benchmark-figures.md (VELLIS_BENCH_OUT names another
# file). Not part of the tests. Expects the packages of .ci/packages (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${VELLIS_BUILD_DIR:-build}
out=${VELLIS_BENCH_OUT:-docs/benchmark-figures.md}
log=$(mktemp "${TMPDIR:-/tmp}/vellis-bench.XXXXXX")
trap 'rm -f "$log"' EXIT
# One benchmark at a time: side by side they would measure each other, and mix their lines.
cmake --build "$build" -j1 --target bench 2>&1 | tee "$log"
{
  echo "# Benchmark figures"
  echo
  echo "Written by \`scripts/bench.sh\`; do not edit by hand ([benchmarks.md](benchmarks.md) says what"
  echo "each figure measures). Each figure stands next to its baseline; ratios below 1 are faster."
  echo
  echo "- When: $(date -u '+%Y-%m-%d %H:%M UTC'); revision $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' with local changes')"
  echo "- Pass: $([ "${VELLIS_BENCH_QUICK:-0}" = 1 ] && echo 'quick (VELLIS_BENCH_QUICK=1): short, noisy' || echo full)"
  echo "- Machine: $(nproc) processors ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), Linux $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- File system of the build folder: $(stat -f -c %T "$build")"
  echo
  echo '```'
  # The build tool's own lines are not figures.
  grep -v -E '^\[ *[0-9]+%\]|^(Built target|Scanning|Consolidate|gmake|make)' "$log" || true
  echo '```'
} > "$out.tmp"
mv "$out.tmp" "$out"
echo "figures written to $out"
VELLIS_BUILD_DIR=$build bash bench/engine/cost.sh
