# SPDX-License-Identifier: MIT
# Stopped (SIGSTOP) fifteen times for 0.6 s at PipeWire's long graph period,
# 2048 frames (42.7 ms): each stop heard as a silence, and the tones after it
# whole. Back from a stop, the stream's node hands the graph the buffer
# queued before the stop as it catches up, and the graph's next cycle finds
# none unless the next buffer went in meanwhile: a period of silence inside
# the first tone after 13 of 40 stops, in a build that looked at the stream
# only 20 ms after the stop. The graph leaves such a hole now and then
# whatever the client does (pw-play, which fills each buffer as its cycle
# asks for it, after 1 of 30 stops; this program after 5 of 160), so two
# in the fifteen pass. Both recorders must hear a hole for it to count: either
# may lose a period of its own.
[ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: stops needs SOUND_SERVER=pipewire" >&2; exit 1; }
server_quantum 2048 || exit 1
record_start "$work/rec.raw" || exit 1
recorder=$record_pid
record_parec_start "$work/rec2.raw" || exit 1
second=$record_pid
spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
pid=${started_pids[-1]}
watch_start $pid "$recorder" "$second"
sleep 2
for stop in $(seq 15); do
    kill -STOP $pid
    sleep 0.6
    kill -CONT $pid
    sleep "1.$((RANDOM % 6))"
done
kill $pid
watch_end
sleep 0.2
record_stop

# Silences other than a rest (20 ms) and a stop's (over 300 ms), a line
# each: "SILENCE_MS AT_MS"; then "stops N", the long ones.
odd_silences() {  # odd_silences FILE
    tone_list faults "$1" | awk '
        $2 == "rest" && $4 > 25 && $4 <= 300 { print $4, $1 }
        $2 == "rest" && $4 > 300 { stops++ }
        END { printf "stops %d\n", stops }'
}
odd_silences "$work/rec.raw" >"$work/odd"
odd_silences "$work/rec2.raw" >"$work/odd2"
holes=$(grep -vc '^stops' "$work/odd")
holes2=$(grep -vc '^stops' "$work/odd2")
echo "silences inside the pattern: $holes and $holes2 in the two recordings; stops heard: $(sed -n 's/^stops //p' "$work/odd")"
check "each stop heard as a silence" grep -qx 'stops 15' "$work/odd"
if [ "$holes" -gt 2 ] && [ "$holes2" -gt 2 ]; then
    # The third hole, where the first recorder heard it, against the watch.
    said=$(awk '!/^stops/ && ++n == 3 { printf "hole of %s ms (%s ms into the recording)", $1, $2 }' "$work/odd")
    echo "$said"
    starved=0
    starved_near_fault "$work/sched" "$said" "$watch_at" && starved=1
    fail_case "a period of silence inside a tone after at most two of the fifteen stops" $starved
fi
server_quantum 0
