# SPDX-License-Identifier: MIT
# The Windows build under Wine: when KELVORAN names an .exe, the program the
# cases start is a launcher that runs it through cmake/wine-run in a prefix
# of the tests' own (KELVORAN_WINEPREFIX, else one in the work folder), its
# sound going through Wine's PulseAudio driver to the test server
# (PULSE_SERVER). Sourced by e2e.sh; sets wine_exe, and kelvoran to the
# launcher.
wine_exe=$kelvoran
wine_prefix=${KELVORAN_WINEPREFIX:-$work/wineprefix}
kelvoran=$work/kelvoran-wine
printf '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' "$here/../../cmake/wine-run" "$wine_prefix" "$wine_exe" >"$kelvoran"
chmod +x "$kelvoran"
# The prefix made now, not at the program's first start: its first tones
# would come seconds late.
"$here/../../cmake/wine-run" "$wine_prefix" cmd /c exit 0 </dev/null >/dev/null 2>&1 ||
    { echo "e2e: Wine does not run in $wine_prefix" >&2; exit 1; }
