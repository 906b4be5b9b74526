# SPDX-License-Identifier: MIT
# The pattern itself: three cycles at the level asked, the banner alone on
# stdout, and a stream every mixer takes for the program's own.
# PulseAudio's restore key is its stream-restore module's. Under Wine the
# stream is Wine's, named after the .exe: what Windows' mixer shows of the
# session can be seen on Windows alone.
[ "$SOUND_SERVER" = pipewire ] || pactl load-module module-stream-restore >/dev/null
if [ -z "${wine_exe:-}" ]; then
    stream_is_own >"$work/identity" &
    identity=$!
fi
# The level each tone must have: the pattern's figure (tools/pattern.txt).
read -r low_db high_db < <(python3 "$harness_dir/pattern.py" level_db) || { echo "FAIL: no level in tools/pattern.txt" >&2; exit 1; }
check "three cycles of the pattern, each tone at $low_db to $high_db dBFS" play 8.4 --cycles 3 --rms-db "$low_db" "$high_db" -- sh -c 'exec "$0" >"$1" 2>"$2"' "$kelvoran" "$work/out" "$work/err"
check "stdout holds the banner alone, stderr nothing" banner_is_alone
if [ -z "${wine_exe:-}" ]; then
    check "the stream is the program's own, with no role" wait $identity
    cat "$work/identity"
fi
