# SPDX-License-Identifier: MIT
# The sound server disrupted again and again while the program plays, another
# player beside it: hung (SIGSTOP; on PipeWire the daemon, 2 s and 0.8 s), its
# graph period changed (PipeWire), its sink suspended and resumed, the
# program's stream moved to another sink and back (PulseAudio), the server
# ended and started again. After each, once settled, a fresh stamped
# recording (a recorder of its own each time, so that no recorder's delay
# builds up across them): the pattern must be back on the grid the first
# recording gave, within a graph period, with no offset that builds up from
# event to event (grid.py). The program is stopped for 400 ms three times
# before the first event and three times after the last, aimed alike: the
# latest silence must begin where the latest before the events did, the lead
# it keeps queued what it was.
settle_s=1
record_s=2.6
program_stop_ms=400
grid_py=$here/grid.py
events=$work/events
: >"$events"
recordings=0

period_now() {  # the graph period for grid.py: 0 on PulseAudio, which has none
    if [ "$SOUND_SERVER" = pipewire ]; then echo "$graph_period_ms"; else echo 0; fi
}

# Starts a fresh stamped recording of SINK (out unless told) and its watch:
# fresh_start [SINK]; sets file.
fresh_start() {
    recordings=$((recordings + 1))
    file=$work/rec$recordings.raw
    record_stamped_start "$file" "${1:-out}" || return 1
    watch_start "$pid" "$record_pid"
}

# Ends it, and writes the starvation verdict of its watch as NAME's: fresh_end NAME
fresh_end() {
    watch_end
    record_stop
    mv "$work/sched" "$work/sched$recordings"
    echo "watch $1 $(starved_near_fault "$work/sched$recordings" "" 0)" >>"$events"
}

# After an event, the settle and a fresh recording of SINK: after NAME [SINK]
after() {
    sleep "$settle_s"
    fresh_start "${2:-}" || exit 1
    sleep "$record_s"
    fresh_end "$1"
    echo "rec $1 $(period_now) $file" >>"$events"
    aim_file=$file aim_period=$(period_now)
}

# The program stopped for program_stop_ms in a fresh recording, at the
# moment whose sound AIM_MS later lies mid-tone on the grid of the last
# recording (aim_file, made at aim_period): program_stop NAME AIM_MS; sets
# lead (ms from the stop to the silence) and how (cut or rest) as grid.py's
# silence tells them.
program_stop() {
    local stop_ns cont_ns
    fresh_start || exit 1
    sleep 0.8
    read -r stop_ns cont_ns < <(python3 "$grid_py" "$tone_scan" stop-at "$aim_file" "$aim_period" "$2" "$program_stop_ms" "$pid")
    sleep 1.3
    fresh_end "$1"
    echo "stop $1 $(period_now) $file $stop_ns $cont_ns" >>"$events"
    lead= how=
    read -r lead how < <(python3 "$grid_py" "$tone_scan" silence "$file" "$(period_now)" "$stop_ns")
    aim_file=$file aim_period=$(period_now)
}

# Such stops, NAME-K on, one an aim: program_stops NAME K AIM_MS... What the
# program has queued at a stop lies between its lead less a refill and its
# lead, and where in that by the grid's phase: the stops after every event
# are aimed as the ones before them were.
program_stops() {
    local name=$1 k=$2 aim
    shift 2
    for aim in "$@"; do
        program_stop "$name-$k" "$aim"
        echo "silence after $name-$k: ${lead:-none} ms (${how:-none})"
        k=$((k + 1))
    done
}

# The index of the program's sink input, on either server (pipewire-pulse
# shows the native stream as one).
program_input() {
    pactl list sink-inputs | awk -v pid="$pid" '
        /^Sink Input #/ { input = substr($3, 2) }
        $1 == "application.process.id" { gsub(/"/, "", $3); if ($3 == pid) print input }'
}

# The server hung for SECONDS and let go on: hang SECONDS NAME
hang() {
    local queued connections
    # shellcheck disable=SC2046  # one pid a word
    signal_now STOP $(hung_pids) >/dev/null
    sleep "$1"
    if [ "$SOUND_SERVER" = pulseaudio ] && [ "${pulseaudio_shm:-}" != yes ]; then
        read -r queued connections < <(queued_for_server "$pid")
        echo "$2: $queued bytes queued for the hung server over $connections connections (lead 2880)"
        # The lead, 30 ms of s16 mono 48 kHz, and 1 KiB for the protocol's headers and requests.
        check "$2: at most the lead queued while the server hangs" [ "$queued" -le 3904 ]
    fi
    # shellcheck disable=SC2046
    signal_now CONT $(hung_pids) >/dev/null
    check "$2: keeps running while the server hangs" kill -0 "$pid"
}

hung_pids() {  # on PipeWire the daemon alone: its clients keep running
    if [ "$SOUND_SERVER" = pipewire ]; then server_pids | head -n 1; else server_pids; fi
}

suspend_resume() {  # the default sink suspended for a second and resumed: NAME
    if ! pactl suspend-sink @DEFAULT_SINK@ 1; then
        echo "left out: $1, this server cannot suspend its sink"
        return 1
    fi
    sleep 1
    pactl suspend-sink @DEFAULT_SINK@ 0
}

restart() {  # the server ended and started again, the other player with it
    server_stop
    # Not a whole number of seconds, so that the return falls between two of the program's tries.
    sleep 1.5
    server_start || exit 1
    keeper_start
    wait_until 50 eval '[ -n "$(program_input)" ]' || echo "the program's stream not back within 5 s"
}

case $SOUND_SERVER in
pulseaudio) command -v ss >/dev/null || { echo "FAIL: ss (iproute2) is needed to read the server's socket queue" >&2; exit 1; } ;;
esac
# Another player beside the program, as in the hang case.
keeper_start
spawn sh -c 'exec "$0" >/dev/null' "$kelvoran"
pid=${started_pids[-1]}
sleep 1.5
# A recording to aim the first stop of the program by; it goes on where it
# was after it, so the grid is taken after it.
fresh_start || exit 1
sleep 2
fresh_end aim
aim_file=$file aim_period=$(period_now)

# The first stops: one aimed by a guess of the lead, two more 7 ms either
# side of the lead it showed (or, where it fell in a rest, of half a step on,
# where the rest cannot be).
program_stops stop-first 1 35
[ "$how" = cut ] && base=$lead || base=70
aims=(35 "$(awk -v b="$base" 'BEGIN { print b - 7 }')" "$(awk -v b="$base" 'BEGIN { print b + 7 }')")
program_stops stop-first 2 "${aims[@]:1}"

sleep "$settle_s"
fresh_start || exit 1
sleep 3
fresh_end grid
echo "grid $(period_now) $file" >>"$events"

case $SOUND_SERVER in
pipewire)
    for k in 1 2 3 4 5; do hang 2 hang-2s-$k; after hang-2s-$k; done
    for k in 1 2 3 4 5; do hang 0.8 hang-0.8s-$k; after hang-0.8s-$k; done
    k=0
    for frames in 256 1024 0 2048 0 256 2048 0; do
        k=$((k + 1))
        server_quantum $frames || exit 1
        after quantum-$k-$frames
    done
    suspend_resume suspend && after suspend
    restart
    after restart
    ;;
pulseaudio)
    for k in 1 2 3 4 5; do hang 2 hang-2s-$k; after hang-2s-$k; done
    suspend_resume suspend && after suspend
    sink_add other || exit 1
    input=$(program_input)
    if [ -n "$input" ] && pactl move-sink-input "$input" other; then
        after moved other
        pactl move-sink-input "$input" out
        after moved-back
    else
        echo "left out: the move of the program's stream to another sink"
    fi
    restart
    after restart
    ;;
esac
program_stops stop-last 1 "${aims[@]}"
check "keeps running through every disruption" kill -0 "$pid"
end_pid "$pid"

python3 "$grid_py" "$tone_scan" judge "$events" >"$work/grid.out"
judged=$?
cat "$work/grid.out"
if [ "$judged" -ne 0 ]; then
    # grid.py has said what failed; it says spoiled where a starvation explains every fault.
    failed=1
    if grep -q '^spoiled' "$work/grid.out"; then spoiled=1; else judged_fault=1; fi
fi
