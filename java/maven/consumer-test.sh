#!/usr/bin/env bash
# A Maven project of a few lines that depends on org.corvane:vellis: installs the built artefacts
# into a repository of the test's own, builds the project (the README's first example) against the
# coordinates with no network, and runs it with the installed jar alone on the class path.
#   consumer-test.sh MAVEN_DIR EXAMPLE.java WORKDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
artefacts=$1 example=$2 work=$3
java_bin=${JAVA_HOME:+$JAVA_HOME/bin/}
rm -rf "$work" && mkdir -p "$work/project/src/main/java"
repo=$work/repository
bash "$here/install.sh" "$artefacts" -Dmaven.repo.local="$repo"
version=$(sed -n '0,/<version>/s:.*<version>\(.*\)</version>.*:\1:p' "$here/../pom.xml")
for kind in "" -sources -javadoc; do
  test -f "$repo/org/corvane/vellis/$version/vellis-$version$kind.jar"
done
cp "$here/consumer/pom.xml" "$work/project/"
cp "$example" "$work/project/src/main/java/"
cd "$work/project"
mvn -B -q -s "$here/offline-settings.xml" -Dmaven.repo.local="$repo" package
# Everything is in the test's repository now: the same build runs in Maven's offline mode.
mvn -B -q -o -s "$here/offline-settings.xml" -Dmaven.repo.local="$repo" package
"${java_bin}java" -cp "$repo/org/corvane/vellis/$version/vellis-$version.jar:target/classes" FirstTransaction "$work/out"
