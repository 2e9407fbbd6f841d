# Sourced by the session tests with RELAY GROUP HARNESS as $1 $2 $3: starts
# the logging relay (its URL in $url, its log in $work/relay.log), makes three
# members in $work/peers and defines `field N KEY` for their JSON lines.
relay_bin=$1 group_bin=$2 harness_bin=$3
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/hold"
sleep 120 > "$work/hold" & holder=$!
"$relay_bin" --log < "$work/hold" > "$work/url" 2> "$work/relay.log" &
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(cat "$work/url")
"$group_bin" "$work/peers" 3 > "$work/group"
field() { sed -n "${1}p" "$work/group" | sed -e "s/.*\"$2\":\"\([^\"]*\)\".*/\1/"; }
