#!/usr/bin/env bash
# Runs ScaleBench and writes what it prints to docs/scale.md, after a heading that says when and
# on what it ran; a quick pass (VELLIS_BENCH_QUICK=1) prints only. Usage: run.sh JAVA LIBDIR CLASSPATH.
set -euo pipefail
java=$1 lib=$2 classpath=$3
cd "$(dirname "$0")/../.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The build folder lies on the file system users' trees usually are on; /tmp may be a RAM disk.
"$java" -Djava.library.path="$lib" -Dbench.dir="$lib/.." -cp "$classpath" ScaleBench | tee "$out"
[[ "${VELLIS_BENCH_QUICK:-}" == 1 ]] && exit 0
{
  echo "# Cost of a transaction by its size"
  echo
  echo "Written by \`bench/scale/run.sh\` (\`cmake --build build --target bench-scale\`); not edited by hand."
  echo "Run of $(date -u +%Y-%m-%d) at $(git rev-parse --short HEAD), $(nproc) processors, $(uname -sr),"
  echo "in a folder on $(df -T "$lib" | awk 'NR == 2 { print $2 }')."
  echo
  cat "$out"
  cat <<'LIMITS'
## Limits that come with size

- Descriptors: a transaction holds one descriptor for each folder it stages in, never one per
  staged name; the process keeps at most 256 of them, and takes none once the program holds half
  of its descriptor limit (further folders are opened again by name, and checked, at each use).
  A transaction of 100,000 new files in one existing folder commits, and rolls back, at the
  default limit of 1,024 (`tests/engine/scale_test.cpp`).
- Memory: the transaction's tables (its view, its operations, what it staged and locked) stay in
  memory until it ends; the table above gives the process's resident growth per held entry.
- The commit record grows with the transaction (45 bytes per operation and its paths); one that
  does not fit a place of the process's commit log is written to a file of its own.
- Each staged file is fsynced once at commit, so a commit of n new or changed files costs n
  fsyncs, as writing them durably without a transaction would.
LIMITS
} >docs/scale.md
echo "written: docs/scale.md"
