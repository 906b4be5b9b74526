# SPDX-License-Identifier: MIT
# The private PipeWire server: the daemon, WirePlumber and pipewire-pulse,
# configured from harness/config; sourced by harness.sh, started by server_start.

# The daemon's and the pulse server's configuration, and the session
# manager's: the system's scripts, with the device monitors, bluetooth, the
# flatpak portal, D-Bus and stored state turned off. WirePlumber 0.4 takes
# that in Lua, 0.5 in fragments of features and settings; a 0.5 reads no Lua,
# and a 0.4 no fragments.
pipewire_write_config() {
    local config=$harness_dir/config
    cp "$config/pipewire.conf" "$server_dir/pipewire.conf"
    sed "s|@socket@|$server_dir/socket|" "$config/pipewire-pulse.conf" >"$server_dir/pipewire-pulse.conf"
    rm -rf "$server_dir/wireplumber"
    cp -r /usr/share/wireplumber "$server_dir/wireplumber"
    case $(wireplumber --version) in
    *"Linked with libwireplumber 0.4."*)
        sed -i 's/^ *#* *support.dbus *=.*/  support.dbus = false/; /bluetooth.lua/d' \
            "$server_dir/wireplumber/wireplumber.conf"
        cp -r "$config/wireplumber-0.4/." "$server_dir/wireplumber/"
        ;;
    *)
        mkdir -p "$server_dir/wireplumber/wireplumber.conf.d"
        cp -r "$config/wireplumber-0.5/." "$server_dir/wireplumber/"
        ;;
    esac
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

# The graph's period in ms: the 1024 frames the program and the recorders
# ask for, unless server_quantum forced another. Written by server_quantum;
# read by the e2e cases' starvation measure.
graph_period_ms=21.3

# The graph period in frames, forced until undone with 0 (back to the
# configured minimum of 32, and a period of 1024 frames as the program and
# the recorder ask); sets graph_period_ms: server_quantum N
server_quantum() {
    if [ "$SOUND_SERVER" != pipewire ]; then
        echo "e2e: server_quantum needs SOUND_SERVER=pipewire" >&2
        return 1
    fi
    graph_period_ms=$(awk -v n="$1" 'BEGIN { printf "%.1f", (n > 0 ? n : 1024) / 48 }')
    if [ "$1" -eq 0 ]; then
        pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null &&
            pw-metadata -n settings 0 clock.min-quantum 32 >/dev/null
    else
        pw-metadata -n settings 0 clock.min-quantum "$1" >/dev/null &&
            pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null
    fi
}
