# SPDX-License-Identifier: MIT
# Helpers for the end-to-end tests, sourced by them: a private PulseAudio
# server with a clocked null sink, a recording of the sink's monitor, and
# clean-up of everything they started.
#
#   server_start      starts the server in $work/pulse, exports PULSE_SERVER
#   server_stop       ends it
#   record_start F    records the sink's monitor into F (raw s16le mono 48 kHz)
#   record_stop       ends the recording
#   keeper_start      plays silence into the sink, so it renders in real time
#                     even while the program has no stream
#   cleanup           ends all of the above; installed as an EXIT trap

: "${work:?set work to a private folder first}"
server_pid=
record_pid=
started_pids=()

# Tries a command every 0.1 s, at most TRIES times, until it succeeds: wait_until TRIES COMMAND...
wait_until() {
    local i
    for i in $(seq "$1"); do
        "${@:2}" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

server_start() {
    local dir="$work/pulse"
    mkdir -p "$dir/runtime" "$dir/home"
    # A server started as root needs -n and an explicit module list; its own
    # runtime folder and home keep it away from any other server.
    XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        --log-target=file:"$dir/log" \
        -L "module-native-protocol-unix socket=$dir/socket auth-anonymous=1" \
        -L "module-null-sink sink_name=out rate=48000 channels=1 norewinds=1" \
        </dev/null >/dev/null 2>&1 &
    server_pid=$!
    export PULSE_SERVER="unix:$dir/socket"
    # A client that finds no server must not start one of its own.
    printf 'autospawn = no\n' >"$dir/client.conf"
    export PULSE_CLIENTCONFIG="$dir/client.conf"
    wait_until 100 pactl info && return 0
    echo "e2e: the test sound server did not start" >&2
    cat "$dir/log" >&2
    return 1
}

# Ends a background process of ours, if there is one: end_pid PID
end_pid() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

server_stop() {
    end_pid "$server_pid"
    server_pid=
}

record_start() {
    parec -d out.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=10 >"$1" 2>"$work/parec.log" &
    record_pid=$!
    # parec takes a moment before its first bytes; the program starts after.
    wait_until 50 test -s "$1" && return 0
    echo "e2e: the recording did not start" >&2
    return 1
}

record_stop() {
    end_pid "$record_pid"
    record_pid=
}

keeper_start() {
    pacat --playback --raw --format=s16le --rate=48000 --channels=1 /dev/zero 2>/dev/null &
    started_pids+=($!)
}

# Starts a command in the background and remembers it for clean-up.
spawn() {
    "$@" &
    started_pids+=($!)
}

cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    for pid in "${started_pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    record_stop
    server_stop
}
trap cleanup EXIT
