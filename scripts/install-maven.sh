#!/usr/bin/env bash
# Installs org.corvane:vellis (the jar with its native libraries, its sources and its javadoc) into
# the local Maven repository ($HOME/.m2/repository, or -Dmaven.repo.local=DIR given as an argument),
# with Debian's Maven and no network, together with the plugins a project's first offline build
# needs (java/maven/install.sh). It builds the library and the jar first (g++, CMake and a
# JDK); with VELLIS_NATIVES=DIR it takes prebuilt native libraries instead and builds only the
# Java side, with the JDK's tools (see java/package.sh for DIR's layout).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(maven libmaven-compiler-plugin-java libmaven-resources-plugin-java libmaven-jar-plugin-java
  libmaven-install-plugin-java libsurefire-java)
[ -n "${VELLIS_NATIVES:-}" ] || packages+=(cmake g++ make openjdk-17-jdk-headless)
bash scripts/setup.sh "${packages[@]}"
if [ -n "${VELLIS_NATIVES:-}" ]; then
  maven_dir=${VELLIS_BUILD_DIR:-build-java}/maven
  bash java/package.sh --natives "$VELLIS_NATIVES" --jar "${VELLIS_BUILD_DIR:-build-java}/lib/vellis.jar" \
    --maven-dir "$maven_dir"
else
  VELLIS_DEMO_ONLY=1 bash scripts/build.sh --target vellis
  maven_dir=${VELLIS_BUILD_DIR:-build}/maven
fi
bash java/maven/install.sh "$maven_dir" "$@"
