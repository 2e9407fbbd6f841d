# Sourced by the probe's tests (arguments: the relay and probe binaries)
# after they set $subcommand: starts talvir-test-relay on a free port, runs
# the probe against it and leaves its one output line in "$work/out".
set -eu
relay_bin=$1 probe_bin=$2
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/hold"
sleep 120 > "$work/hold" & holder=$!
"$relay_bin" < "$work/hold" > "$work/url" 2> "$work/relay.log" &
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
"$probe_bin" --relay "$(cat "$work/url")" "$subcommand" > "$work/out"
[ "$(wc -l < "$work/out")" = 1 ]
uuid='[0-9a-f]\{8\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{12\}'
