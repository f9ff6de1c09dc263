#!/usr/bin/env bash
# Installs the Debian packages of the given lists (one name a line, "#" starts
# a comment) that are not installed yet, through apt-get: as root directly,
# otherwise through sudo. On a system without dpkg and apt-get it names the
# packages and leaves installing their equivalents to the user; the configure
# step then names whatever is still missing.
#
#   bash scripts/install-packages.sh scripts/packages/build.txt [more lists]
set -euo pipefail

packages=()
for list in "$@"; do
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done <"$list"
done

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "no apt-get here: install the equivalents of these Debian packages: ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "installing packages needs root: run this as root, or have root run" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
