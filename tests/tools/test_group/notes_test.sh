#!/bin/sh
# talvir-test-group --notes: member 1 stores each line of standard input (an
# empty one left out) as a note to itself; reopened from its folder, its open
# dialog with itself holds exactly those notes, in order, as Sent.
set -eu
group_bin=$1
harness_bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'first note\n\nsecond note\nthird\n' | "$group_bin" --notes "$work/m" 2 > "$work/group" 2> "$work/notes.log"
field() { sed -n "$1p" "$work/group" | sed "s/.*\"$2\":\"\{0,1\}\([^\",]*\).*/\1/"; }
echo '{"type":"ToggleMenu"}' |
  "$harness_bin" --data-dir "$(field 1 data_dir)" --key-hex "$(field 1 key_hex)" --dialog > "$work/out"
dialog=$(tail -n 1 "$work/out")
[ "$(printf '%s' "$dialog" | grep -o '"text":"[^"]*"' | tr '\n' '|')" = \
  '"text":"first note"|"text":"second note"|"text":"third"|' ]
[ "$(printf '%s' "$dialog" | grep -o '"from_self":true' | wc -l)" = 3 ]
[ "$(printf '%s' "$dialog" | grep -o '"delivery":"Sent"' | wc -l)" = 3 ]
echo ok
