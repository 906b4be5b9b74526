# SPDX-License-Identifier: MIT
# The peer player beside the program in play: its setup, and its recording
# set beside the program's; sourced by e2e.sh.

# A peer beside the program in play(): a plain player of the same pattern
# into a sink of its own, recorded too, so that a fault in the program's
# recording can be set beside what the peer suffered at the same time. Set
# by peer_setup; empty, play() plays the program alone.
peer_player=()  # set by peer_setup, read by play
peer_name=  # set by peer_setup, read by peer_verdict
peer_broke_with=0  # set by peer_verdict, read by play

# The peer of this server: pacat (PulseAudio) or pw-play (PipeWire) at 30 ms
# of latency, the program's lead, playing tone_synth's pattern into the sink
# `peer`: peer_setup CYCLES
peer_setup() {
    tone_synth_file=$work/peer-pattern.raw
    "$tone_synth" --cycles "$1" --lead-in-ms 0 "$tone_synth_file" || return 1
    sink_add peer || return 1
    if [ "$SOUND_SERVER" = pipewire ]; then
        sox -q -t raw -r 48000 -e signed -b 16 -c 1 "$tone_synth_file" "$work/peer-pattern.wav" || return 1
        peer_name="pw-play --latency=30ms"
        peer_player=(pw-play --target peer --latency=30ms "$work/peer-pattern.wav")
    else
        peer_name="pacat --latency-msec=30"
        peer_player=(pacat --playback --raw --format=s16le --rate=48000 --channels=1 --latency-msec=30
                     -d peer "$tone_synth_file")
    fi
}

# The peer's recording set beside the program's: its verdict, and, if the
# program's recording has a fault at FAULT_MS (ms from its first sound; -1
# if tone_scan gave no time), whether the peer broke within 500 ms of the
# same moment (both players start together; their first sounds come within
# a few tens of ms of each other). A fault of the peer's within 150 ms of
# the program's sets peer_broke_with: a plain player at the program's lead
# broke with it, so the machine did not give sound its time then, whether
# or not the watch saw a thread wait (on Debian 13 with every core busy,
# both broke at the same tone with the server's longest wait 9.2 ms, under
# the watch's 10): peer_verdict FAULT_MS
peer_verdict() {
    local said status first near end_ms
    # The peer is ended just after the program and may break as it goes:
    # what it played in its last 150 ms is not judged.
    end_ms=$(($(tone_list last "$work/peer.raw") - 150))
    said=$("$tone_scan" --cycles 3 --to-ms "$end_ms" "$work/peer.raw" 2>&1)
    status=$?
    first=$(first_sound_ms "$work/peer.raw")
    if [ "$status" -eq 0 ]; then
        echo "peer ($peer_name): whole, $(tail -n 1 <<<"$said")"
    else
        echo "peer ($peer_name): broke, $(tail -n 1 <<<"$said"); in ms from its first sound, $(
            peer_faults "$first" "$end_ms" -1)"
    fi
    peer_broke_with=0
    [ "$1" = none ] && return 0
    near=$(peer_faults "$first" "$end_ms" "$1")
    if [ -n "$near" ]; then
        echo "the peer broke near the program's fault ($1 ms from the first sound): $near"
        local nearest
        nearest=$(sed -n 's/.* at \(-\{0,1\}[0-9]*\) ms$/\1/p' <<<"$near")
        if [ "$1" != -1 ] && [ -n "$nearest" ] && [ $((nearest - $1)) -le 150 ] && [ $(($1 - nearest)) -le 150 ]; then
            peer_broke_with=1
        fi
    else
        echo "the peer played clean near the program's fault ($1 ms from the first sound)"
    fi
}

# The peer's faults before END_MS of its recording within 500 ms of AT_MS
# (every one if AT_MS is -1), in ms from its first sound FIRST_MS: how many,
# from when to when, and the one nearest AT_MS: peer_faults FIRST_MS END_MS AT_MS
peer_faults() {
    tone_list faults "$work/peer.raw" | awk -v f="$1" -v end="$2" -v at="$3" '
        NF && $1 < end && (at < 0 || ($1 - f >= at - 500 && $1 - f <= at + 500)) {
            t = $1 - f
            if (!n++) from = t
            to = t
            d = at < 0 ? n : (t > at ? t - at : at - t)
            if (n == 1 || d < best) { best = d; nearest = sprintf("%s at %.0f ms", substr($0, index($0, " ") + 1), t) }
        }
        END { if (n) printf "%d faults from %.0f to %.0f ms, %s %s", n, from, to, at < 0 ? "the first" : "the nearest", nearest }'
}
