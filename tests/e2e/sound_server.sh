# SPDX-License-Identifier: MIT
# Helpers for the end-to-end tests and the benchmark, sourced by them after
# `work` is set to a private folder: a private sound server with a mono
# 48 kHz null sink named `out` clocked in real time, a recording of what the
# sink plays, and clean-up of everything they started. SOUND_SERVER chooses
# the server: pulseaudio (the default) or pipewire (with wireplumber and
# pipewire-pulse). Nothing here touches the user's own servers or sockets.
#
#   server_start      starts the server in $work/server; exports PULSE_SERVER,
#                     PULSE_CLIENTCONFIG, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE;
#                     non-zero, with the server's log on stderr, if it failed
#   client_environment  exports those variables alone, before a server is there
#   server_pids       the server's own processes, one pid a line
#   server_stop       ends it
#   server_pause      stops its processes (SIGSTOP): a hung server
#   server_resume     lets them go on (SIGCONT)
#   server_quantum N  (pipewire) forces the graph period to N frames; 0 undoes it
#   record_start F    records what the sink plays into F (raw s16le mono 48 kHz;
#                     on pipewire F is written when the recording ends)
#   record_stop       ends the recording
#   keeper_start      plays silence into the sink, so it renders in real time
#                     even while the program has no stream
#   realtime_possible whether this user can put the PipeWire server and its
#                     recorder at real-time priority (see as_realtime)
#   spawn CMD...      starts CMD in the background, ended by cleanup; the
#                     program gets what a desktop grants its PipeWire client
#   wait_until TRIES CMD...  tries CMD every 0.1 s until it succeeds
#   end_pid PID       ends a background process of ours
#   cleanup           ends all of the above; installed as an EXIT trap

: "${work:?set work to a private folder first}"
SOUND_SERVER=${SOUND_SERVER:-pulseaudio}
server_dir="$work/server"
server_pid_list=()  # written by server_start, read by server_pids/stop/pause
record_pid=
record_file=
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

# Ends a background process of ours, if there is one: end_pid PID
end_pid() {
    [ -n "$1" ] || return 0
    kill -CONT "$1" 2>/dev/null
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# A desktop's PipeWire server and every client that asks run their data
# threads at real-time priority (rtkit grants it there); a capture stream
# loses whole graph periods when its client is late, so a private server and
# recorder without it would put their own dropouts into the recording. A
# starved program is what the tests measure, never a starved server or
# recorder. Root (CAP_SYS_NICE) and a user with an RLIMIT_RTPRIO have it
# themselves; for a user with sudo, root sets the policy of the process that
# then becomes the server or recorder, which stays the user's own.
realtime_how=  # chrt, sudo or none; written by realtime_possible, read by as_realtime
realtime_possible() {
    if [ -z "$realtime_how" ]; then
        realtime_how=none
        if chrt -f 20 true 2>/dev/null; then
            realtime_how=chrt
        elif command -v sudo >/dev/null && sudo -n -l chrt </dev/null >/dev/null 2>&1; then
            realtime_how=sudo
        fi
    fi
    [ "$realtime_how" != none ]
}

# Replaces this (sub)shell with COMMAND, at real-time priority where this user
# may: ( as_realtime COMMAND... ) &
as_realtime() {
    realtime_possible || exec "$@"
    case $realtime_how in
    chrt) exec chrt -f 20 "$@" ;;
    sudo) sudo -n chrt -f -p 20 "$BASHPID" </dev/null >/dev/null 2>&1; exec "$@" ;;
    esac
}

# On a desktop rtkit grants what a sound server, or the program's own
# PipeWire client, asks for and cannot take itself: real-time priority for the
# threads that must keep up with the sound (PipeWire's data thread, which hands
# over a buffer within every graph period; PulseAudio's sink threads), and
# nice -11 for the main thread. Root and a user with an RLIMIT_RTPRIO get them
# without asking. For a user with sudo there is no rtkit here, so root grants
# the same from outside to every thread of PID, once PID runs NAME, until it
# ends; it forks only to grant: grant_like_rtkit PID NAME (in the background)
grant_like_rtkit() {
    local task tid name granted=" " tick
    exec {tick}<> <(:)  # a pipe that never has data: read -t waits without a fork
    while kill -0 "$1" 2>/dev/null; do
        name=
        read -r name <"/proc/$1/comm" 2>/dev/null
        if [ "$name" = "$2" ]; then
            for task in /proc/"$1"/task/*; do
                tid=${task##*/}
                case $granted in *" $tid "*) continue ;; esac
                if [ "$tid" = "$1" ]; then
                    sudo -n renice -n -11 -p "$tid" </dev/null >/dev/null 2>&1
                else
                    sudo -n chrt -f -p 20 "$tid" </dev/null >/dev/null 2>&1
                fi
                granted="$granted$tid "
            done
        fi
        read -r -t 0.1 -u "$tick"
    done
}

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

pulseaudio_start() {
    # A server started as root needs -n and an explicit module list; its own
    # runtime folder and home keep it away from any other server. Without
    # shared memory, what a client has sent and the server not yet read stays
    # in the socket's queue, where a test can see it.
    XDG_RUNTIME_DIR="$server_dir/runtime" HOME="$server_dir/home" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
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

# The daemon's configuration: no device monitors, no D-Bus, the same graph
# period whether or not it believes it runs in a virtual machine, and the
# null sink as the graph's driver so that it renders by its own timer.
pipewire_write_config() {
    cat >"$server_dir/pipewire.conf" <<CONF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    support.dbus = false
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.min-quantum = 32
    vm.overrides = { }
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver
                 node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Freewheel-Driver
                 priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
    { factory = adapter
        args = { factory.name = support.null-audio-sink node.name = out node.description = out
                 media.class = Audio/Sink audio.rate = 48000 audio.channels = 1
                 audio.position = [ MONO ] node.driver = true priority.driver = 30000
                 monitor.channel-volumes = false } }
]
CONF
    cat >"$server_dir/pipewire-pulse.conf" <<CONF
context.properties = { support.dbus = false }
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
pulse.properties = {
    server.address = [ "unix:$server_dir/socket" ]
    vm.overrides = { }
}
CONF
    # The session manager: the system's scripts, with the device monitors,
    # bluetooth, the flatpak portal, D-Bus and stored state turned off.
    # WirePlumber 0.4 takes that in Lua, 0.5 in fragments of features and
    # settings; a 0.5 reads no Lua, and a 0.4 no fragments.
    rm -rf "$server_dir/wireplumber"
    cp -r /usr/share/wireplumber "$server_dir/wireplumber"
    case $(wireplumber --version) in
    *"Linked with libwireplumber 0.4."*) wireplumber_lua_config ;;
    *) wireplumber_json_config ;;
    esac
}

wireplumber_lua_config() {
    sed -i 's/^ *#* *support.dbus *=.*/  support.dbus = false/; /bluetooth.lua/d' \
        "$server_dir/wireplumber/wireplumber.conf"
    cat >"$server_dir/wireplumber/main.lua.d/60-private-test-server.lua" <<'CONF'
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
device_defaults.properties["use-persistent-storage"] = false
stream_defaults.properties["restore-props"] = false
stream_defaults.properties["restore-target"] = false
CONF
    cat >"$server_dir/wireplumber/policy.lua.d/60-private-test-server.lua" <<'CONF'
bluetooth_policy.policy["use-persistent-storage"] = false
CONF
}

# The same as wireplumber_lua_config, line for line: 0.4's use-persistent-
# storage of device defaults is 0.5's restore of profiles, routes and default
# nodes.
wireplumber_json_config() {
    mkdir -p "$server_dir/wireplumber/wireplumber.conf.d"
    cat >"$server_dir/wireplumber/wireplumber.conf.d/60-private-test-server.conf" <<'CONF'
wireplumber.profiles = {
  main = {
    support.dbus = disabled
    hardware.bluetooth = disabled
    support.portal-permissionstore = disabled
    hardware.audio = disabled
    hardware.video-capture = disabled
  }
}
wireplumber.settings = {
  device.restore-profile = false
  device.restore-routes = false
  node.restore-default-targets = false
  node.stream.restore-props = false
  node.stream.restore-target = false
  bluetooth.use-persistent-storage = false
}
CONF
}

# The pulse protocol answers and the session manager has made `out` the default sink.
pipewire_ready() {
    pactl info 2>/dev/null | grep -q '^Default Sink: out$'
}

pipewire_start() {
    pipewire_write_config
    realtime_possible || true  # once here, not in every subshell
    local env=(env XDG_RUNTIME_DIR="$server_dir/runtime" HOME="$server_dir/home"
               XDG_CONFIG_HOME="$server_dir/home/.config" XDG_STATE_HOME="$server_dir/home/.state"
               DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY= WAYLAND_DISPLAY=)
    (as_realtime "${env[@]}" pipewire -c "$server_dir/pipewire.conf") </dev/null >"$server_dir/pipewire.log" 2>&1 &
    server_pid_list=($!)
    # The session manager and the pulse server exit if the daemon does not answer yet.
    wait_until 100 timeout 2 pw-cli info 0 || return 1
    "${env[@]}" WIREPLUMBER_CONFIG_DIR="$server_dir/wireplumber" wireplumber \
        </dev/null >"$server_dir/wireplumber.log" 2>&1 &
    server_pid_list+=($!)
    (as_realtime "${env[@]}" pipewire-pulse -c "$server_dir/pipewire-pulse.conf") \
        </dev/null >"$server_dir/pipewire-pulse.log" 2>&1 &
    server_pid_list+=($!)
    wait_until 100 pipewire_ready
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

# The graph period in frames, forced until undone with 0 (back to the
# configured minimum of 32): server_quantum N
server_quantum() {
    if [ "$SOUND_SERVER" != pipewire ]; then
        echo "e2e: server_quantum needs SOUND_SERVER=pipewire" >&2
        return 1
    fi
    if [ "$1" -eq 0 ]; then
        pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null &&
            pw-metadata -n settings 0 clock.min-quantum 32 >/dev/null
    else
        pw-metadata -n settings 0 clock.min-quantum "$1" >/dev/null &&
            pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null
    fi
}

# The file is more than BYTES long: longer_than BYTES FILE
longer_than() {
    [ "$(stat -c %s "$2" 2>/dev/null || echo 0)" -gt "$1" ]
}

record_start() {
    record_file=$1
    if [ "$SOUND_SERVER" = pipewire ]; then
        # pw-record writes a WAV file; record_stop leaves the raw samples.
        # PulseAudio's server keeps what parec is late to take; a PipeWire
        # capture stream does not, hence as_realtime.
        (as_realtime pw-record --target out -P '{ stream.capture.sink = true }' --rate 48000 --channels 1 \
            --format s16 --latency 10ms "$1.wav") 2>"$work/record.log" &
        record_pid=$!
        # Some sound beyond the header shows the stream is linked and running.
        wait_until 50 longer_than 1024 "$1.wav" && return 0
    else
        parec -d out.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=10 >"$1" \
            2>"$work/record.log" &
        record_pid=$!
        # parec takes a moment before its first bytes; the program starts after.
        wait_until 50 test -s "$1" && return 0
    fi
    echo "e2e: the recording did not start" >&2
    cat "$work/record.log" >&2
    return 1
}

record_stop() {
    [ -n "$record_pid" ] || return 0
    end_pid "$record_pid"
    record_pid=
    if [ "$SOUND_SERVER" = pipewire ] && [ -f "$record_file.wav" ]; then
        sox -q "$record_file.wav" -t raw -e signed -b 16 -L "$record_file" && rm -f "$record_file.wav"
    fi
}

keeper_start() {
    pacat --playback --raw --format=s16le --rate=48000 --channels=1 /dev/zero 2>/dev/null &
    started_pids+=($!)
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
trap cleanup EXIT
