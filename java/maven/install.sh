#!/usr/bin/env bash
# Installs the artefacts that java/package.sh put in MAVEN_DIR into a local Maven repository with
# Maven's own install plugin, offline (java/maven/offline-settings.xml). Further arguments go to mvn,
# e.g. -Dmaven.repo.local=DIR; without it the repository is ~/.m2/repository.
#   install.sh MAVEN_DIR [mvn arguments]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
version=$(sed -n '0,/<version>/s:.*<version>\(.*\)</version>.*:\1:p' "$here/../pom.xml")
mvn -B -q -s "$here/offline-settings.xml" "$@" \
  org.apache.maven.plugins:maven-install-plugin:3.1.0:install-file \
  -Dfile="$dir/vellis-$version.jar" -DpomFile="$dir/vellis-$version.pom" \
  -Dsources="$dir/vellis-$version-sources.jar" -Djavadoc="$dir/vellis-$version-javadoc.jar"
echo "installed org.corvane:vellis:$version"
