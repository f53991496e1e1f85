#!/usr/bin/env bash
# Runs the soak: run.sh JNI-CLEAN JAVA LIBRARY-DIR CLASS-PATH COUNT. It works in /dev/shm where
# there is one (the soak measures the process, not the disk), with a journal of its own, and fails
# on any JNI warning but the allowed one.
set -euo pipefail
clean=$1 java=$2 lib=$3 classpath=$4 count=$5
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
state=$(mktemp -d "$base/vellis-soak-state-XXXXXX")
trap 'rm -rf "$state"' EXIT
# A fixed, pre-touched heap: the resident size then shows the native side, not the heap's growth.
XDG_STATE_HOME=$state bash "$clean" "$java" -Xcheck:jni -Xms64m -Xmx64m -XX:+AlwaysPreTouch \
  -Djava.library.path="$lib" -cp "$classpath" Soak "$count" "$base" | grep -v -e '^WARNING in native method: JNI FindClass received a bad class descriptor' -e '^\s*at '
