# SPDX-License-Identifier: MIT
# Which server, its start, stop and hang, whichever flavour; sourced by harness.sh.
server_pid_list=()  # written by server_start, read by server_pids/stop/pause

# What every client of the test server is told, whichever flavour runs: the
# PulseAudio protocol on a private socket, no autospawn, and a PipeWire
# runtime folder of our own (empty on the pulseaudio flavour, so that a
# native PipeWire client finds no server rather than someone else's).
client_environment() {
    mkdir -p "$server_dir/runtime" "$server_dir/home"
    export PULSE_SERVER="unix:$server_dir/socket"
    printf 'autospawn = no\n' >"$server_dir/client.conf"
    export PULSE_CLIENTCONFIG="$server_dir/client.conf"
    export PIPEWIRE_RUNTIME_DIR="$server_dir/runtime"
    export PIPEWIRE_REMOTE=pipewire-0
}

server_start() {
    client_environment
    case $SOUND_SERVER in
    pulseaudio) pulseaudio_start && return 0 ;;
    pipewire) pipewire_start && return 0 ;;
    *) echo "e2e: SOUND_SERVER is pulseaudio or pipewire, not $SOUND_SERVER" >&2; return 1 ;;
    esac
    echo "e2e: the test sound server ($SOUND_SERVER) did not start" >&2
    local log
    for log in "$server_dir"/*.log; do
        [ -s "$log" ] && { echo "--- $log"; cat "$log"; } >&2
    done
    server_stop
    return 1
}

server_pids() {
    local pid
    for pid in "${server_pid_list[@]}"; do
        echo "$pid"
    done
}

server_stop() {
    local i
    # The daemon last, so that its clients do not see it go first.
    for ((i = ${#server_pid_list[@]} - 1; i >= 0; i--)); do
        end_pid "${server_pid_list[i]}"
    done
    server_pid_list=()
}

server_pause() {
    local pid
    for pid in "${server_pid_list[@]}"; do
        kill -STOP "$pid"
    done
}

server_resume() {
    local pid
    for pid in "${server_pid_list[@]}"; do
        kill -CONT "$pid"
    done
}

keeper_start() {
    pacat --playback --raw --format=s16le --rate=48000 --channels=1 /dev/zero 2>/dev/null &
    started_pids+=($!)
}

# A second mono 48 kHz null sink, for a peer that plays beside the program
# into a recording of its own; `out` stays the default: sink_add NAME
sink_add() {
    local options=
    [ "$SOUND_SERVER" = pulseaudio ] && options=norewinds=1
    pactl load-module module-null-sink sink_name="$1" rate=48000 channels=1 $options >/dev/null || return 1
    wait_until 50 eval "pactl list short sinks | awk '\$2 == \"$1\"' | grep -q ." || return 1
    [ "$SOUND_SERVER" != pipewire ] || wait_until 50 pipewire_ready
}
