#!/usr/bin/env bash
# Installs the artefacts that java/package.sh put in MAVEN_DIR into a local Maven repository with
# Maven's own install plugin, offline (java/maven/offline-settings.xml), then builds two small
# projects once (java/maven/prime with Maven's default plugin versions, java/maven/consumer with
# Debian's) so that the plugins a project needs are in that repository and a first `mvn -o` works.
# Further arguments go to mvn. The repository is -Dmaven.repo.local=DIR when given, else
# $HOME/.m2/repository: Maven's own default follows the password entry's home, not HOME.
#   install.sh MAVEN_DIR [mvn arguments]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
version=$(sed -n '0,/<version>/s:.*<version>\(.*\)</version>.*:\1:p' "$here/../pom.xml")
repo=""
for a in "$@"; do
  case "$a" in -Dmaven.repo.local=*) repo=${a#-Dmaven.repo.local=} ;; esac
done
args=("$@")
if [ -z "$repo" ]; then
  repo=${HOME:?HOME is not set}/.m2/repository
  args+=("-Dmaven.repo.local=$repo")
fi
# Batch mode with no colours: the output is read in logs, not only on terminals. Debian's Maven
# writes colour resets even so, which are taken out.
mvn=(mvn -B -q -Dstyle.color=never -s "$here/offline-settings.xml" "${args[@]}")
plain() { "${mvn[@]}" "$@" 2>&1 | sed 's/\x1b\[[0-9;]*m//g'; }
plain org.apache.maven.plugins:maven-install-plugin:3.1.0:install-file \
  -Dfile="$dir/vellis-$version.jar" -DpomFile="$dir/vellis-$version.pom" \
  -Dsources="$dir/vellis-$version-sources.jar" -Djavadoc="$dir/vellis-$version-javadoc.jar"

work=$(mktemp -d "${TMPDIR:-/tmp}/vellis-prime.XXXXXX")
trap 'rm -rf "$work"' EXIT
for project in prime consumer; do
  mkdir -p "$work/$project/src/main/java"
  cp "$here/$project/pom.xml" "$work/$project/"
  printf 'class Prime { org.corvane.txf.TxFileTransaction tx; }\n' > "$work/$project/src/main/java/Prime.java"
  (cd "$work/$project" && plain package)
done
echo "installed org.corvane:vellis:$version into $repo"
home=$(getent passwd "$(id -un)" | cut -d: -f6 || true)
if [ -n "$home" ] && [ "$repo" = "$HOME/.m2/repository" ] && [ "$home" != "$HOME" ]; then
  echo "note: HOME ($HOME) is not your home in the password entry ($home), which Maven uses by default;"
  echo "      build with -Dmaven.repo.local=$repo (or -Duser.home=$HOME)"
fi
