#!/usr/bin/env bash
# Builds vellis.jar and its Maven artefacts with the JDK's own tools alone (javac, jar, javadoc):
# no C++ tool chain, given native libraries already built.
#
#   bash java/package.sh --natives DIR --jar OUT/vellis.jar [--maven-dir OUT/maven]
#
# DIR holds one folder per system, named os-arch as the loader looks for them (linux-x86_64,
# windows-x86, windows-x86_64), each with the library file (libVellis.so, Vellis.dll). The Maven
# folder receives vellis-V.jar, vellis-V-sources.jar, vellis-V-javadoc.jar and vellis-V.pom, with
# V the version in java/pom.xml; scripts/install-maven.sh installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
natives="" jar="" maven=""
while [ $# -gt 0 ]; do
  case "$1" in
    --natives) natives=$2; shift 2 ;;
    --jar) jar=$2; shift 2 ;;
    --maven-dir) maven=$2; shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$natives" ] && [ -n "$jar" ] || { echo "usage: package.sh --natives DIR --jar FILE [--maven-dir DIR]" >&2; exit 2; }
java_bin=${JAVA_HOME:+$JAVA_HOME/bin/}
version=$(sed -n '0,/<version>/s:.*<version>\(.*\)</version>.*:\1:p' "$here/pom.xml")

work=$(mktemp -d "${TMPDIR:-/tmp}/vellis-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mapfile -t sources < <(find "$here/src/main/java" -name '*.java' | sort)

"${java_bin}javac" -encoding UTF-8 --release 17 -Xlint:all,-serial -Werror -d "$work/classes" "${sources[@]}"
# The provider's service registration, and any other resource, beside the classes.
[ -d "$here/src/main/resources" ] && cp -R "$here/src/main/resources/." "$work/classes/"
found=0
for lib in "$natives"/*/*; do
  [ -f "$lib" ] || continue
  platform=$(basename "$(dirname "$lib")")
  mkdir -p "$work/classes/org/corvane/txf/native/$platform"
  cp "$lib" "$work/classes/org/corvane/txf/native/$platform/"
  found=$((found + 1))
done
[ "$found" -gt 0 ] || { echo "package.sh: no native library under $natives" >&2; exit 1; }
# The licence travels with the jar, where a user of the jar alone finds it.
mkdir -p "$work/classes/META-INF"
cp "$here/../LICENSE" "$work/classes/META-INF/LICENSE"

cat > "$work/manifest" <<MANIFEST
Implementation-Title: Vellis
Implementation-Version: $version
Implementation-Vendor: Corvane
Automatic-Module-Name: org.corvane.txf
MANIFEST
mkdir -p "$(dirname "$jar")"
"${java_bin}jar" --create --file "$jar.tmp" --manifest "$work/manifest" -C "$work/classes" .
mv "$jar.tmp" "$jar"

[ -n "$maven" ] || exit 0
mkdir -p "$maven"
# Every public type and member is documented: any doclint warning fails the build.
"${java_bin}javadoc" -quiet -encoding UTF-8 --release 17 -Xdoclint:all -Werror -d "$work/javadoc" \
  -doctitle "Vellis $version" -windowtitle "Vellis $version" "${sources[@]}" >/dev/null
cp "$jar" "$maven/vellis-$version.jar"
"${java_bin}jar" --create --file "$maven/vellis-$version-sources.jar" -C "$here/src/main/java" .
"${java_bin}jar" --create --file "$maven/vellis-$version-javadoc.jar" -C "$work/javadoc" .
cp "$here/pom.xml" "$maven/vellis-$version.pom"
