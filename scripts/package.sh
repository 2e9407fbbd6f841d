#!/usr/bin/env bash
# Builds the release program (build/release, as scripts/run.sh does) and makes
# the Debian package talvir-desktop_<version>_amd64.deb with dpkg-deb, then
# checks it with lintian, desktop-file-validate and appstreamcli.
#   scripts/package.sh [--out DIR] [--no-check] [--no-setup]
# --out: where the package goes (default: the work tree's root).
# --no-check: skip the three checks (the real-update test's second package).
# --no-setup: the packages are known to be installed (scripts/setup.sh ran).
# Environment: TALVIR_UPDATER_PUBKEY, the release key (base64 of a minisign
# .pub file) that updates must be signed with; unset, the tree's development
# key, which updates nothing. TALVIR_TEST_VERSION, for the real-update test
# only: the version the program reports. Each is set anew on every run.
# SOURCE_DATE_EPOCH: the time every file of the package carries (default: the
# commit's), so that one commit gives the same package bytes wherever and
# whenever it is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root
check=1
setup=1
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --no-check) check=0; shift ;;
    --no-setup) setup=0; shift ;;
    *) echo "usage: scripts/package.sh [--out DIR] [--no-check] [--no-setup]" >&2; exit 2 ;;
  esac
done
[ "$setup" = 0 ] || "$root/scripts/setup.sh"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
# The key and the version are set, or put back to the tree's own, on every
# run: a test's values never stay in the tree for the next build.
key_arg=(-UTALVIR_UPDATER_PUBKEY)
[ -n "${TALVIR_UPDATER_PUBKEY:-}" ] && key_arg=(-DTALVIR_UPDATER_PUBKEY="$TALVIR_UPDATER_PUBKEY")
version_arg=(-DTALVIR_TEST_VERSION="${TALVIR_TEST_VERSION:-}")
build=$("$root/scripts/release_tree.sh" "${key_arg[@]}" "${version_arg[@]}")
cmake --build "$build" -j"$(nproc)" --target talvir-desktop talvir_webext

version=$(cat "$build/talvir-version.txt")
arch=$(dpkg --print-architecture)
name=talvir-desktop
id=app.talvir.desktop
src="$root/desktop/package"
deb="$out/${name}_${version}_${arch}.deb"
stage="$build/package"
rm -rf "$stage"
pkg="$stage/root"
lib="$pkg/usr/lib/$name"
share="$pkg/usr/share"
install -d -m 0755 "$pkg/DEBIAN" "$pkg/usr/bin" "$lib/talvir-webext" "$share/applications" "$share/metainfo" \
  "$share/doc/$name" "$share/man/man1"

# The program and the web process module it loads from its own folder.
install -m 0755 "$build/desktop/talvir-desktop" "$lib/$name"
install -m 0644 "$build/desktop/talvir-webext/libtalvir_webext.so" "$lib/talvir-webext/"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$lib/$name" \
  "$lib/talvir-webext/libtalvir_webext.so"
ln -s "../lib/$name/$name" "$pkg/usr/bin/$name"
# The bundle-type marker: the build leaves the placeholder, which must occur
# exactly once; the package's program says it is a Debian package.
python3 - "$lib/$name" <<'EOF'
import sys
path = sys.argv[1]
placeholder, deb = b"TALVIR-BUNDLE-KIND-MARK:___", b"TALVIR-BUNDLE-KIND-MARK:DEB"
data = open(path, "rb").read()
if data.count(placeholder) != 1:
    sys.exit(f"{path}: the bundle-type placeholder occurs {data.count(placeholder)} times, not once")
with open(path, "r+b") as f:
    f.seek(data.index(placeholder))
    f.write(deb)
EOF

# Menu entry, icons (drawn from the one picture at each listed size), metainfo.
install -m 0644 "$src/$id.desktop" "$share/applications/$id.desktop"
for size in 32 128 256; do
  dir="$share/icons/hicolor/${size}x${size}/apps"
  install -d -m 0755 "$dir"
  rsvg-convert -w "$size" -h "$size" -o "$dir/$id.png" "$src/icon.svg"
  chmod 0644 "$dir/$id.png"
done
sed "s/@VERSION@/$version/" "$src/$id.metainfo.xml" >"$share/metainfo/$id.metainfo.xml"
chmod 0644 "$share/metainfo/$id.metainfo.xml"

# Documents: copyright, a changelog of this one release, the manual page.
install -m 0644 "$src/copyright" "$share/doc/$name/copyright"
date_r=$(date -R -u -d @"$SOURCE_DATE_EPOCH")
printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- TALVIR developers <release@talvir.invalid>  %s\n' \
  "$name" "$version" "$version" "$date_r" | gzip -9n >"$share/doc/$name/changelog.gz"
sed "s/@VERSION@/$version/" "$src/$name.1" | gzip -9n >"$share/man/man1/$name.1.gz"
chmod 0644 "$share/doc/$name/changelog.gz" "$share/man/man1/$name.1.gz"

# Run-time dependencies: what the program and its module link, as the
# libraries' own packages declare them.
mkdir -p "$stage/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$stage/shlibs/debian/control"
# The libraries the program opens at first use (the build's lazy-sonames.txt)
# it does not name: a stand-in that names them gives their packages too. It
# refers to each function the program looks up in them, so that the versions
# come from the symbols those functions need, not the package's oldest.
lazy="$stage/shlibs/lazy-libraries.so"
nm --defined-only "$build/desktop/talvir-desktop" | awk '$2 ~ /^[tT]$/ { print $3 }' | LC_ALL=C sort -u \
  >"$stage/shlibs/program-symbols"
while read -r soname; do
  nm -D --defined-only "$(cc -print-file-name="$soname")" | awk '$2 ~ /^[TW]$/ { sub(/@.*/, "", $3); print $3 }'
done <"$build/lazy-sonames.txt" | LC_ALL=C sort -u | LC_ALL=C comm -12 - "$stage/shlibs/program-symbols" |
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' |
  awk '{ decl = decl "extern char " $1 ";\n"; refs = refs "  &" $1 ",\n"; n++ }
       END { if (!n) exit 1; printf "%svoid *const talvir_lazy_refs[] = {\n%s};\n", decl, refs }' \
  >"$stage/shlibs/lazy-references.c" || { echo "no function of a lazy library found in the program" >&2; exit 1; }
# shellcheck disable=SC2046 # one -l: argument per soname
cc -shared -o "$lazy" "$stage/shlibs/lazy-references.c" -Wl,--no-as-needed $(sed 's/^/-l:/' "$build/lazy-sonames.txt")
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps --warnings=1 -O "$lib/$name" "$lib/talvir-webext/libtalvir_webext.so" "$lazy" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# As dpkg-gencontrol counts it: each file's size in whole KiB, each folder and
# link one; not the disk's blocks, which differ from one file system to another.
size=$(cd "$pkg" && find usr -printf '%y %s\n' | awk '$1 == "f" { n += int(($2 + 1023) / 1024); next } { n += 1 } END { print n }')
cat >"$pkg/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: TALVIR developers <release@talvir.invalid>
Installed-Size: $size
Depends: $depends
Recommends: gnome-keyring, fonts-noto-color-emoji
Suggests: pkexec
Section: net
Priority: optional
Description: end-to-end encrypted group messenger
 TALVIR keeps group chats, channels and calls end-to-end encrypted: the
 relay that carries the messages never reads them. Its data on this
 computer is sealed with a key held in the desktop keyring.
EOF
(cd "$pkg" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
# Every member at the commit's time, whatever the umask, the clock or the
# file system made of it; dpkg-deb sorts the members and, with
# SOURCE_DATE_EPOCH, dates the archive itself so; one compressor thread,
# since xz splits its stream by the threads it has.
find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$pkg" "$deb" >/dev/null
echo "package: $deb"

if [ "$check" = 1 ]; then
  desktop-file-validate "$share/applications/$id.desktop"
  appstreamcli validate --no-net --explain "$share/metainfo/$id.metainfo.xml"
  # Errors fail (the package has no warnings today, and no overrides), and so
  # does a hardening tag at any level.
  lintian --fail-on error --info --display-info --pedantic "$deb" | tee "$stage/lintian.txt"
  if grep -q ': hardening-' "$stage/lintian.txt"; then
    echo "lintian finds the package's files not hardened (the lines above)" >&2
    exit 1
  fi
  echo "checks passed: desktop-file-validate, appstreamcli validate, lintian"
fi
