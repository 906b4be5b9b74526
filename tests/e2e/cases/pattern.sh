# SPDX-License-Identifier: MIT
# The pattern itself: three cycles at the level asked, the banner alone on
# stdout, and a stream every mixer takes for the program's own.
# PulseAudio's restore key is its stream-restore module's.
[ "$SOUND_SERVER" = pipewire ] || pactl load-module module-stream-restore >/dev/null
stream_is_own >"$work/identity" &
identity=$!
check "three cycles of the pattern, each tone at -28 to -22 dBFS" play 8.4 --cycles 3 --rms-db -28 -22 -- sh -c 'exec "$0" >"$1" 2>"$2"' "$kelvoran" "$work/out" "$work/err"
check "stdout holds the banner alone, stderr nothing" banner_is_alone
check "the stream is the program's own, with no role" wait $identity
cat "$work/identity"
