# SPDX-License-Identifier: MIT
# What the harness started in the background, and its end; sourced by harness.sh.
started_pids=()

# Ends a background process of ours, if there is one: end_pid PID
end_pid() {
    [ -n "$1" ] || return 0
    kill -CONT "$1" 2>/dev/null
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# Starts a command in the background and remembers it for clean-up.
spawn() {
    "$@" &
    local pid=$!
    if [ "$SOUND_SERVER" = pipewire ] && [ "$realtime_how" = sudo ]; then
        grant_like_rtkit $pid kelvoran &
        started_pids+=($!)
    fi
    started_pids+=($pid)  # last: callers take it as the command's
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
