# SPDX-License-Identifier: MIT
# Small helpers of the cases: recordings' figures, a process's CPU time, fds
# and sockets, the program's output, ALSA's home, signals; sourced by e2e.sh.

cycle_s=2.52  # the pattern's cycle, s; set here, read by no case at present

# CPU time of all the process's threads so far, in ns.
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns }'
}

# The banner's four lines alone on stdout (a Windows console's text ends its
# lines in CRLF), nothing on stderr.
banner_is_alone() {
    local expected out=$work/out
    expected=$(printf 'Audible Multitasking Indicator: KELVORAN \n')
    if [ -n "${wine_exe:-}" ]; then
        grep -c $'\r$' "$out" | grep -qx 4 || return 1
        tr -d '\r' <"$work/out" >"$work/out.lf"
        out=$work/out.lf
    fi
    head -n 1 "$out" | grep -qx -F "${expected%$'\n'}" && [ "$(wc -l <"$out")" -eq 4 ] &&
        [ -z "$(tail -n 1 "$out")" ] && [ ! -s "$work/err" ]
}

# A recording's pieces as harness/tone_list.py reads them: tone_list COMMAND FILE
tone_list() {
    python3 "$harness_dir/tone_list.py" "$tone_scan" "$@"
}

# Whole tones, whole rests and the cycle of a recording, whatever its faults.
tone_figures() {
    tone_list figures "$1"
}

# When the first sound of a recording began, in ms from its start; 99999 if silent.
first_sound_ms() {
    tone_list first "$1"
}

# ms from the server's start (UP, date +%s%N) to the first sound of a recording
# begun at RECORDING: an upper bound, as the recording starts after the server;
# 99999 if the recording is silent.
sound_back_ms() {  # sound_back_ms UP RECORDING FILE
    awk -v a="$1" -v b="$2" -v f="$(first_sound_ms "$3")" 'BEGIN { printf "%d", f == 99999 ? f : (b - a) / 1e6 + f }'
}

# Cuts a recording after its last stall (a silence of over 100 ms), so the
# part after it can be scanned alone: after_last_stall FILE OUT
after_last_stall() {
    local start_ms
    start_ms=$(tone_list last-stall "$1")
    # 96 bytes a ms; 10 ms before the first tone after the silence.
    tail -c +$(((start_ms > 10 ? start_ms - 10 : 0) * 96 + 1)) "$1" >"$2"
}

# Bytes the server has received from the process PID and not yet read, and
# over how many connections: the receive queues of the server's ends of the
# process's connections to it. Prints "BYTES CONNECTIONS".
queued_for_server() {
    local inodes
    inodes=$(ls -l /proc/"$1"/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
    ss -x -a -n | awk -v path="${PULSE_SERVER#unix:}" -v inodes=" $inodes " '
        $5 == path && index(inodes, " " $8 " ") { bytes += $3; connections++ }
        END { print bytes + 0, connections + 0 }'
}

# Where the process PID's fds 0, 1 and 2 lead: "0:/dev/null 1:/dev/null 2:/dev/null".
std_fds() {
    local fd out=
    for fd in 0 1 2; do
        out+="$fd:$(readlink /proc/"$1"/fd/$fd 2>/dev/null || echo closed) "
    done
    echo "${out% }"
}

# A HOME whose ALSA configuration makes `default` the given PCM definition;
# no sound server reachable, so that nothing routes `default` elsewhere.
alsa_home() {  # alsa_home 'PCM DEFINITION'
    printf 'pcm.!default %s\n' "$1" >"$HOME/.asoundrc"
    export PULSE_SERVER="unix:$work/no-such-server" PIPEWIRE_RUNTIME_DIR="$HOME" PIPEWIRE_REMOTE=none
}

# The kinds of the program's lines on stderr, in order: none, speaker, found,
# lost, back, or the line itself if it is none of those.
said() {
    sed -e 's/^kelvoran: no sound device: .*/none/' -e 's/^kelvoran: playing on the PC speaker.*/speaker/' \
        -e 's/^kelvoran: sound device found: .*/found/' \
        -e 's/^kelvoran: sound device lost: .*/lost/' -e 's/^kelvoran: sound device back.*/back/' "$1" |
        tr '\n' ' ' | sed 's/ $//'
}

within() {  # within VALUE LOW HIGH
    [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}

# Sends SIGNAL to every PID and prints the CLOCK_MONOTONIC ns just before,
# the clock of record_stamped_start's stamps: signal_now SIGNAL PID...
signal_now() {
    python3 -S "$lib_dir/signal_now.py" "$@"
}

# Starts the server again with its keeper and a fresh recording of
# $work/rec.raw: sets up (ns, just before the start) and recording (ns, once
# the recording runs), which sound_back_ms takes.
server_back() {
    up=$(date +%s%N)
    server_start || return 1
    keeper_start
    record_start "$work/rec.raw" || return 1
    recording=$(date +%s%N)
}
