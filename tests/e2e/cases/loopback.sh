# SPDX-License-Identifier: MIT
# A real card's driver: ALSA's loopback card, recorded from its other side.
# A real card's driver, recorded from the other side of ALSA's loopback card.
[ -e /proc/asound/Loopback ] || modprobe snd-aloop 2>/dev/null ||
    skip "no ALSA loopback card here and snd-aloop cannot be loaded"
wait_until 30 test -e /proc/asound/Loopback || skip "the loopback card did not appear"
alsa_home '{ type plug slave.pcm "hw:Loopback,0,0" }'
spawn arecord -q -D hw:Loopback,1,0 -f S16_LE -r 48000 -c 1 -t raw "$work/rec.raw"
sleep 0.5
spawn sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
pid=${started_pids[-1]}
sleep 5.6
kill $pid
sleep 0.2
end_pid "${started_pids[-2]}"
cat "$work/err"
tone_figures "$work/rec.raw"
check "whole tones and the exact pattern on a real card" "$tone_scan" --cycles 1 "$work/rec.raw"
