#!/usr/bin/env bash
# Runs a command that hosts a JVM under -Xcheck:jni and fails when the JVM reported any JNI
# warning other than "bad class descriptor" (the library hands FindClass descriptor-form names).
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
bad=$(grep -E 'WARNING in native method|WARNING: JNI|FATAL ERROR in native method' "$log" \
  | grep -v 'bad class descriptor')
if [ -n "$bad" ]; then
  echo "JNI check failed: the JVM reported:" >&2
  echo "$bad" >&2
  exit 1
fi
exit "$status"
