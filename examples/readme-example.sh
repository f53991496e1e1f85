#!/usr/bin/env bash
# Checks that a page's example is its source under examples/src/ word for word (the README's first
# one is FirstTransaction.java), then compiles and runs it as the page says, with the jar alone: no
# library path.
#   readme-example.sh README.md FirstTransaction.java vellis.jar WORKDIR
set -euo pipefail
readme=$1 source=$2 jar=$3 work=$4
java_bin=${JAVA_HOME:+$JAVA_HOME/bin/}
name=$(basename "$source" .java)
rm -rf "$work" && mkdir -p "$work"
# The block after the line <!-- example: NAME.java -->.
awk -v marker="<!-- example: $name.java -->" '$0 == marker {on = 1; next} on && /^```java/ {inside = 1; next}
     inside && /^```/ {exit} inside {print}' "$readme" > "$work/$name.java"
diff -u "$source" "$work/$name.java" || { echo "the example in $readme differs from $source" >&2; exit 1; }
cd "$work"
"${java_bin}javac" -cp "$jar" "$name.java"
"${java_bin}java" -cp "$jar:." "$name" "$work/out"
"${java_bin}java" -cp "$jar:." "$name" "$work/out"   # and again over what the first run left
