#!/usr/bin/env bash
# Times the query and listing rows of QueryListBench with this tree's library and with the library
# of an older revision, built from git in a temporary folder, in turns, and prints both side by
# side. Usage: before-after.sh JAVA LIBDIR BENCHJAR. VELLIS_BENCH_BEFORE names the older revision
# (default: where this branch left main); VELLIS_BENCH_ROUNDS the turns (default 3, 1 when quick).
set -euo pipefail
java=$1 lib=$2 benchjar=$3
rev=${VELLIS_BENCH_BEFORE:-$(git merge-base HEAD main 2>/dev/null || true)}
if [[ -z "$rev" || "$(git rev-parse "$rev")" == "$(git rev-parse HEAD)" ]]; then
  echo "before/after: no older revision to compare with; set VELLIS_BENCH_BEFORE=<revision>"
  exit 0
fi
rounds=${VELLIS_BENCH_ROUNDS:-$([[ "${VELLIS_BENCH_QUICK:-}" == 1 ]] && echo 1 || echo 3)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git archive "$rev" | tar -x -C "$work/src"
echo "before/after: building $(git rev-parse --short "$rev") in $work ..."
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" --target Vellis vellis -j"${VELLIS_JOBS:-$(nproc)}" >/dev/null
run() {  # $1: library folder, $2: output
  "$java" -Dbench.tsv=1 -Djava.library.path="$1" -cp "$1/vellis.jar:$benchjar" QueryListBench >>"$2"
}
for i in $(seq "$rounds"); do
  run "$work/build/lib" "$work/before.tsv"
  run "$lib" "$work/after.tsv"
done
# Each case's median over the turns, for each tree; the baseline is the java.io/java.nio side.
awk -F'\t' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((n + 1) / 2)]
  }
  FNR == 1 { tree = (FILENAME ~ /before/) ? "before" : "after" }
  {
    if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1; goal[$1] = $4 }
    v[tree, $1] = v[tree, $1] " " $2
    b[tree, $1] = b[tree, $1] " " $3
  }
  END {
    printf "queries and listings before (%s) and after, ns per call or entry, medians of %d turns\n", rev, turns
    printf "%-58s %10s %10s %10s %8s %8s  %s\n", "case", "before", "after", "baseline", "before", "after", "goal"
    for (i = 1; i <= count; i++) {
      c = order[i]
      vb = median(v["before", c]); va = median(v["after", c])
      bb = median(b["before", c]); ba = median(b["after", c])
      printf "%-58s %10.1f %10.1f %10.1f %7.2fx %7.2fx  %s\n", c, vb, va, ba, vb / bb, va / ba, goal[c]
    }
  }' rev="$(git rev-parse --short "$rev")" turns="$rounds" "$work/before.tsv" "$work/after.tsv"
