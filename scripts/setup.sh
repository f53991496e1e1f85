#!/usr/bin/env bash
# Installs what a fresh machine lacks: the Debian packages given as arguments, or by default every
# one listed in .ci/packages. Needs root, or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  wanted=("$@")
else
  mapfile -t wanted < <(grep -v -e '^#' -e '^\s*$' .ci/packages)
fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for p in "${missing[@]}"; do
  case "$p" in *:i386) $sudo dpkg --add-architecture i386 ;; esac
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
