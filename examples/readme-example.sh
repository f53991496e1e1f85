#!/usr/bin/env bash
# Checks that the README's first example is examples/src/FirstTransaction.java word for word, then
# compiles and runs it as the README says, with the jar alone: no library path.
#   readme-example.sh README.md FirstTransaction.java vellis.jar WORKDIR
set -euo pipefail
readme=$1 source=$2 jar=$3 work=$4
java_bin=${JAVA_HOME:+$JAVA_HOME/bin/}
rm -rf "$work" && mkdir -p "$work"
# The block after the line <!-- example: FirstTransaction.java -->.
awk '/<!-- example: FirstTransaction.java -->/ {on = 1; next} on && /^```java/ {inside = 1; next}
     inside && /^```/ {exit} inside {print}' "$readme" > "$work/FirstTransaction.java"
diff -u "$source" "$work/FirstTransaction.java" || { echo "the README's example differs from $source" >&2; exit 1; }
cd "$work"
"${java_bin}javac" -cp "$jar" FirstTransaction.java
"${java_bin}java" -cp "$jar:." FirstTransaction "$work/out"
"${java_bin}java" -cp "$jar:." FirstTransaction "$work/out"   # and again over what the first run left
