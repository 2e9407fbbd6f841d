#!/usr/bin/env bash
# Installs every Debian package the project needs (lists in scripts/packages/*.txt)
# and the page's npm packages. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pkgs=$(cat "$root"/scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# One query for them all: every script calls this first, and a query a
# package took seconds on a busy machine. dpkg-query fails when any of them
# is unknown to it, which on a fresh machine is the case to go on from.
installed=$({ dpkg-query -W -f='${Status} ${Package}\n' $pkgs 2>/dev/null || true; } | sed -n 's/^install ok installed //p' | sort -u)
missing=()
while IFS= read -r p; do missing+=("$p"); done < <(comm -23 <(echo "$pkgs") <(echo "$installed"))
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Debian's nodejs comes without npm; a machine whose nodejs package already
# carries npm must not have it replaced.
if [ -f "$root/page/package.json" ] && ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
if [ -f "$root/page/package.json" ]; then
  # Again when the lock file has changed since the last install.
  (cd "$root/page" && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; })
fi
