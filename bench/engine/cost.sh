#!/usr/bin/env bash
# The engine's cost per commit beside the recipe and the device floor, on the build folder's disk
# and on tmpfs, with system calls per operation counted by strace over a fixed number of them;
# writes docs/cost.md (VELLIS_COST_OUT names another file). VELLIS_BENCH_QUICK=1: a short pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VELLIS_BUILD_DIR:-build}
out=${VELLIS_COST_OUT:-docs/cost.md}
cmake --build "$build" -j"${VELLIS_JOBS:-4}" --target engine_cost_bench >/dev/null
bin=$build/bench/engine/engine_cost_bench
quick=${VELLIS_BENCH_QUICK:-0}
rounds=$([ "$quick" = 1 ] && echo 5 || echo 21)
seconds=$([ "$quick" = 1 ] && echo 0.5 || echo 3)
disk=$(mktemp -d "$PWD/$build/cost.XXXXXX")
shm=$(mktemp -d /dev/shm/vellis-cost.XXXXXX)
trap 'rm -rf "$disk" "$shm"' EXIT
# System calls of N operations less those of none: what one costs, start-up left out.
calls() {  # $1 folder, $2 kind
  local n=50 with without
  with=$(XDG_STATE_HOME=$1/state strace -f -c -o /dev/stdout "$bin" count "$1/c" "$2" $n | awk '/ total$/ {print $4}')
  without=$(XDG_STATE_HOME=$1/state strace -f -c -o /dev/stdout "$bin" count "$1/c" "$2" 0 | awk '/ total$/ {print $4}')
  rm -rf "$1/c"
  echo $(((with - without) / n))
}
{
  echo "# The cost of a commit"
  echo
  echo "Written by \`bench/engine/cost.sh\`; do not edit by hand. Each operation puts or replaces"
  echo "4 KiB files durably; the recipe is temporary file, fsync, rename, fsync of the folder; the"
  echo "first three rows are the device floor. Medians of $rounds interleaved rounds, in a folder"
  echo "the process used before."
  echo
  echo "- When: $(date -u '+%Y-%m-%d %H:%M UTC'); revision $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' with local changes')"
  echo "- Machine: $(nproc) processors, Linux $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
  for where in disk shm; do
    dir=${!where}
    echo
    echo "## $([ $where = disk ] && echo "On disk ($(stat -f -c %T "$dir"))" || echo "On tmpfs (no device)")"
    echo
    XDG_STATE_HOME=$dir/state "$bin" latency "$dir/lat" "$rounds" 10
    echo
    XDG_STATE_HOME=$dir/state "$bin" procs "$dir/procs" "$seconds" 1 8
  done
  if command -v strace >/dev/null; then
    echo
    echo "## System calls per operation (tmpfs)"
    echo
    echo "| operation | calls |"
    echo "|---|---:|"
    for kind in "recipe, 1 new file" "commit, 1 new file" "commit, 10 new files" "recipe, 1 file overwritten" \
      "commit, 1 file overwritten"; do
      echo "| $kind | $(calls "$shm" "$kind") |"
    done
  fi
} | tee "$out.tmp"
mv "$out.tmp" "$out"
echo "figures written to $out"
