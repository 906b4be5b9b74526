# SPDX-License-Identifier: MIT
# The default sink changed while the program plays: its sound goes on, on
# the new default, within 1.5 s and whole, and nothing is said (no sound was
# lost; the server or the program moves the stream).
sink_add other || { echo "FAIL: no second sink" >&2; exit 1; }
spawn sh -c 'out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err"' sh "$work/out" "$work/err" "$kelvoran"
pid=${started_pids[-1]}
sleep 2
record_start "$work/rec.raw" other || exit 1
watch_start $pid "$record_pid"
pactl set-default-sink other
sleep 4
check "keeps running" kill -0 $pid
end_pid $pid
watch_end
sleep 0.2
record_stop
first_ms=$(first_sound_ms "$work/rec.raw")
echo "first sound on the new default: $first_ms ms after the change"
check "sound on the new default within 1.5 s" [ "$first_ms" -le 1500 ]
after_ms=$((first_ms + 100))
check "the pattern goes on there" scan_watched --cycles 1 --from-ms "$after_ms" "$work/rec.raw"
check "nothing said" [ ! -s "$work/err" ]
