#!/usr/bin/env bash
# The commit lock's hold and handoff (engine_handoff_bench) on the build folder's disk and on tmpfs,
# on every processor and pinned to two, for 2, 4 and 8 processes. Prints the figures only.
# VELLIS_HANDOFF_BASE=BINARY: an engine_handoff_bench of another build, run in turns with this
# one's so that both see the same load. VELLIS_HANDOFF_CPUS (default 0,1): the pinned set.
# VELLIS_BENCH_QUICK=1: one short turn each.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VELLIS_BUILD_DIR:-build}
cmake --build "$build" -j"${VELLIS_JOBS:-4}" --target engine_handoff_bench >/dev/null
bins=("$build/bench/engine/engine_handoff_bench")
if [ -n "${VELLIS_HANDOFF_BASE:-}" ]; then bins+=("$VELLIS_HANDOFF_BASE"); fi
if [ "${VELLIS_BENCH_QUICK:-0}" = 1 ]; then seconds=0.2 turns=1 rounds=1; else seconds=0.5 turns=3 rounds=3; fi
cpus=${VELLIS_HANDOFF_CPUS:-0,1}
disk=$(cd "$build" && mktemp -d "$PWD/handoff.XXXXXX")
shm=$(mktemp -d /dev/shm/vellis-handoff.XXXXXX)
trap 'rm -rf "$disk" "$shm"' EXIT

echo "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
for where in disk shm; do
  for pin in all "$cpus"; do
    for ((round = 1; round <= rounds; round++)); do
      for bin in "${bins[@]}"; do
        echo
        echo "$([ $where = disk ] && echo disk || echo tmpfs), processors: $pin, round $round: $bin"
        dir=$(mktemp -d "${!where}/run.XXXXXX")
        if [ "$pin" = all ]; then
          "$bin" "$dir" "$seconds" "$turns" 2 4 8
        else
          taskset -c "$pin" "$bin" "$dir" "$seconds" "$turns" 2 4 8
        fi
        rm -rf "$dir"
      done
    done
  done
done
