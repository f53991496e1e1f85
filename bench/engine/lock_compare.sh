#!/usr/bin/env bash
# Builds the lock benchmark against this tree's engine and against the engine of another revision
# (default: main), runs both in turns and prints the median of each case side by side.
# Usage: bench/engine/lock_compare.sh [REVISION] [ROUNDS] [COUNTS...] (the counts of locks to hold;
# an engine with a kernel lock per slot takes many minutes to take 100,000, so pass smaller ones).
set -euo pipefail
cd "$(dirname "$0")/../.."
rev=${1:-main}
rounds=${2:-3}
shift $(($# > 2 ? 2 : $#))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive "$rev" txfs | tar -x -C "$work"
build() {  # $1: engine source root, $2: output
  g++ -std=c++20 -O2 -g -I"$1/txfs/include" -I"$1/txfs/src" bench/engine/lock_bench.cpp "$1"/txfs/src/*.cpp \
    -lpthread -o "$2"
}
build "$work" "$work/before" &
build . "$work/after" &
wait
for i in $(seq "$rounds"); do
  "$work/before" "$@" | sed 's/^/before /' >>"$work/figures"
  "$work/after" "$@" | sed 's/^/after /' >>"$work/figures"
done
# The median of each case's rounds, before and after, and their ratio.
awk -v rev="$rev" '
  { side = $1; sub(/^[a-z]+ locks: /, ""); split($0, parts, ":"); name = parts[1]
    match(parts[2], /[0-9]+ ns/); ns = substr(parts[2], RSTART, RLENGTH - 3) + 0
    if (!(name in seen)) { seen[name] = 1; order[++n] = name }
    vals[side, name] = vals[side, name] " " ns }
  function median(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((k + 1) / 2)]
  }
  END {
    printf "%-52s %12s %12s %8s\n", "acquire and release of one lock (median)", rev, "this tree", "ratio"
    for (i = 1; i <= n; i++) {
      b = median(vals["before", order[i]]); a = median(vals["after", order[i]])
      printf "%-52s %9.0f ns %9.0f ns %7.1fx\n", order[i], b, a, b / a
    }
  }' "$work/figures"
