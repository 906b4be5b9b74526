# SPDX-License-Identifier: MIT
# The private sound server the end-to-end tests and the benchmark play into,
# sourced by them after `work` is set to a private folder: a mono 48 kHz null
# sink named `out` clocked in real time, recordings of what a sink plays,
# and clean-up of everything they started. SOUND_SERVER chooses the server:
# pulseaudio (the default) or pipewire (with wireplumber and pipewire-pulse).
# Nothing here touches the user's own servers or sockets.
#
#   server_start      starts the server in $work/server; exports PULSE_SERVER,
#                     PULSE_CLIENTCONFIG, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE;
#                     non-zero, with the server's log on stderr, if it failed
#   client_environment  exports those variables alone, before a server is there
#   server_pids       the server's own processes, one pid a line, the daemon first
#   server_stop       ends it
#   server_pause      stops its processes (SIGSTOP): a hung server
#   server_resume     lets them go on (SIGCONT)
#   server_quantum N  (pipewire) forces the graph period to N frames; 0 undoes it
#   sink_add NAME     a second null sink beside `out`, for a peer player
#   record_start F [SINK]  records what SINK (out) plays into F (raw s16le mono
#                     48 kHz; on pipewire F is written when the recording ends)
#   recorded_ms F     how many ms a recording of record_start holds so far
#   record_stamped_start F [SINK]  the same through parec on either server,
#                     with F.stamps: when each read of it came (see stamp.py)
#   record_stop       ends every recording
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
harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOUND_SERVER=${SOUND_SERVER:-pulseaudio}
server_dir="$work/server"

# Tries a command every 0.1 s, at most TRIES times, until it succeeds: wait_until TRIES COMMAND...
wait_until() {
    local i
    for i in $(seq "$1"); do
        "${@:2}" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

. "$harness_dir/cleanup.sh"
. "$harness_dir/realtime.sh"
. "$harness_dir/pulseaudio.sh"
. "$harness_dir/pipewire.sh"
. "$harness_dir/server.sh"
. "$harness_dir/record.sh"
trap cleanup EXIT
