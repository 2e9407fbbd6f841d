#!/bin/sh
# The harness against the loopback test relay, given the relay's address with
# white space around it; prints the harness's state line after one action.
# Usage: padded_relay.sh RELAY_PROGRAM HARNESS_PROGRAM
set -eu
relay_program=$1
harness=$2
dir=$(mktemp -d)
cleanup() {
  exec 3>&-
  wait
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/in"
"$relay_program" <"$dir/in" >"$dir/url" &
# The relay serves until its standard input closes, that is until we end.
exec 3>"$dir/in"
i=0
while [ ! -s "$dir/url" ] && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
url=$(head -n 1 "$dir/url")
[ -n "$url" ] || { echo "the test relay printed no address" >&2; exit 1; }
printf '{"type":"ToggleMenu"}\n' | "$harness" --relay " $url "
