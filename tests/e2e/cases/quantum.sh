# SPDX-License-Identifier: MIT
# PipeWire's graph periods other than the 1024 frames the program asks
# for: 256 (5.3 ms), as a client asking for low latency sets it beside the
# program; 2048, as a graph whose clients ask for none runs.
[ "$SOUND_SERVER" = pipewire ] || { echo "FAIL: quantum needs SOUND_SERVER=pipewire" >&2; exit 1; }
for frames in 256 2048; do
    server_quantum $frames || exit 1
    check "whole tones at the exact pace, graph period $frames frames" play 5.6 --cycles 2 -- \
        sh -c 'exec "$0" >/dev/null' "$kelvoran"
    echo "graph period $frames frames: $(tone_figures "$work/rec.raw")"
done
server_quantum 0

# A graph period that changes while the program plays, as when a client
# asking for low latency starts and ends beside it: libpipewire 1.4 then
# takes the stream's buffers back and gives it new ones (the program crashed
# on the one it had staged). The change itself breaks a tone or two (the
# buffers queued were cut for the old period); the stretches between the
# changes, from 0.6 s after one to 0.2 s before the next, must each hold a
# whole cycle at the exact pace. The changes start with the program, so a
# recording that play makes again has them too, and the stretches are timed
# from the program's start, which play's watch marks in the recording's
# time (watch_at, some 200 ms in: the recorders start first).
changing_period() {  # the program, with the graph period changed beside it
    ( sleep 5.6; server_quantum 256; sleep 5.6; server_quantum 0 ) &
    exec "$kelvoran" >/dev/null
}
# A stretch broken in both recordings while the program, the server or a
# recorder was starved near the fault tells nothing of the program
# (lib/starvation.sh): the case is marked spoiled and runs again, once (a
# burst of the host's steal on seven CPUs at once cut 6.8 ms from a tone at
# 256 frames).
stretch_whole() {  # stretch_whole FROM_MS TO_MS FRAMES
    local graph_period_ms spoiled_before=$spoiled first first2 shift2=0
    graph_period_ms=$(awk -v n="$3" 'BEGIN { printf "%.1f", n / 48 }')
    scan_watched --cycles 1 --from-ms $(($1 + watch_at)) --to-ms $(($2 + watch_at)) "$work/rec.raw" && return 0
    # The second recorder starts later: the same stretch lies earlier in its recording.
    first=$(first_sound_ms "$work/rec.raw")
    first2=$(first_sound_ms "$work/rec2.raw")
    [ "$first" != 99999 ] && [ "$first2" != 99999 ] && shift2=$((first - first2))
    if second_heard_whole "$work/rec2.raw" --cycles 1 --from-ms $(($1 + watch_at - shift2)) \
        --to-ms $(($2 + watch_at - shift2)); then
        spoiled=$spoiled_before
        return 0
    fi
    return 1
}
check "whole tones at the exact pace before the graph period changes, 1024 frames" play 17 --cycles 1 --to-ms 5400 -- \
    changing_period
check "then at 256 frames" stretch_whole 6200 11000 256
check "then back at 1024 frames" stretch_whole 11800 16600 1024
echo "graph period changing: $(tone_figures "$work/rec.raw")"
server_quantum 0
