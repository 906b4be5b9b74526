#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs into a scratch prefix and builds the Debian package: the program
# and its manual page land where a Unix tool's do, and the package depends on
# the libraries it links (ALSA's, and libpulse's when built with it).
#   install_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d /tmp/kelvoran-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/kelvoran"
test -f "$work/prefix/share/man/man1/kelvoran.1"
man -l "$work/prefix/share/man/man1/kelvoran.1" 2>/dev/null | grep -q 'audible multitasking indicator' ||
    { echo "the manual page does not render" >&2; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/kelvoran_*.deb)
dpkg-deb -f "$deb" Depends | grep -q '^libasound2' || { echo "the package does not depend on libasound2" >&2; exit 1; }
# Built with the PulseAudio-protocol output, the program needs libpulse0 too.
if readelf -d "$work/prefix/bin/kelvoran" | grep -q 'NEEDED.*libpulse\.so'; then
    dpkg-deb -f "$deb" Depends | grep -q 'libpulse0' || { echo "the package does not depend on libpulse0" >&2; exit 1; }
fi
dpkg-deb -c "$deb" | grep -q ' ./usr/bin/kelvoran$'
dpkg-deb -c "$deb" | grep -q ' ./usr/share/man/man1/kelvoran.1'
# Never setuid: it needs no more than write access to a device.
! dpkg-deb -c "$deb" | grep -q '^-rws'
echo "installed and packaged: $(basename "$deb")"
