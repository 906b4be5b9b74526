# SPDX-License-Identifier: MIT
# The private PulseAudio server; sourced by harness.sh, started by server_start.

pulseaudio_start() {
    # A server started as root needs -n and an explicit module list; its own
    # runtime folder and home keep it away from any other server. Without
    # shared memory, what a client has sent and the server not yet read stays
    # in the socket's queue, where a test can see it; the benchmark sets
    # pulseaudio_shm=yes to measure the server as a desktop runs it, with
    # the shared memory (memfd) its clients then send their sound through.
    local no_shm=yes
    [ "${pulseaudio_shm:-}" = yes ] && no_shm=no
    XDG_RUNTIME_DIR="$server_dir/runtime" HOME="$server_dir/home" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=$no_shm \
        --log-target=file:"$server_dir/pulseaudio.log" \
        -L "module-native-protocol-unix socket=$server_dir/socket auth-anonymous=1" \
        -L "module-null-sink sink_name=out rate=48000 channels=1 norewinds=1" \
        </dev/null >/dev/null 2>&1 &
    server_pid_list=($!)
    if realtime_possible && [ "$realtime_how" = sudo ]; then
        grant_like_rtkit "${server_pid_list[0]}" pulseaudio &
        started_pids+=($!)
    fi
    wait_until 100 pactl info
}
