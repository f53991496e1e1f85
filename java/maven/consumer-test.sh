#!/usr/bin/env bash
# Maven projects of a few lines that depend on org.corvane:vellis: installs the built artefacts
# into a repository of the test's own, builds each project (the README's first example) against the
# coordinates offline on its first run, and runs it with the installed jar alone on the class path.
#   consumer-test.sh MAVEN_DIR EXAMPLE.java WORKDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
artefacts=$1 example=$2 work=$3
java_bin=${JAVA_HOME:+$JAVA_HOME/bin/}
rm -rf "$work" && mkdir -p "$work"
repo=$work/repository
bash "$here/install.sh" "$artefacts" -Dmaven.repo.local="$repo"
version=$(sed -n '0,/<version>/s:.*<version>\(.*\)</version>.*:\1:p' "$here/../pom.xml")
for kind in "" -sources -javadoc; do
  test -f "$repo/org/corvane/vellis/$version/vellis-$version$kind.jar"
done
# A first build of one's own project, offline and with no settings: with Maven's default plugin
# versions (prime/) and with Debian's (consumer/), each as the README's first example.
for project in prime consumer; do
  mkdir -p "$work/$project/src/main/java"
  cp "$here/$project/pom.xml" "$work/$project/"
  cp "$example" "$work/$project/src/main/java/"
  (cd "$work/$project" && mvn -B -q -o -Dmaven.repo.local="$repo" package)
  "${java_bin}java" -cp "$repo/org/corvane/vellis/$version/vellis-$version.jar:$work/$project/target/classes" \
    FirstTransaction "$work/out-$project"
done
