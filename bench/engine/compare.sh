#!/usr/bin/env bash
# Builds the shared-engine benchmark and the commit cases of the engine benchmark against this
# tree's engine and against the engine of an older revision (default: the parent of HEAD), then
# runs both in turns and prints their figures side by side.
# Usage: bench/engine/compare.sh [REVISION] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
rev=${1:-HEAD~1}
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive "$rev" txfs winapi | tar -x -C "$work"
build() {  # $1: engine source root, $2: output
  g++ -std=c++20 -O2 -g -I"$1/txfs/include" bench/engine/shared_bench.cpp "$1"/txfs/src/*.cpp -lpthread -o "$2"
  g++ -std=c++20 -O2 -g -I"$1/txfs/include" -I"$1/winapi/include" bench/engine/engine_bench.cpp \
    "$1"/txfs/src/*.cpp "$1"/winapi/src/*.cpp -lpthread -o "$2-commits"
}
build "$work" "$work/before" &
build . "$work/after" &
wait
for i in $(seq "$rounds"); do
  echo "== round $i: $rev"; "$work/before"; VELLIS_BENCH_CASES=commit "$work/before-commits"
  echo "== round $i: this tree"; "$work/after"; VELLIS_BENCH_CASES=commit "$work/after-commits"
done
