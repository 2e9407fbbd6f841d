#!/bin/sh
# The tool answers an empty device folder at once, and null for a GIF and
# for a raw buffer too short for its frame.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/dev"
out=$("$tool" --camera --dev "$dir/dev" --seconds 30)
want='{"text":null,"state":"none"}
{"previews":0}'
[ "$out" = "$want" ] || { echo "camera: got $out"; exit 1; }
printf 'GIF89a' > "$dir/x.gif"
out=$("$tool" "$dir/x.gif")
[ "$out" = "{\"path\":\"$dir/x.gif\",\"text\":null}" ] || { echo "gif: got $out"; exit 1; }
out=$("$tool" --frame GREY 4 4 4 "$dir/x.gif")
[ "$out" = "{\"path\":\"$dir/x.gif\",\"text\":null,\"preview_width\":null,\"preview_height\":null}" ] || { echo "frame: got $out"; exit 1; }
echo ok
