# SPDX-License-Identifier: MIT
# play (the program into a fresh recording, scanned, made again once if
# starved) and its second recorder's verdict; sourced by e2e.sh.

# Whether a second recording of the same sink, FILE, passes tone_scan with
# SCAN_ARGS where the first failed (play says why that clears the program):
# second_heard_whole FILE SCAN_ARGS...
second_heard_whole() {
    local file=$1
    shift
    if "$tone_scan" "$@" "$file" >/dev/null 2>"$work/scan2.err"; then
        echo "the second recorder heard it whole: the fault is the first recorder's"
        return 0
    fi
    echo "the second recorder heard it broken too: $(tail -n 1 "$work/scan2.err")"
    return 1
}

# Plays for SECONDS into a fresh recording and scans it: play SECONDS SCAN_ARGS -- COMMAND...
# A recording that fails while the program, the server or the recorder was
# starved of the CPU tells nothing of the program: it is made again, once.
# On PipeWire a second recorder (parec, through pipewire-pulse) records the
# same sink: each recorder is a client of the graph that loses a period its
# own thread is late to take (record.sh), and with a busy loop on every
# core one recording lost a period (a tone 31 ms short, and the rest after
# it 10 ms long) with the program waiting at most 6.7 ms to run, its data
# thread's lead a period. What the program hands the graph reaches both
# recorders alike (on PipeWire 1.4 at 2048 frames, a period the program
# missed was in both), so a recording the second recorder heard whole
# passes. With a peer (peer_setup), the peer plays beside it and its
# verdict is printed each time.
play() {
    local seconds=$1
    shift
    local scan_args=()
    while [ "$1" != -- ]; do scan_args+=("$1"); shift; done
    shift
    local attempt pid said status recorder fault_ms peer_pid= second=
    for attempt in 1 2; do
        record_start "$work/rec.raw" || return 1
        recorder=$record_pid
        if [ "$SOUND_SERVER" = pipewire ]; then
            record_parec_start "$work/rec2.raw" || return 1
            second=$record_pid
        fi
        if [ ${#peer_player[@]} -gt 0 ]; then
            record_start "$work/peer.raw" peer || return 1
        fi
        spawn "$@"
        pid=${started_pids[-1]}
        if [ ${#peer_player[@]} -gt 0 ]; then
            "${peer_player[@]}" 2>"$work/peer.err" &
            peer_pid=$!
            started_pids+=($peer_pid)
            # What spawn does for the program: a desktop grants the same to every PipeWire client.
            if [ "$realtime_how" = sudo ] && [ "$SOUND_SERVER" = pipewire ]; then
                grant_like_rtkit $peer_pid pw-play &
                started_pids+=($!)
            fi
        fi
        watch_start "$pid" "$recorder" $second
        sleep "$seconds"
        if ! kill -0 $pid 2>/dev/null; then
            echo "the program ended by itself" >&2
            watch_end
            return 1
        fi
        kill $pid
        wait $pid 2>/dev/null
        end_pid "$peer_pid"
        watch_end
        sleep 0.2
        record_stop
        awk '$1 == "longest" { printf "longest wait to run: %.1f ms (%s)\n", $3, $2 }' "$work/sched"
        "$tone_scan" "${scan_args[@]}" "$work/rec.raw" 2>"$work/scan.err"
        status=$?
        cat "$work/scan.err" >&2
        said=$(tail -n 1 "$work/scan.err")
        if [ "$status" -ne 0 ] && [ -n "$second" ] && second_heard_whole "$work/rec2.raw" "${scan_args[@]}"; then
            status=0
        fi
        if [ ${#peer_player[@]} -gt 0 ]; then
            fault_ms=none
            if [ "$status" -ne 0 ]; then
                fault_ms=$(sed -n 's/.*(\([0-9.]*\) ms into the recording.*/\1/p' <<<"$said")
                fault_ms=$(awk -v at="${fault_ms:--1}" -v f="$(first_sound_ms "$work/rec.raw")" \
                    'BEGIN { printf "%d", at < 0 ? -1 : at - f }')
            fi
            peer_verdict "$fault_ms"
        fi
        [ "$status" -eq 0 ] && return 0
        if [ "$peer_broke_with" = 1 ]; then
            echo "starved: the peer broke with the program"
        else
            starved_near_fault "$work/sched" "$said" "$watch_at" || return 1
        fi
        [ "$attempt" -eq 1 ] && echo "recording again, once"
    done
    # Starved both times: the case tells nothing of the program, and runs again (e2e.sh).
    spoiled=1
    return 1
}
