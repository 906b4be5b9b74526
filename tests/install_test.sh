#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs into a scratch prefix and builds the Debian package: the program,
# its manual page and its systemd user unit land where Debian puts them, the
# package depends on what the program links or opens, and lintian, mandoc and
# systemd-analyze find nothing to say.
#   install_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d /tmp/kelvoran-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kelvoran share/man/man1/kelvoran.1.gz lib/systemd/user/kelvoran.service \
    share/doc/kelvoran/copyright share/doc/kelvoran/changelog.gz; do
    test -e "$prefix/$f" || fail "cmake --install did not install $f"
done

# Packed under a user's usual umask, which makes new folders group-writable.
(umask 0002 && cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.out" 2>&1) ||
    fail "cpack: $(cat "$work/cpack.out")"
! grep -qi 'warning' "$work/cpack.out" || fail "cpack: $(cat "$work/cpack.out")"
deb=$(ls "$work"/package/kelvoran_*.deb)
# The description as apt shows it: the command in quotes, no CMake list
# separators in its place.
description=$(dpkg-deb -f "$deb" Description)
grep -qF 'enables it with "systemctl --user enable --now kelvoran"; from then on it' <<<"$description" ||
    fail "the package's description is not as written: $description"
! grep -q ';systemctl' <<<"$description" || fail "the package's description is not as written: $description"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
# The package of each library the program links (from dpkg-shlibdeps) or
# opens by name when an output is first tried (named for CPack), by Debian's
# name, which since Debian 13 ends in t64 for some (64-bit time_t): ALSA's
# and the C library always, PulseAudio's and PipeWire's when the program is
# built with those outputs.
needed=$(readelf -d "$prefix/bin/kelvoran" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
while read -r soname package when; do
    if ! grep -qxF "$soname" <<<"$needed" && ! grep -qaF "$soname" "$prefix/bin/kelvoran"; then
        [ "$when" = if-built ] || fail "the program neither links nor opens $soname"
        continue
    fi
    grep -qE "(^|, )${package//./\\.}(t64)?( |,|\$)" <<<"$depends" ||
        fail "the package does not depend on $package or ${package}t64 for $soname: $depends"
done <<'LIBRARIES'
libasound.so.2 libasound2 always
libc.so.6 libc6 always
libpulse.so.0 libpulse0 if-built
libpipewire-0.3.so.0 libpipewire-0.3-0 if-built
LIBRARIES
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/kelvoran usr/share/man/man1/kelvoran.1.gz usr/lib/systemd/user/kelvoran.service \
    usr/share/doc/kelvoran/copyright usr/share/doc/kelvoran/changelog.gz usr/share/icons/hicolor/scalable/apps/kelvoran.svg; do
    grep -q " \./$f\$" <<<"$contents" || fail "the package lacks /$f"
done
# Installing it changes no one's login: nothing under /etc (no unit links
# enabled for every user) and no maintainer script that could enable one;
# each user enables the unit with systemctl --user.
! grep -q ' \./etc/' <<<"$contents" || fail "the package installs into /etc: $(grep ' \./etc/' <<<"$contents")"
dpkg-deb -e "$deb" "$work/control"
scripts=$(cd "$work/control" && ls -d preinst postinst prerm postrm 2>/dev/null || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts: $scripts"
# Never setuid: it needs no more than write access to a device.
! grep -q '^-rws' <<<"$contents" || fail "the package holds a setuid file"
# What dpkg installs: folders 0755, files 0644, the program 0755.
modes=$(awk '$6 == "./usr/bin/kelvoran" { if ($1 != "-rwxr-xr-x") print; next }
             /^d/ { if ($1 != "drwxr-xr-x") print; next }
             $1 != "-rw-r--r--"' <<<"$contents")
[ -z "$modes" ] || fail "modes in the package other than 0755 and 0644: $modes"

root=$work/root
dpkg-deb -x "$deb" "$root"
page=$root/usr/share/man/man1/kelvoran.1.gz
man -l "$page" 2>/dev/null | grep -q 'audible multitasking indicator' || fail "the manual page does not render"
man -l "$page" 2>/dev/null | grep -q "kelvoran $version" || fail "the manual page does not give version $version"
# Read at 80 columns, no line between its header and footer has its words
# pulled apart to fill it.
stretched=$(MANWIDTH=80 man -l "$page" 2>/dev/null | sed '1d;$d' | grep -E '[^ ] {3,}[^ ]' || true)
[ -z "$stretched" ] || fail "the manual page at 80 columns stretches lines: $stretched"
lint=$(zcat "$page" | mandoc -T lint -W warning 2>&1) || true
[ -z "$lint" ] || fail "mandoc: $lint"
changelog_version=$(zcat "$root/usr/share/doc/kelvoran/changelog.gz" | sed -n '1s/^kelvoran (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "packaging/changelog starts at $changelog_version, the package is $version"

# Errors and warnings fail, and so does any info-level tag not named here:
#   binary-has-unneeded-section: CPack strips with a plain strip, which keeps
#   the .comment section (the compiler's version string), some 40 bytes.
allowed_info='binary-has-unneeded-section'
# (Run as root, its stderr holds a warning against that, unless it fails.)
tags=$(lintian --display-info --fail-on error,warning "$deb" 2>"$work/lintian.err") ||
    fail "lintian: $tags $(cat "$work/lintian.err")"
unexpected=$(grep -v -E "^I: kelvoran: ($allowed_info) " <<<"$tags" | grep -E '^[EWI]:' || true)
[ -z "$unexpected" ] || fail "lintian: $unexpected"

# Read as the user's service manager would, with ExecStart's bare name found
# where systemd would find it on an installed system: the package's bin.
unit=$root/usr/lib/systemd/user/kelvoran.service
grep -qx 'ExecStart=kelvoran' "$unit" || fail "the unit does not start kelvoran from the search path"
mkdir -m 700 "$work/runtime"
sed "s|^ExecStart=kelvoran\$|ExecStart=$root/usr/bin/kelvoran|" "$unit" >"$work/kelvoran.service"
verify=$(MANPATH="$root/usr/share/man" XDG_RUNTIME_DIR="$work/runtime" \
    systemd-analyze --user verify "$work/kelvoran.service" 2>&1) || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"
# Started with the graphical session, for the person at the seat, never for
# root, and with the sandbox still leaving sound what it needs: the devices,
# the runtime folder's sockets, real-time priority.
grep -qx 'WantedBy=graphical-session.target' "$unit" && grep -qx 'PartOf=graphical-session.target' "$unit" ||
    fail "the unit does not come and go with the graphical session"
grep -qx 'ConditionUser=!root' "$unit" || fail "the unit would run for root"
cut_off=$(grep -E '^(RestrictRealtime=(yes|true|on|1)|PrivateDevices=(yes|true|on|1)|DevicePolicy=|ProtectHome=(yes|true|on|1|tmpfs)|InaccessiblePaths=)' "$unit" || true)
[ -z "$cut_off" ] || fail "the unit cuts off what sound needs: $cut_off"
exposure=$(MANPATH="$root/usr/share/man" XDG_RUNTIME_DIR="$work/runtime" \
    systemd-analyze --user security --offline=yes "$work/kelvoran.service" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
echo "the user unit's exposure (systemd-analyze --user security): $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is $exposure, over 2.0: its sandbox has lost settings"

echo "installed and packaged: $(basename "$deb")"
