#!/usr/bin/env bash
# The engine's cost per commit beside the recipe, the device floor and SQLite, on the build folder's
# disk and on tmpfs, with system calls per operation counted by strace over a fixed number of them.
# Writes docs/cost.md and the README's table between its cost markers (VELLIS_COST_OUT names another
# file and leaves the README alone). VELLIS_BENCH_QUICK=1: a short pass, written to the build
# folder. VELLIS_COST_CPUS=0,1: the whole run pinned to those processors (taskset).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VELLIS_BUILD_DIR:-build}
quick=${VELLIS_BENCH_QUICK:-0}
if [ -n "${VELLIS_COST_OUT:-}" ]; then
  out=$VELLIS_COST_OUT readme=
elif [ "$quick" = 1 ]; then
  out=$build/cost-quick.md readme=
else
  out=docs/cost.md readme=README.md
fi
cpus=${VELLIS_COST_CPUS:-}
cmake --build "$build" -j"${VELLIS_JOBS:-4}" --target engine_cost_bench >/dev/null
bin=$build/bench/engine/engine_cost_bench
if [ "$quick" = 1 ]; then rounds=3 each=5 seconds=0.3 turns=1 n=10 nlarge=1; else rounds=21 each=10 seconds=0.6 turns=5 n=50 nlarge=3; fi
procs=(1 2 4 8)
disk=$(cd "$build" && mktemp -d "$PWD/cost.XXXXXX")
shm=$(mktemp -d /dev/shm/vellis-cost.XXXXXX)
tables=$(mktemp -d)
trap 'rm -rf "$disk" "$shm" "$tables"' EXIT

pinned() {
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
bench() {  # $1 folder (its engine state inside it), then the benchmark's arguments
  local dir=$1
  shift
  XDG_STATE_HOME=$dir/state pinned "$bin" "$@"
}
# Calls by name of N operations of a case, their folders made by a run that strace does not see.
# Each run has an engine state of its own: one left by an earlier run would make this one's start
# clean up after it, and the start is what the run of none must count the same.
traced() {  # $1 folder, $2 case, $3 N
  rm -rf "$1/c" "$1/traced"
  bench "$1" prepare "$1/c" "$2" "$3"
  XDG_STATE_HOME=$1/traced pinned strace -f -c -o "$1/trace" "$bin" count "$1/c" "$2" "$3"
  awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ {print $NF, $4}' "$1/trace"
}
# Calls by name per operation: N operations less none, so that start-up is left out; "total" too.
# A case of a thousand files counts fewer operations.
per_op() {  # $1 folder, $2 case
  local ops=$n
  case $2 in *1,000*) ops=$nlarge ;; esac
  traced "$1" "$2" 0 >"$1/none"
  traced "$1" "$2" $ops >"$1/some"
  rm -rf "$1/c"
  awk -v n=$ops 'NR == FNR {none[$1] = $2; next} {d = ($2 - none[$1]) / n; if (d > 0) printf "%s %.1f\n", $1, d}' \
    "$1/none" "$1/some" | sort -k2,2nr
}
callfile() { echo "$tables/calls.$(echo "$1" | tr -c 'a-zA-Z0-9\n' _)"; }
calls() {  # $1 case, $2 call name: per operation, as per_op counted them into callfile
  local f
  f=$(callfile "$1")
  if [ -f "$f" ]; then awk -v c="$2" '$1 == c {v = $2} END {printf "%.0f", v}' "$f"; fi
}
# The cell in column $3 (1 = the row's name) of the row named $2 of the Markdown table in file $1.
cell() {
  awk -F'|' -v row="$2" -v col="$3" '
    { name = $2; gsub(/^ +| +$/, "", name) }
    name == row { v = $(col + 1); gsub(/^ +| +$/, "", v); print v; exit }' "$1"
}

# Pages, this script's own among them, change no figure: only other changes make the revision local.
changed() { git diff --quiet HEAD -- . ':(exclude)*.md' 2>/dev/null || echo ' with local changes'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for where in disk shm; do
  dir=${!where}
  bench "$dir" latency "$dir/lat" "$rounds" "$each" >"$tables/$where.latency"
  bench "$dir" procs "$dir/procs" "$seconds" "$turns" "${procs[@]}" >"$tables/$where.procs"
done
if command -v strace >/dev/null; then
  while IFS= read -r kind; do
    per_op "$shm" "$kind" >"$(callfile "$kind")"
  done < <("$bin" cases)
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "# The cost of a commit"
  echo
  echo "Written by \`bench/engine/cost.sh\`; do not edit by hand. Each operation puts or replaces"
  echo "4 KiB files durably. The recipe is temporary file, fsync, rename, fsync of the folder, once"
  echo "per file; the first three rows are the device floor; SQLite (WAL, \`synchronous=FULL\`, a table"
  echo "of blobs, one row per file, one connection kept open) is a reference on the same file system."
  if ! grep -q '^SQLite' <("$bin" cases); then
    echo "This build has no SQLite rows: libsqlite3-dev was not installed when it was configured."
  fi
  echo "Medians of $rounds interleaved rounds of $each operations (of one for the 1,000-file rows), in a folder the process used before"
  echo "and in a folder new to the process (a fresh one per operation, made and synced before the"
  echo "round). A commit or SQLite is set against the recipe for the same files in the same kind of"
  echo "folder; below 1x is faster."
  echo
  echo "- When: $(date -u '+%Y-%m-%d %H:%M UTC'); revision $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(changed)"
  echo "- Pass: $([ "$quick" = 1 ] && echo 'quick (VELLIS_BENCH_QUICK=1): short, noisy' || echo full)"
  echo "- Machine: $(nproc) processors$([ -n "$cpus" ] && echo ", the run pinned to processors $cpus"), Linux $(uname -r), load $load_before before the run and $load_after after it"
  for where in disk shm; do
    echo
    echo "## $([ $where = disk ] && echo "On disk ($(df --output=fstype "$disk" | tail -1))" || echo "On tmpfs (no device)")"
    echo
    cat "$tables/$where.latency"
    echo
    echo "Processes at once, each committing in a folder of its own (the SQLite processes share one"
    echo "database), medians of $turns turn$([ "$turns" = 1 ] || echo s) of ${seconds} s that the kinds take in turn; a ratio is"
    echo "operations per second against the recipe's, above 1x is more:"
    echo
    cat "$tables/$where.procs"
  done
  if command -v strace >/dev/null; then
    echo
    echo "## System calls per operation (tmpfs)"
    echo
    echo "Counted by \`strace -f -c\` over $n operations ($nlarge of 1,000 files), less a run of none."
    echo
    echo "| operation | folder used before | folder new to the process |"
    echo "|---|---:|---:|"
    while IFS= read -r kind; do
      case $kind in *" (new folder)") continue ;; esac
      fresh=$(calls "$kind (new folder)" total)
      echo "| $kind | $(calls "$kind" total) | ${fresh} |"
    done < <("$bin" cases)
    echo
    echo "Where the one-file commit's calls go: its five most frequent calls beside the recipe's."
    echo
    echo "| call | commit, 1 new file | in a new folder | recipe, 1 new file |"
    echo "|---|---:|---:|---:|"
    for call in $(awk '$1 != "total" && k++ < 5 {print $1}' "$(callfile "commit, 1 new file")"); do
      echo "| \`$call\` | $(calls "commit, 1 new file" "$call") | $(calls "commit, 1 new file (new folder)" "$call") | $(calls "recipe, 1 new file" "$call") |"
    done
  fi
} >"$out.tmp"
mv "$out.tmp" "$out"
cat "$out"
echo "figures written to $out"

# The README's short table: the main ratios, between its markers.
if [ -n "$readme" ]; then
  top=${procs[${#procs[@]} - 1]}
  # Columns 3 and 5 of the latency table: against the recipe in a used folder and in a new one.
  ratio() { cell "$tables/$1.latency" "commit, 1 new file" "$2"; }
  block=$(
    echo "| One-file commit against the recipe ([all figures](docs/cost.md)) | on disk | on tmpfs |"
    echo "|---|---:|---:|"
    echo "| time, in a folder used before / new to the process | $(ratio disk 3) / $(ratio disk 5) | $(ratio shm 3) / $(ratio shm 5) |"
    echo "| $top processes at once, commits per second | $(cell "$tables/disk.procs" "$top" 4) | $(cell "$tables/shm.procs" "$top" 4) |"
    echo "| system calls, used / new folder (the recipe's), counted on tmpfs | | $(calls "commit, 1 new file" total) / $(calls "commit, 1 new file (new folder)" total) ($(calls "recipe, 1 new file" total)) |"
  )
  if grep -q '^<!-- cost: begin -->$' "$readme" && grep -q '^<!-- cost: end -->$' "$readme"; then
    block=$block awk '
      /^<!-- cost: begin -->$/ { print; print ENVIRON["block"]; skip = 1; next }
      /^<!-- cost: end -->$/ { skip = 0 }
      !skip' "$readme" >"$readme.tmp"
    mv "$readme.tmp" "$readme"
    echo "table written to $readme"
  else
    echo "$readme has no cost markers: its table is left alone" >&2
  fi
fi
