#!/usr/bin/env bash
# Checks that the Debian package is reproducible and hardened: the package
# built from this tree (build/release) and one built from a copy of the tree
# in another folder, later, must be the same bytes; the program and its web
# process module must pass hardening-check; neither folder's path may be in a
# shipped file.
#   scripts/reproducible.sh --copy DIR   build the copy's package in DIR
#   scripts/reproducible.sh --check DIR  package this tree and compare
# CI runs --copy beside the tests, at low priority, and --check after them.
# The copy takes the tree's files (tracked or not, but what git ignores) and
# the page's npm packages as links; it builds its own page and program in its
# own folder, with the same commit time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: scripts/reproducible.sh --copy DIR | --check DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
mode=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
copy="$dir/elsewhere/talvir"

case $mode in
  --copy)
    rm -rf "$dir/elsewhere" "$dir/copy"
    mkdir -p "$copy"
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -P -t "$copy")
    cp -al "$root/page/node_modules" "$copy/page/node_modules"
    bash "$copy/scripts/package.sh" --no-setup --no-check --out "$dir/copy"
    ;;
  --check)
    debs=("$dir"/copy/*.deb)
    [ -f "${debs[0]}" ] || { echo "no package of the copy in $dir/copy: run --copy first" >&2; exit 1; }
    rm -rf "$dir/here"
    bash "$root/scripts/package.sh" --no-setup --no-check --out "$dir/here"
    here=$(ls "$dir"/here/*.deb)
    there=${debs[0]}
    sha256sum "$here" "$there"
    if ! cmp -s "$here" "$there"; then
      echo "The package is not reproducible: the two builds differ. diffoscope's first lines:"
      # sed reads all, so that diffoscope never writes to a closed pipe.
      { diffoscope --no-progress --text - "$here" "$there" 2>&1 || true; } | sed -n 1,60p
      exit 1
    fi
    rm -rf "$dir/files"
    dpkg-deb -x "$here" "$dir/files"
    program=$dir/files/usr/lib/talvir-desktop/talvir-desktop
    module=$dir/files/usr/lib/talvir-desktop/talvir-webext/libtalvir_webext.so
    hardening-check "$program" "$module"
    # It sees a flag only where it left a mark (stack-clash probes only in a
    # large frame, for one), so every compile's flags are checked as well.
    python3 - "$root/build/release/compile_commands.json" <<'END'
import json, sys
flags = ("-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection",
         "-ffile-prefix-map=")
bare = [e["file"] for e in json.load(open(sys.argv[1])) if not all(f in e["command"] for f in flags)]
if bare:
    sys.exit("compiled without the hardening flags: " + ", ".join(bare[:10]))
END
    for path in "$root" "$copy"; do
      if grep -rlF -- "$path" "$dir/files"; then
        echo "The files above name the build folder $path" >&2
        exit 1
      fi
    done
    echo "reproducible and hardened: $(basename "$here")"
    ;;
  *) usage ;;
esac
