#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows zip as shipped: built by CPack from BUILD, it holds kelvoran.exe,
# the licence and the README in one folder, the .exe needs no DLL beside it,
# and that .exe, run from the unpacked zip under Wine with nothing but a
# prefix and the test server, prints the banner and plays the pattern.
#   windows_package_test.sh BUILD TONE_SCAN
set -u
build=$1 tone_scan=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kelvoran-zip.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

(cd "$build" && cpack -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
zip=$(ls "$work"/out/kelvoran-*-windows-x64.zip 2>/dev/null | head -n 1)
[ -n "$zip" ] || { ls -R "$work/out"; echo "FAIL: no kelvoran-VERSION-windows-x64.zip"; exit 1; }
echo "package: ${zip##*/}"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || { echo "FAIL: the zip does not unpack"; exit 1; }
folder=$work/unpacked/$(basename "$zip" .zip)
listing=$(cd "$folder" 2>/dev/null && find . -type f | sort | tr '\n' ' ')
echo "holds: $listing"
[ "$listing" = "./LICENSE.txt ./README.txt ./kelvoran.exe " ] || fail "the zip holds one folder with kelvoran.exe, LICENSE.txt and README.txt alone"
# Only the system's own DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$folder/kelvoran.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
echo "imports: $dlls"
for dll in $dlls; do
    case $dll in
    kernel32.dll | msvcrt.dll | ole32.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) fail "kelvoran.exe needs $dll beside it" ;;
    esac
done
grep -q 'Ctrl+C' "$folder/README.txt" || fail "README.txt says how to stop it"
"$here/e2e/e2e.sh" "$folder/kelvoran.exe" "$tone_scan" pattern || fail "the zip's kelvoran.exe plays the pattern"
exit $failed
