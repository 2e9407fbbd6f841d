#!/usr/bin/env bash
# The real update, from an installed package to the next one: makes a release
# key, builds two packages with it in build/release (the shipped 0.3.28 and a
# 0.3.29 made only here), then runs real_update_test.py in a window session,
# which installs the first with apt-get and updates it through the program's
# own Update button and the system's own sudo and apt-get.
#   tests/window/real_update.sh [tools-build-dir]
# tools-build-dir: a tree with the test feed and relay built (default
# build/test, which scripts/test.sh builds). Needs root, apt-get and a machine
# without talvir-desktop installed; elsewhere it says why it is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tools=$(cd "${1:-$root/build/test}" 2>/dev/null && pwd || true)
# CI is a machine that allows it: there a reason to skip is a failure.
skip() {
  if [ "${CI:-}" = true ]; then echo "real update test cannot run: $*" >&2; exit 1; fi
  echo "real update test skipped: $*"; exit 0
}
[ "$(id -u)" -eq 0 ] || skip "it installs packages with apt-get and must run as root"
command -v apt-get >/dev/null || skip "no apt-get on this machine"
dpkg-query -W -f='${Status}' talvir-desktop 2>/dev/null | grep -q 'install ok installed' &&
  skip "talvir-desktop is installed here, and the test would replace it"
for t in tests/tools/updater/talvir-update-feed tests/tools/test_relay/talvir-test-relay desktop/talvir-desktop-placeholder; do
  [ -n "$tools" ] && [ -x "$tools/$t" ] || skip "${tools:-${1:-build/test}} has no $t (scripts/test.sh builds it)"
done

began=$SECONDS
work=$(mktemp -d /tmp/talvir-real-update.XXXXXX)
restore() {
  # The tree's own key and version again, and no test package left behind.
  cmake -S "$root" -B "$root/build/release" -UTALVIR_UPDATER_PUBKEY -DTALVIR_TEST_VERSION= >/dev/null || true
  if dpkg-query -W -f='${Status}' talvir-desktop 2>/dev/null | grep -q 'install ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq talvir-desktop >/dev/null || true
  fi
  rm -rf "$work"
}
trap restore EXIT
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null </dev/null
key=$(base64 -w0 "$work/release.pub")
TALVIR_UPDATER_PUBKEY=$key bash "$root/scripts/package.sh" --out "$work/0.3.28" --no-setup
echo "time: first package $((SECONDS - began)) s"
TALVIR_UPDATER_PUBKEY=$key TALVIR_TEST_VERSION=0.3.29 bash "$root/scripts/package.sh" --out "$work/0.3.29" --no-check --no-setup
echo "time: both packages $((SECONDS - began)) s"
TALVIR_REAL_UPDATE_WORK=$work TALVIR_WINDOW_TESTS=real_update_test.py bash "$root/tests/window/run.sh" "$tools"
echo "time: real update test $((SECONDS - began)) s"
