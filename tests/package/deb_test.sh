#!/bin/sh
# Unpacks the built .deb into a temporary root and runs the programs found there.
#   deb_test.sh VERSION FOLDER...   (the newest kestrix-costupdater_VERSION_*.deb in the
#                                    folders, or the file KX_DEB names)
set -eu
version=$1
shift

deb=${KX_DEB:-}
if [ -z "$deb" ]; then
    for d in "$@"; do
        for f in "$d"/kestrix-costupdater_"$version"_*.deb; do
            if [ -f "$f" ] && { [ -z "$deb" ] || [ "$f" -nt "$deb" ]; }; then deb=$f; fi
        done
    done
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    echo "skipped: no kestrix-costupdater_${version} .deb in $* (./kx package builds one)"
    exit 77
fi
echo "package: $deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

dpkg -x "$deb" "$root"

for f in opt/kestrix/bin/costupdater opt/kestrix/bin/kxutil \
    usr/share/applications/kestrix-costupdater.desktop \
    usr/share/icons/hicolor/scalable/apps/kestrix-costupdater.svg \
    usr/share/man/man1/costupdater.1.gz usr/share/man/man1/kxutil.1.gz \
    usr/share/doc/kestrix-costupdater/README.md; do
    [ -f "$root/$f" ] || fail "$f is not in the package"
done
grep -qx 'Exec=costupdater' "$root/usr/share/applications/kestrix-costupdater.desktop" ||
    fail "the desktop entry does not start costupdater"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' ||
    fail "Depends lacks the Qt libraries: $(dpkg-deb -f "$deb" Depends)"

# Through the links in usr/bin, as a user starts them.
out=$("$root/usr/bin/kxutil" --version) || fail "kxutil --version exited with $?"
[ "$out" = "kxutil $version" ] || fail "kxutil --version said \"$out\""
out=$("$root/usr/bin/costupdater" --version) || fail "costupdater --version exited with $?"
[ "$out" = "costupdater $version" ] || fail "costupdater --version said \"$out\""

"$root/usr/bin/kxutil" demo "$root/demo" --records 50 || fail "kxutil demo exited with $?"
"$root/usr/bin/kxutil" check "$root/demo/Data/inventory.btr" ||
    fail "the demo's inventory is not sound"
echo "ok"
