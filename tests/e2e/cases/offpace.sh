# SPDX-License-Identifier: MIT
# A PipeWire graph that takes the sound off the clock's pace: the program
# switches to the PulseAudio protocol.
# A graph that takes a fraction of the sound: libpipewire 1.x runs a
# stream's node on the loop that node.loop.class names, and "main" is the
# program's own thread, which runs it only between pieces. The program
# must say so, once, and go on exactly through the same server's
# PulseAudio protocol.
[ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: offpace needs SOUND_SERVER=pipewire" >&2; exit 1; }
[ "$(pipewire --version | sed -n 's/.*with libpipewire \([0-9]*\)\..*/\1/p' | head -n 1)" != 0 ] ||
    skip "libpipewire 0.3 runs every stream's node on its data thread, whatever the stream asks"
# At 256 frames a cycle, as beside a client that asks for low latency: at
# the 1024 the program asks for, its thread wakes just after every cycle
# and runs the node in time, and the graph takes it all.
server_quantum 256 || exit 1
record_start "$work/rec.raw" || exit 1
record_parec_start "$work/rec2.raw" || exit 1  # a second recorder, as play has
spawn env PIPEWIRE_PROPS='{ node.loop.class = main }' sh -c 'exec "$0" >/dev/null 2>"$1"' "$kelvoran" "$work/err"
pid=${started_pids[-1]}
# Two seconds to judge the pace, one to the next try, two cycles after.
sleep 9.5
check "keeps running" kill -0 $pid
end_pid $pid
sleep 0.2
record_stop
cat "$work/err"
check "says it lost PipeWire, then plays on" [ "$(said "$work/err")" = "lost back" ]
check "says why" grep -q "^kelvoran: sound device lost: PipeWire: .* % of the clock's pace$" "$work/err"
check "goes on through the PulseAudio protocol" grep -qx 'kelvoran: sound device back: PulseAudio' "$work/err"
after_last_stall "$work/rec.raw" "$work/after.raw"
after_last_stall "$work/rec2.raw" "$work/after2.raw"
heard_after_switch() {
    "$tone_scan" --cycles 2 "$work/after.raw" || second_heard_whole "$work/after2.raw" --cycles 2
}
check "the exact pattern after the switch" heard_after_switch
