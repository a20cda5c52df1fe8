#!/bin/sh
# The built .deb as a Debian maintainer and a store's machine meet it:
#  - lintian --pedantic finds no error, no warning and no binary without Debian's
#    hardening;
#  - its dependencies name the Qt libraries and the package that holds the window's
#    X11 platform plugin here (loaded at run time, where shlibdeps cannot see it);
#  - installed by dpkg into a scratch root (a dpkg database of its own; the programs run
#    there with this machine's libraries; the maintainer scripts run for that root, as
#    DPKG_ROOT tells them), every file is where the README says, and the programs run
#    from there: kxutil --help and demo, costupdater --batch --dry-run on the demo, the
#    nightly update's script as the service runs it, and the window started by the
#    desktop entry's own command on a virtual display, in the store's folder;
#  - the service and timer pass systemd-analyze verify in that root, and the sysusers.d
#    file made the system user kestrix there;
#  - removed again, dpkg warns of nothing and leaves nothing but that user.
#
#   deb_test.sh VERSION FOLDER...   (the newest kestrix-costupdater_VERSION-*.deb in the
#                                    folders, or the file KX_DEB names)
# Skips (77) when there is no .deb, unless KX_REQUIRE_DEB=1 (./kx test builds one and
# sets it), and when not run as root (dpkg installs files owned by root).
set -eu
version=$1
shift
name=kestrix-costupdater

skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

deb=${KX_DEB:-}
if [ -z "$deb" ]; then
    for d in "$@"; do
        for f in "$d/${name}_${version}"-*.deb; do
            if [ -f "$f" ] && { [ -z "$deb" ] || [ "$f" -nt "$deb" ]; }; then deb=$f; fi
        done
    done
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    why="no ${name}_${version}-*.deb in $* (./kx package builds one)"
    [ "${KX_REQUIRE_DEB:-}" = 1 ] && fail "$why"
    skip "$why"
fi
[ "$(id -u)" -eq 0 ] || skip "installing into a scratch root needs root"
echo "package: $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

# ---- What a maintainer checks
command -v lintian >/dev/null || fail "lintian is not installed (./kx installs it)"
lintian --pedantic -I --fail-on error,warning "$deb" >"$work/lintian" 2>&1 ||
    fail "lintian: $(grep -E '^[EW]: ' "$work/lintian" || cat "$work/lintian")"
if grep 'hardening-no-' "$work/lintian"; then fail "binaries without Debian's hardening"; fi
depends=$(dpkg-deb -f "$deb" Depends)
plugin=$(dpkg-query -S '*/qt6/plugins/platforms/libqxcb.so' | sed 's/[:,].*//' | head -n 1)
[ -n "$plugin" ] || fail "no package here holds Qt's X11 platform plugin"
for needed in libqt6widgets6 "$plugin"; do
    echo "$depends" | grep -Eq "(^|, )$needed( |,|$)" || fail "Depends lacks $needed: $depends"
done

# ---- Installed as dpkg installs it, into a root with an /etc as a system has
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/install" 2>&1 ||
    fail "dpkg -i: $(cat "$work/install")"
for f in usr/bin/costupdater usr/bin/kxutil \
    usr/share/applications/$name.desktop \
    usr/share/icons/hicolor/scalable/apps/$name.svg \
    usr/share/man/man1/costupdater.1.gz usr/share/man/man1/kxutil.1.gz \
    usr/share/doc/$name/README.md.gz usr/share/doc/$name/copyright \
    usr/share/doc/$name/changelog.Debian.gz \
    lib/systemd/system/$name@.service lib/systemd/system/$name@.timer \
    usr/lib/sysusers.d/$name.conf usr/libexec/$name/nightly-update \
    usr/share/doc/$name/examples/store1/costupdater.conf \
    usr/share/doc/$name/examples/store1/Kestrix/POS.ini; do
    [ -f "$root/$f" ] || fail "$f is not installed"
done
gzip -dc "$root/usr/share/doc/$name/changelog.Debian.gz" | head -n 1 |
    grep -q "^$name ($version-" || fail "the changelog's newest entry is not $version"
# Nothing of the package where an operator is told to put files.
dpkg --root="$root" -L $name | grep -E '^/(opt|var|srv|etc)(/|$)' &&
    fail "the package installs the folders above"

# ---- The unattended update's units and user
user=$(grep '^kestrix:' "$root/etc/passwd") || fail "postinst made no user kestrix"
echo "$user" | awk -F: '$3 < 1000 && $6 !~ /^\/home/ && $7 == "/usr/sbin/nologin" {ok=1} END {exit !ok}' ||
    fail "kestrix is no system user without a login and a home outside /home: $user"
grep -q '^kestrix:' "$root/etc/group" || fail "postinst made no group kestrix"
service=$root/lib/systemd/system/$name@.service
for setting in User=kestrix NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
    ProtectHome=yes 'ReadWritePaths=-/srv/kestrix/%i' 'XDG_CONFIG_HOME=/etc/kestrix/%i'; do
    grep -v '^#' "$service" | grep -qF "$setting" || fail "the service lacks $setting"
done
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (./kx installs systemd)"
# A unit of the test's own shows whether systemd-analyze can verify in this container
# at all; where it cannot, that is said and the package's units still go through the
# checks above, never passed unverified in silence.
probe=$work/probe
mkdir -p "$probe/lib/systemd/system" "$probe/usr/bin"
cp /bin/true "$probe/usr/bin/true"
printf '[Unit]\nDescription=probe\n[Service]\nType=oneshot\nExecStart=/usr/bin/true\n' \
    >"$probe/lib/systemd/system/probe.service"
verify() {
    into=$1
    shift
    (cd "$work" && systemd-analyze verify --man=no --recursive-errors=no --root="$into" "$@")
}
if probed=$(verify "$probe" probe.service 2>&1) && [ -z "$probed" ]; then
    # An instance of each, as the README enables them; any line it prints is a fault.
    said=$(verify "$root" "$name@store1.service" "$name@store1.timer" 2>&1) ||
        fail "systemd-analyze verify: $said"
    [ -z "$said" ] || fail "systemd-analyze verify: $said"
    echo "units: systemd-analyze verify passed"
else
    echo "units NOT VERIFIED: systemd-analyze cannot verify in this container: $probed"
fi

# The nightly update as the service runs it, on the demo store (below): the demo's list
# moves some prices by more than half, so the guards stop the run (exit 4) and a preview
# is kept beside the runs' reports; with --accept-flagged the run writes.
nightly() {
    (cd "$work" && PATH="$root/usr/bin:$PATH" PRICE_LIST="$store/CVOCT2021COST.CSV" \
        DATA_FOLDER="$store/Data/" OPTIONS="$1" "$root/usr/libexec/$name/nightly-update") \
        >"$work/nightly.out" 2>&1
}

# ---- The programs, run from there; settings and event log in the scratch folder
bin=$root/usr/bin
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export KESTRIX_EVENTLOG_FILE="$work/events.jsonl"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
out=$("$bin/kxutil" --version) || fail "kxutil --version exited with $?"
[ "$out" = "kxutil $version" ] || fail "kxutil --version said \"$out\""
out=$("$bin/costupdater" --version) || fail "costupdater --version exited with $?"
[ "$out" = "costupdater $version" ] || fail "costupdater --version said \"$out\""
"$bin/kxutil" --help >"$work/help" || fail "kxutil --help exited with $?"
grep -q 'demo' "$work/help" || fail "kxutil --help does not list demo"

# A store as the README sets one up: drive C: in a folder, the suite's paths in POS.ini.
store=$work/drive_c/Kestrix
"$bin/kxutil" demo "$store" --records 2000 >/dev/null || fail "kxutil demo exited with $?"
"$bin/kxutil" check "$store/Data/inventory.btr" >/dev/null || fail "the demo is not sound"
mkdir -p "$XDG_CONFIG_HOME/Kestrix"
printf '[Drives]\nC=%s\n\n[POS]\nDDFPath=C:\\Kestrix\\\nPath=C:\\Kestrix\\Data\\\n' \
    "$work/drive_c" >"$XDG_CONFIG_HOME/Kestrix/POS.ini"
cd "$work"
out=$("$bin/costupdater" --batch --dry-run --store-folder 2>"$work/batch.err") ||
    fail "costupdater --batch --dry-run exited with $?: $(cat "$work/batch.err")"
echo "$out" | grep -Eq '^[0-9,]+ records to change' || fail "the dry run said \"$out\""
rc=0
nightly --retail || rc=$?
[ $rc -eq 4 ] || fail "the nightly update exited $rc, not 4: $(cat "$work/nightly.out")"
ls "$store"/Data/Reports/Preview-*.csv >/dev/null 2>&1 ||
    fail "the stopped run kept no preview in Reports: $(cat "$work/nightly.out")"
grep -q 'big-change' "$store"/Data/Reports/Preview-*.csv || fail "the preview shows no flagged row"
nightly "--retail --accept-flagged" ||
    fail "the nightly update with --accept-flagged exited $?: $(cat "$work/nightly.out")"
ls "$store"/Data/Reports/CostUpdate-*.csv >/dev/null 2>&1 || fail "the run left no report"

# The window, by the desktop entry's command, on a virtual display: it shows, and it
# works in the store's folder. Ended once it has shown.
command=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$name.desktop")
[ -n "$command" ] || fail "the desktop entry has no Exec line"
cat >"$work/window.sh" <<'EOF'
#!/bin/sh
# window.sh STORE COMMAND...: the window shows, in the store's folder, within 60 s.
store=$1
shift
"$@" >"$WORK/window.out" 2>&1 &
pid=$!
shown=
for _ in $(seq 600); do
    if xwininfo -name 'Update Wholesale Prices' 2>/dev/null | grep -q 'IsViewable'; then
        shown=1
        break
    fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
folder=$(readlink "/proc/$pid/cwd" || true)
kill $pid 2>/dev/null
wait $pid 2>/dev/null
[ -n "$shown" ] || { echo "the window did not show: $(cat "$WORK/window.out")"; exit 1; }
[ "$folder" = "$store" ] || { echo "the window works in \"$folder\", not $store"; exit 1; }
EOF
# The entry names the program as the menu's launcher finds it: on the PATH.
WORK=$work PATH="$bin:$PATH" xvfb-run -a sh "$work/window.sh" "$store" $command ||
    fail "the desktop entry's command \"$command\""

# ---- Removed (as apt-get remove does): no warning, nothing left but dpkg's database and
# the system user, which stays as Debian's packages leave theirs. The package has no
# conffiles (its settings' example is in the doc folder); dpkg keeps only its own record
# of the postrm until a purge, which then leaves nothing of the package in its database.
dpkg --root="$root" --force-script-chrootless --remove $name >"$work/remove" 2>&1 ||
    fail "dpkg --remove: $(cat "$work/remove")"
if grep -i 'warning' "$work/remove"; then fail "dpkg --remove warned"; fi
grep -q '^kestrix:' "$root/etc/passwd" || fail "the user kestrix went with the package"
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' \
    ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*' ! -path './etc' \
    ! -regex './etc/\(passwd\|group\|shadow\|gshadow\)-?' ! -path ./etc/.pwd.lock)
[ -z "$left" ] || fail "left after removal: $left"
dpkg --root="$root" --force-script-chrootless --purge $name >"$work/purge" 2>&1 ||
    fail "dpkg --purge: $(cat "$work/purge")"
if grep -i 'warning' "$work/purge"; then fail "dpkg --purge warned"; fi
if ls "$root/var/lib/dpkg/info" | grep "$name"; then fail "dpkg keeps the files above"; fi
echo "ok"
